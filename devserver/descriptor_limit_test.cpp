// The server binary under a low descriptor limit: it raises its soft limit to the hard one and
// says so, and a join past what the descriptors serve is refused like one past a full server,
// while the server and those who joined go on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quorvane/e2e_process.h"
#include "devserver/settings.h"
#include "devserver/test_client.h"

namespace ruzodoz::devserver {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::ChildProcess;
using testing::Eventually;
using testing::MakeToken;
using testing::TestClient;

constexpr const char* kPrlimit = "/usr/bin/prlimit";
// Far more than the descriptors serve: the refusal must come from them.
constexpr int kMaxJoins = 120;

// This one's, so that a sanitizer's options reach the server too.
std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// The server binary with RLIMIT_NOFILE at soft:hard, on an ephemeral port.
struct LimitedServer {
  std::unique_ptr<ChildProcess> child;
  std::string url;
  uint16_t port = 0;
};

void StartServer(int soft, int hard, LimitedServer* out) {
  auto spawned = ChildProcess::Spawn(
      kPrlimit,
      {"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--", DEVSERVER_PATH, "--config",
       DEVSERVER_CONFIG, "--port", "0"},
      Environment(), "");
  ASSERT_TRUE(spawned) << spawned.error().Text();
  out->child = std::move(*spawned);
  const std::string opening = "listening on ";
  std::string text;
  ASSERT_TRUE(Eventually([&] {
    text = out->child->Output();
    auto at = text.find(opening);
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  }, 20s)) << text;
  auto at = text.find(opening) + opening.size();
  out->url = text.substr(at, text.find('\n', at) - at);
  out->port = static_cast<uint16_t>(std::stoi(out->url.substr(out->url.rfind(':') + 1)));
}

// A user packet from `from`'s publisher connection reaches `to`, once its channels are open.
bool DataArrives(TestClient& from, TestClient& to) {
  pb::DataPacket pkt;
  pkt.mutable_user()->set_payload("still here");
  std::string bytes;
  pkt.SerializeToString(&bytes);
  return Eventually([&] {
    if (from.pubReliable->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                        bytes.size()))) {
      return false;
    }
    auto d = to.WaitData(200ms);
    return d && d->user().payload() == "still here";
  }, 20s);
}

// How many lines of the server's output hold `text`.
size_t Lines(const std::string& output, const std::string& text) {
  size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
  return n;
}

struct Case {
  const char* name;
  int soft, hard;
  // Each negotiates its publisher connection, so holds all a participant holds; otherwise
  // joins come as fast as the server answers them.
  bool publish;
};

TEST(DescriptorLimitTest, AJoinPastTheDescriptorsIsRefusedAndTheServerGoesOn) {
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  auto settings = LoadSettings(DEVSERVER_CONFIG);
  ASSERT_TRUE(settings) << settings.error().Text();
  const Case cases[] = {
      {"soft limit at the hard one, publishers", 200, 200, true},
      {"soft limit below the hard one, no publishers", 100, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedServer limited;
    StartServer(c.soft, c.hard, &limited);
    if (HasFatalFailure()) return;
    auto& server = *limited.child;
    const std::string& url = limited.url;
    const uint16_t port = limited.port;
    EXPECT_TRUE(server.WaitForOutput("descriptorLimit=" + std::to_string(c.hard), 5s)) << server.Output();
    if (c.soft != c.hard) {
      EXPECT_NE(server.Output().find("raised the file descriptor limit from=" + std::to_string(c.soft) +
                                     " to=" + std::to_string(c.hard)),
                std::string::npos)
          << server.Output();
    }

    std::vector<std::unique_ptr<TestClient>> joined;
    int status = 0;
    std::string body;
    for (int i = 0; i < kMaxJoins && status == 0; ++i) {
      auto token = MakeToken({settings->APIKey, settings->APISecret, "room", "p" + std::to_string(i)});
      auto client = TestClient::Connect(url, token, testing::kJoinQuery, &status, &body);
      if (!client) break;
      auto first = (*client)->First(20s);
      ASSERT_TRUE(first && first->has_join()) << "p" << i << " got no JoinResponse\n" << server.Output();
      joined.push_back(std::move(*client));
      if (!c.publish && i > 0) continue;
      // The first publishes in every case: the others' data comes from it.
      auto& p = *joined.back();
      ASSERT_FALSE(p.NegotiatePublisher(20s)) << "p" << i << "\n" << server.Output();
      ASSERT_TRUE(Eventually([&] { return p.pubReliable->ReadyState() == webrtc::DataChannelState::kOpen; }, 20s))
          << "p" << i << ": its publisher connection never opened";
    }
    EXPECT_EQ(status, 503) << "after " << joined.size() << " joins: " << body << "\n" << server.Output();
    EXPECT_EQ(body, "file descriptor limit reached: the server can take no more participants");
    EXPECT_GE(joined.size(), 10u);
    ASSERT_FALSE(server.WaitExit(0ms)) << "the server ended\n" << server.Output();

    // Those who joined still talk to each other, and the server still answers.
    ASSERT_GE(joined.size(), 4u);
    auto& a = *joined.front();
    auto& b = *joined.back();
    EXPECT_TRUE(DataArrives(a, b)) << "no data from the first participant to the last";
    EXPECT_EQ(testing::HttpRequest(port, "GET", "/").status, 200);
    // The refused one may try again once some have left (not merely dropped: their descriptors
    // stay while they may resume); one that held fewer than a join needs may not be enough.
    pb::SignalRequest leave;
    leave.mutable_leave();
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(joined.back()->Send(leave));
      joined.pop_back();
    }
    EXPECT_TRUE(Eventually([&] {
      auto token = MakeToken({settings->APIKey, settings->APISecret, "room", "again"});
      auto again = TestClient::Connect(url, token, testing::kJoinQuery);
      return again && (*again)->First(10s);
    }, 20s)) << server.Output();
    EXPECT_FALSE(server.WaitExit(0ms)) << "the server ended\n" << server.Output();
    EXPECT_EQ(server.Output().find("GLib-ERROR"), std::string::npos) << server.Output();
    joined.clear();
    server.Signal(SIGTERM);
    auto end = server.WaitExit(20s);
    ASSERT_TRUE(end) << "the server did not stop";
    EXPECT_EQ(*end, quorvane::testing::Exited(0)) << server.Output();
  }
}

// Connections that send nothing hold a descriptor each for the request timeout; past the spare
// they are closed at once, unread, so the participants keep what they hold, the server answers,
// and it writes a few lines about it, not one per connection.
TEST(DescriptorLimitTest, IdleConnectionsPastTheSpareAreClosedAndTheRoomGoesOn) {
  if (!std::filesystem::exists(kPrlimit)) GTEST_SKIP() << "no " << kPrlimit;
  auto settings = LoadSettings(DEVSERVER_CONFIG);
  ASSERT_TRUE(settings) << settings.error().Text();
  LimitedServer limited;
  StartServer(200, 200, &limited);
  if (HasFatalFailure()) return;
  auto& server = *limited.child;
  auto join = [&](const std::string& identity) -> std::unique_ptr<TestClient> {
    auto c = TestClient::Connect(limited.url, MakeToken({settings->APIKey, settings->APISecret, "room", identity}),
                                 testing::kJoinQuery);
    if (!c || !(*c)->First(20s)) return nullptr;
    return std::move(*c);
  };
  auto a = join("a");
  auto b = join("b");
  ASSERT_TRUE(a && b) << server.Output();
  ASSERT_FALSE(a->NegotiatePublisher(20s));

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;
  for (int i = 0; i < 300; ++i) {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), limited.port}, ec);
    if (!ec) idle.push_back(std::move(s));
  }
  EXPECT_TRUE(DataArrives(*a, *b)) << "no data from a to b during the flood";
  EXPECT_TRUE(server.WaitForOutput("closing connection", 20s));
  ASSERT_FALSE(server.WaitExit(0ms)) << "the server ended\n" << server.Output();
  const auto out = server.Output();
  EXPECT_LE(Lines(out, "closing connection") + Lines(out, "accept failed"), 12u) << out;
  EXPECT_EQ(Lines(out, "GLib-ERROR"), 0u) << out;

  for (auto& s : idle) {
    boost::system::error_code ec;
    s.close(ec);
  }
  EXPECT_TRUE(Eventually([&] { return join("c") != nullptr; }, 20s)) << server.Output();
  a.reset();
  b.reset();
  server.Signal(SIGTERM);
  auto end = server.WaitExit(20s);
  ASSERT_TRUE(end) << "the server did not stop";
  EXPECT_EQ(*end, quorvane::testing::Exited(0)) << server.Output();
}

}  // namespace
}  // namespace ruzodoz::devserver
