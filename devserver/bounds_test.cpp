// The server against hostile and careless clients: floods of updates, of tracks, of joins and of
// garbage, a client that stops reading, a description that does not apply.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "devserver/server.h"
#include "devserver/server_fixture.h"
#include "devserver/test_client.h"
#include "testing/build_scale.h"

namespace ruzodoz::devserver {
namespace {

using namespace std::chrono_literals;
using testing::MakeToken;
using testing::TestClient;
using testing::Eventually;

constexpr const char* kBoundsKey = "bounds-key";
constexpr const char* kBoundsSecret = "bounds-secret-of-the-server-tests";

// Floods take longer than the usual waits on a loaded machine.
constexpr auto kWait = 20s;

// A signal client that reads only when told to: it joins, takes the join response, and then
// leaves whatever the server sends in the socket buffers.
class StalledClient {
 public:
  StalledClient(uint16_t port, const std::string& token) {
    if (!raw_.Open(port, token, testing::kJoinQuery, /*readTimeout=*/std::chrono::seconds(0))) return;
    auto first = raw_.Read();
    joined_ = first && first->has_join();
  }
  bool Joined() const { return joined_; }

  // The next message, or nothing once the connection has ended.
  std::optional<pb::SignalResponse> Read() { return raw_.Read(); }

  // Reads until `pred` holds; the count of messages read, or nothing when the connection ended
  // or `timeout` passed first.
  std::optional<int> ReadUntil(std::function<bool(const pb::SignalResponse&)> pred,
                               std::chrono::milliseconds timeout) {
    auto done = std::async(std::launch::async, [&]() -> std::optional<int> {
      for (int n = 1;; ++n) {
        auto r = Read();
        if (!r) return std::nullopt;
        if (pred(*r)) return n;
      }
    });
    if (done.wait_for(timeout) != std::future_status::ready) Close();
    return done.get();
  }

  void Close() { raw_.Close(); }

  // Sends a LeaveRequest and resets the connection at once, as a client that exits right after
  // its leave, with the server's messages unread, does.
  bool LeaveAndReset() {
    const bool sent = raw_.Leave();
    raw_.Reset();
    return sent;
  }

 private:
  testing::RawSignal raw_;
  bool joined_ = false;
};

class BoundsTest : public testing::ServerFixture {
 protected:
  BoundsTest() : ServerFixture(kBoundsKey, kBoundsSecret) {}
  std::unique_ptr<TestClient> Join(const std::string& identity) {
    auto c = TestClient::Connect(server_->URL(), Token(identity), testing::kJoinQuery);
    EXPECT_TRUE(c) << identity << ": " << c.error().Text();
    if (!c) return nullptr;
    auto first = (*c)->First();
    EXPECT_TRUE(first && first->has_join()) << identity << " got no JoinResponse";
    return first && first->has_join() ? std::move(*c) : nullptr;
  }
  size_t Lines(std::string_view msg) const { return sink_->Find(msg).size(); }
};

bool IsUpdateOf(const pb::SignalResponse& r, std::string_view identity) {
  return r.has_update() && r.update().participants_size() > 0 &&
         r.update().participants(0).identity() == identity;
}

// One participant floods metadata updates of 40 KB while a neighbour has stopped reading: the
// neighbour is neither dropped nor buried, and when it reads again it gets the latest state
// after a bounded backlog; the server keeps serving joins throughout.
TEST_F(BoundsTest, MetadataFloodCoalescesForANeighbourThatStoppedReading) {
  StalledClient slow(server_->Port(), Token("slow"));
  ASSERT_TRUE(slow.Joined());
  auto loud = Join("loud");
  ASSERT_TRUE(loud);
  constexpr int kUpdates = 2000;
  const std::string pad(40 << 10, 'm');
  for (int i = 0; i < kUpdates; ++i) {
    pb::SignalRequest req;
    req.mutable_update_metadata()->set_metadata(std::to_string(i) + pad);
    ASSERT_FALSE(loud->Send(req)) << "update " << i;
  }
  const std::string last = std::to_string(kUpdates - 1) + pad;
  ASSERT_TRUE(Eventually([&] {
    auto p = server_->Participant("loud");
    return p && p->metadata() == last;
  }, kWait)) << "the server did not take every update";
  EXPECT_TRUE(Join("late")) << "joins stalled behind the flood";

  int aboutLoud = 0;
  auto read = slow.ReadUntil(
      [&](const pb::SignalResponse& r) {
        if (!IsUpdateOf(r, "loud")) return false;
        ++aboutLoud;
        return r.update().participants(0).metadata() == last;
      },
      30s);
  ASSERT_TRUE(read) << "the neighbour was dropped or never got the latest metadata";
  // What the socket buffers held before it stopped reading, and then the latest state.
  EXPECT_LT(aboutLoud, kUpdates / 2);
  EXPECT_EQ(Lines("signal client does not read, dropping it"), 0u);
}

// A client that stops reading while the server keeps sending what cannot be coalesced is
// dropped at the queue bound, and waits for a resume like any dropped connection.
TEST_F(BoundsTest, ClientThatStopsReadingIsDroppedAtTheQueueBound) {
  StalledClient slow(server_->Port(), Token("slow"));
  ASSERT_TRUE(slow.Joined());
  pb::SignalResponse big;
  big.set_refresh_token(std::string(1 << 20, 't'));
  // More than the bound plus what the sockets hold; once dropped there is no connection to send on.
  int sent = 0;
  for (; sent < 96; ++sent) {
    if (auto err = server_->SendResponse("slow", big)) {
      EXPECT_TRUE(core::Is(err, ErrNotConnected)) << err.Text();
      break;
    }
  }
  EXPECT_GT(sent, 32) << "dropped before the queue held its bound";
  ASSERT_TRUE(
      Eventually([&] { return Lines("signal client does not read, dropping it") == 1; }, kWait));
  EXPECT_TRUE(Eventually(
      [&] { return Lines("signal connection closed, waiting for a resume") == 1; }, kWait));
  EXPECT_TRUE(server_->Participant("slow"));
  EXPECT_TRUE(Join("next"));
}

// Many clients leave together, each sending its LeaveRequest and resetting the connection at once,
// while the server writes to each the updates of the others' leaves: a write meets a reset before
// the leave ahead of it is read. Every leave is honoured at once, none waits for a resume.
TEST_F(BoundsTest, LeavesAheadOfResetsAreAllHonoured) {
  StartServer([](Options& o) { o.DepartureTimeout = 120s; });
  const int n = ruzodoz::testing::ScaledRounds(64);
  std::vector<std::unique_ptr<StalledClient>> clients;
  for (int i = 0; i < n; ++i) {
    const std::string identity = "leaver-" + std::to_string(i);
    clients.push_back(std::make_unique<StalledClient>(server_->Port(), Token(identity)));
    ASSERT_TRUE(clients.back()->Joined()) << identity;
  }

  std::latch go(n);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&, c = c.get()] {
      go.arrive_and_wait();
      if (c->LeaveAndReset()) ++sent;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(sent.load(), n);
  // Far sooner than the wait for a resume.
  EXPECT_TRUE(Eventually([&] { return server_->Participants("room").empty(); }, kWait))
      << server_->Participants("room").size() << " of " << n << " still listed";
  EXPECT_EQ(Lines("participant asked to leave"), static_cast<size_t>(n));
}

// Tracks past the per-participant limit are refused, so that a flood of AddTrackRequests
// costs the room a bounded description; a repeated cid is answered with the track it has.
// Once the publisher leaves, the server forgets its tracks.
TEST_F(BoundsTest, TracksPerParticipantAreBoundedAndForgottenWithTheirPublisher) {
  StartServer([](Options& o) { o.MaxTracksPerParticipant = 4; });
  auto watcher = Join("watcher");
  auto c = Join("flood");
  ASSERT_TRUE(watcher && c);
  auto add = [&](const std::string& cid) {
    pb::SignalRequest req;
    req.mutable_add_track()->set_cid(cid);
    req.mutable_add_track()->set_type(pb::AUDIO);
    return c->Send(req);
  };
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(add("cid-" + std::to_string(i)));
  ASSERT_FALSE(add("cid-0"));
  auto published = [&](std::string_view cid) {
    int n = 0;
    for (const auto& r : c->Received()) {
      n += r.has_track_published() && (cid.empty() || r.track_published().cid() == cid);
    }
    return n;
  };
  // The repeat is answered after every request before it was handled.
  ASSERT_TRUE(Eventually([&] { return published("cid-0") == 2; }, kWait));
  EXPECT_EQ(published(""), 5);  // four tracks and the repeat
  auto p = server_->Participant("flood");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tracks_size(), 4);
  for (const auto& r : watcher->Received()) {
    if (IsUpdateOf(r, "flood")) {
      EXPECT_LE(r.update().participants(0).tracks_size(), 4);
    }
  }
  EXPECT_LE(Lines("refusing to publish past the track limit"), 8u);
  EXPECT_EQ(server_->Tracks().size(), 4u);

  pb::SignalRequest leave;
  leave.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
  ASSERT_FALSE(c->Send(leave));
  EXPECT_TRUE(Eventually([&] { return server_->Tracks().empty(); }, kWait))
      << "tracks outlived their publisher";
}

// A request past the server's limits is answered with the status, its reason opening the body,
// and not dropped unanswered: a header past 8 KiB (a long room name makes a long token), on the
// signal endpoint and on the validate endpoint, and a body past 1 MiB. A 5000-byte room fits.
TEST_F(BoundsTest, RequestsPastTheLimitsAreAnsweredWithTheirStatus) {
  const std::string fits(5000, 'r'), tooLong(6000, 'r');
  auto joined = TestClient::Connect(server_->URL(), MakeToken({kBoundsKey, kBoundsSecret, fits, "a"}), testing::kJoinQuery);
  ASSERT_TRUE(joined) << joined.error().Text();
  auto first = (*joined)->First();
  ASSERT_TRUE(first && first->has_join());
  EXPECT_EQ(first->join().room().name(), fits);

  const std::string headerAnswer = "431 Request Header Fields Too Large: ";
  int status = 0;
  std::string body;
  EXPECT_FALSE(TestClient::Connect(server_->URL(), MakeToken({kBoundsKey, kBoundsSecret, tooLong, "b"}), testing::kJoinQuery, &status, &body));
  EXPECT_EQ(status, 431);
  EXPECT_TRUE(body.starts_with(headerAnswer)) << body;
  struct Case {
    const char* name;
    std::string method, token, body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"validate with a header past the limit", "GET", MakeToken({kBoundsKey, kBoundsSecret, tooLong, "b"}), "", 431, headerAnswer},
      {"a body past the limit", "POST", "", std::string(2u << 20, 'x'), 413, "413 Request Entity Too Large: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::HttpRequest(server_->Port(), c.method, std::string("/rtc/validate?") + testing::kJoinQuery, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
  }
  EXPECT_FALSE(server_->Participant("b"));
}

// Joins past the participant limit are refused, with the reason, on the signal endpoint and on
// the validate endpoint; a second join of an identity already in is a replacement, not one more.
TEST_F(BoundsTest, ParticipantLimitRefusesJoinsPastIt) {
  StartServer([](Options& o) { o.MaxParticipants = 2; });
  auto a = Join("a");
  auto b = Join("b");
  ASSERT_TRUE(a && b);
  int status = 0;
  std::string body;
  EXPECT_FALSE(TestClient::Connect(server_->URL(), Token("c"), testing::kJoinQuery, &status, &body));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, "participant limit reached");
  auto v = testing::HttpRequest(server_->Port(), "GET", std::string("/rtc/validate?") + testing::kJoinQuery,
                                Token("c"));
  EXPECT_EQ(v.status, 503);
  EXPECT_TRUE(Join("b")) << "a rejoin was counted as one more participant";

  pb::SignalRequest leave;
  leave.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
  ASSERT_FALSE(a->Send(leave));
  ASSERT_TRUE(Eventually([&] { return !server_->Participant("a"); }, kWait));
  EXPECT_TRUE(Join("c"));
}

// A stream of garbage costs a few log lines, not one per message; the connection still works.
TEST_F(BoundsTest, RepeatedWarningsOfAConnectionAreThrottled) {
  auto c = Join("mallory");
  ASSERT_TRUE(c);
  constexpr int kGarbage = 2000;
  for (int i = 0; i < kGarbage; ++i) {
    ASSERT_FALSE(c->SendRaw(std::string("\xff\xff\xff\xff\x0f garbage", 14)));
  }
  pb::SignalRequest at;
  at.mutable_add_track()->set_cid("after-garbage");
  ASSERT_FALSE(c->Send(at));
  EXPECT_TRUE(c->WaitFor([](const pb::SignalResponse& r) {
    return r.has_track_published() && r.track_published().cid() == "after-garbage";
  }));
  // The first few, then one a window: far fewer than one per message, with a count.
  auto lines = sink_->Find("dropping malformed signal message");
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 20u);
}

// When the server cannot apply its own answer (here: it cannot gather on its ICE address), it
// sends no answer, and says why.
TEST_F(BoundsTest, NoAnswerIsSentWhenTheLocalDescriptionDoesNotApply) {
  // TEST-NET-1: no interface has it, so gathering fails and nothing is sent anywhere.
  StartServer([](Options& o) { o.ICEAddresses = {"192.0.2.1"}; });
  auto c = Join("pub");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->pub->AddTransceiverFromKind(webrtc::RTPCodecType::kVideo));
  EXPECT_TRUE(c->NegotiatePublisher(3s)) << "an answer came for a description that did not apply";
  ASSERT_TRUE(Eventually([&] { return Lines("cannot set publisher answer") == 1; }, kWait));
  // Anything sent before the warning arrives before this response.
  pb::SignalRequest at;
  at.mutable_add_track()->set_cid("probe");
  ASSERT_FALSE(c->Send(at));
  ASSERT_TRUE(c->WaitFor([](const pb::SignalResponse& r) { return r.has_track_published(); }));
  EXPECT_FALSE(c->pub->RemoteDescription());
}

// A subscriber's key-frame request reaches the publisher of the track, read off the subscriber
// connection as it arrives rather than by a task per forwarded track. The publisher sends a key
// frame only when asked.
TEST_F(BoundsTest, KeyFrameRequestsOfASubscriberReachThePublisher) {
  auto alice = Join("alice");
  auto bob = Join("bob");
  ASSERT_TRUE(alice && bob);
  testing::VP8Sender cam("cam");
  pb::SignalRequest req;
  req.mutable_add_track()->set_cid(cam.track->ID());
  req.mutable_add_track()->set_type(pb::VIDEO);
  ASSERT_FALSE(alice->Send(req));
  ASSERT_TRUE(alice->WaitFor([](const pb::SignalResponse& r) { return r.has_track_published(); }));
  auto sender = alice->pub->AddTrack(cam.track);
  ASSERT_TRUE(sender);
  ASSERT_FALSE(alice->NegotiatePublisher());
  ASSERT_TRUE(alice->WaitPublisherConnected());
  std::atomic<int> plis{0};
  std::atomic<bool> wanted{false}, stop{false};
  std::thread rtcp([s = *sender, &plis, &wanted] {
    while (auto pkts = s->ReadRTCP()) {
      for (const auto& p : *pkts) {
        if (std::holds_alternative<webrtc::rtcp::PictureLossIndication>(p)) {
          ++plis;
          wanted = true;
        }
      }
    }
  });
  std::thread feeder([&] {
    std::vector<uint8_t> frame(300, 0x5a);
    while (!stop) {
      frame[0] = wanted.exchange(false) ? 0x10 : 0x11;  // the frame tag's key-frame bit is 0
      (void)cam.Send(frame, 3000);
      std::this_thread::sleep_for(20ms);
    }
  });
  struct Join {
    std::function<void()> f;
    ~Join() { f(); }
  } join{[&] {
    stop = true;
    feeder.join();
    alice->pub->Close();
    rtcp.join();
  }};
  auto track = bob->WaitTrack(kWait);
  ASSERT_TRUE(track) << "bob got no track";
  // The server asked for the key frame bob starts with; having sent it, it asks no more.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(track->mu);
    return !track->frames.empty();
  }, kWait));
  EXPECT_GE(plis.load(), 1);
  const int before = plis.load();
  webrtc::rtcp::PictureLossIndication pli;
  pli.mediaSSRC = track->track->SSRC();
  ASSERT_FALSE(bob->sub->WriteRTCP({pli}));
  EXPECT_TRUE(Eventually([&] { return plis.load() > before; }, kWait));
}

}  // namespace
}  // namespace ruzodoz::devserver
