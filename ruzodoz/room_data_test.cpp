// User data, remote procedure calls and data streams between rooms joined to the development
// server on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"
#include "ruzodoz/streams_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
using testing::Eventually;
using testing::RoomServerTest;

struct Member {
  std::shared_ptr<Room> room;
  // User packets received, as "room:sender|topic|payload".
  std::shared_ptr<CallbackRecorder> data = std::make_shared<CallbackRecorder>();
  std::shared_ptr<core::MemoryLogSink> log = std::make_shared<core::MemoryLogSink>();
  LocalParticipant& lp() const { return *room->LocalParticipant(); }
  size_t Logged(const std::string& msg) const { return log->Find(msg).size(); }
};

class RoomDataTest : public RoomServerTest {
 protected:
  void ConfigureServer(devserver::Options& o) override { o.DataPacketLog = 8 << 20; }

  Member Join(const std::string& identity, std::vector<ConnectOption> opts = {}) {
    Member m;
    RoomCallback cb;
    cb.OnDataReceived = [inbox = m.data](const std::string& payload, const DataReceiveParams& p) {
      inbox->Add("room:" + p.SenderIdentity + "|" + p.Topic + "|" + payload + (p.Sender ? "" : "|unknown"));
    };
    cb.OnDataPacket = [inbox = m.data](std::shared_ptr<DataPacket> packet, const DataReceiveParams& p) {
      if (auto dtmf = std::dynamic_pointer_cast<SipDTMFPacket>(packet)) {
        inbox->Add("dtmf:" + p.SenderIdentity + "|" + std::to_string(dtmf->DTMF.code()) + "|" +
                   dtmf->DTMF.digit());
      } else if (auto chat = std::dynamic_pointer_cast<ChatMessagePacket>(packet)) {
        inbox->Add("chat:" + p.SenderIdentity + "|" + chat->Message.message());
      }
    };
    opts.push_back(WithLogger(core::Logger(m.log)));
    m.room = Connect(identity, &cb, std::move(opts));
    return m;
  }

  // Sends reliable pings until `to` hears `from`: a new participant's data channels open a
  // little after its join returns, and the server drops what it cannot deliver yet.
  void WaitDataPath(const Member& from, const Member& to) {
    const auto to_ = to.room->LocalParticipant()->Identity();
    const auto from_ = from.room->LocalParticipant()->Identity();
    for (int i = 0;; ++i) {
      const std::string ping = "ping" + std::to_string(i);
      ASSERT_FALSE(from.lp().PublishData(ping, {WithDataPublishReliable(true), WithDataPublishTopic("ping"),
                                               WithDataPublishDestination({to_})}));
      if (to.data->WaitFor("room:" + from_ + "|ping|" + ping, 200ms)) return;
      ASSERT_LT(i, 50) << from_ << " never reached " << to_;
    }
  }

  // What `identity` sent through the server, of one kind.
  std::vector<pb::DataPacket> Sent(const std::string& identity, pb::DataPacket::ValueCase kind) {
    std::vector<pb::DataPacket> out;
    for (auto& p : server_->DataPackets(identity)) {
      if (p.value_case() == kind) out.push_back(std::move(p));
    }
    return out;
  }
};

// ---- user data ----

TEST_F(RoomDataTest, UserDataReachesTheNamedParticipantsOnly) {
  auto alice = Join("alice"), bob = Join("bob"), carol = Join("carol");
  ASSERT_TRUE(alice.room && bob.room && carol.room);
  WaitDataPath(alice, bob);
  WaitDataPath(alice, carol);

  ParticipantCallback own;
  auto ownInbox = std::make_shared<CallbackRecorder>();
  own.OnDataReceived = [ownInbox](const std::string& payload, const DataReceiveParams& p) {
    ownInbox->Add("own:" + p.SenderIdentity + "|" + p.Topic + "|" + payload);
  };
  bob.room->GetParticipantByIdentity("alice")->SetCallback(own);

  ASSERT_FALSE(alice.lp().PublishData("for bob", {WithDataPublishReliable(true), WithDataPublishTopic("t1"),
                                                  WithDataPublishDestination({"bob"})}));
  ASSERT_FALSE(alice.lp().PublishData("for all", {WithDataPublishReliable(true), WithDataPublishTopic("t2")}));
  ASSERT_TRUE(carol.data->WaitFor("room:alice|t2|for all"));
  ASSERT_TRUE(bob.data->WaitFor("room:alice|t2|for all"));
  EXPECT_EQ(carol.data->Count("room:alice|t1|for bob"), 0u) << "a participant not named received the packet";
  EXPECT_EQ(bob.data->Count("room:alice|t1|for bob"), 1u) << "each record hears a packet once";
  EXPECT_EQ(bob.data->Count("room:alice|t2|for all"), 1u);
  EXPECT_EQ(ownInbox->Count("own:alice|t1|for bob"), 1u);

  // No options: the lossy channel, to everyone, without a topic.
  for (int i = 0; !carol.data->WaitFor("room:alice||lossy", 200ms); ++i) {
    ASSERT_LT(i, 25);
    ASSERT_FALSE(alice.lp().PublishData("lossy"));
  }
  auto users = Sent("alice", pb::DataPacket::kUser);
  ASSERT_FALSE(users.empty());
  EXPECT_FALSE(users.back().user().has_topic());
  EXPECT_TRUE(users.back().destination_identities().empty());

  // A topic given with a chat message changes nothing in it; the destinations still apply.
  ChatMessagePacket chat;
  chat.Message.set_message("hi");
  ASSERT_FALSE(alice.lp().PublishDataPacket(chat, {WithDataPublishReliable(true), WithDataPublishTopic("ignored"),
                                                   WithDataPublishDestination({"bob"})}));
  ASSERT_TRUE(bob.data->WaitFor("chat:alice|hi"));
  ASSERT_FALSE(Sent("alice", pb::DataPacket::kChatMessage).empty());
  auto sentChat = Sent("alice", pb::DataPacket::kChatMessage).back();
  EXPECT_EQ(sentChat.chat_message().message(), "hi");
  EXPECT_EQ(std::vector<std::string>(sentChat.destination_identities().begin(), sentChat.destination_identities().end()),
            std::vector<std::string>{"bob"});

  SipDTMFPacket dtmf;
  dtmf.DTMF.set_code(5);
  dtmf.DTMF.set_digit("5");
  ASSERT_FALSE(alice.lp().PublishDataPacket(dtmf, {WithDataPublishReliable(true), WithDataPublishDestination({"carol"})}));
  ASSERT_TRUE(carol.data->WaitFor("dtmf:alice|5|5"));
  EXPECT_EQ(bob.data->Count("dtmf:alice|5|5"), 0u);
  EXPECT_EQ(carol.data->Count("chat:alice|hi"), 0u);
}

// ---- remote procedure calls ----

class RpcTest : public RoomDataTest {
 protected:
  void SetUp() override {
    RoomDataTest::SetUp();
    alice = Join("alice");
    bob = Join("bob");
    ASSERT_TRUE(alice.room && bob.room);
    WaitDataPath(alice, bob);
    WaitDataPath(bob, alice);
    auto reg = [&](const std::string& m, RpcHandlerFunc f) { ASSERT_FALSE(bob.room->RegisterRpcMethod(m, f)); };
    reg("echo", [](const RpcInvocationData& d) -> core::Result<std::string> { return d.Payload; });
    reg("who", [](const RpcInvocationData& d) -> core::Result<std::string> { return d.CallerIdentity; });
    reg("throw", [](const RpcInvocationData&) -> core::Result<std::string> { throw std::runtime_error("kaboom"); });
    reg("plain", [](const RpcInvocationData&) -> core::Result<std::string> {
      return core::Fail(core::Error::New("plain failure"));
    });
    reg("custom", [](const RpcInvocationData&) -> core::Result<std::string> {
      return core::Fail(core::Error::Wrap("context", NewRpcError(101, "custom", std::string("details")).ToError()));
    });
    reg("big", [](const RpcInvocationData& d) -> core::Result<std::string> {
      return std::string(std::stoul(d.Payload), 'r');
    });
  }

  core::Result<std::string> Call(const std::string& method, const std::string& payload,
                                 std::optional<core::Duration> timeout = std::nullopt, const std::string& to = "bob") {
    return alice.lp().PerformRpc({.DestinationIdentity = to, .Method = method, .Payload = payload,
                                  .ResponseTimeout = timeout});
  }

  // The RpcError of a failed call, checked to be the only outcome it carries.
  static RpcError ErrorOf(const core::Result<std::string>& res) {
    EXPECT_FALSE(res);
    if (res) return {};
    const RpcError* e = core::As<RpcError>(res.error());
    EXPECT_TRUE(e) << res.error().Text();
    return e ? *e : RpcError{};
  }

  Member alice, bob;
};

TEST_F(RpcTest, EachCallEndsOnceWithItsResponseOrError) {
  struct Case {
    std::string name;
    std::string method;
    std::string payload;
    RpcErrorCode wantCode;  // 0: success
    std::string want;       // the payload, or the error's message
    std::optional<std::string> wantData;
    bool sent = true;  // the request went out
    std::function<void()> setup;
  };
  const std::string limit(MaxPayloadBytes, 'p');
  pb::ServerInfo old;
  old.set_version("1.7.9");
  const std::vector<Case> cases = {
      {"round trip at the payload limit", "echo", limit, 0, limit},
      {"the caller's identity reaches the handler", "who", "", 0, "alice"},
      {"response at the limit", "big", std::to_string(MaxPayloadBytes), 0, std::string(MaxPayloadBytes, 'r')},
      {"unregistered method", "nothing", "", 1400, "Method not supported at destination"},
      {"handler throws", "throw", "", 1500, "Application error in method handler"},
      {"handler returns a plain error", "plain", "", 1500, "Application error in method handler"},
      {"handler returns an application error", "custom", "", 101, "custom", "details"},
      {"response over the limit", "big", std::to_string(MaxPayloadBytes + 1), 1504, "Response payload too large"},
      {"request over the limit", "echo", limit + "p", 1402, "Request payload too large", std::nullopt, false},
      {"server too old", "echo", "", 1403, "RPC not supported by server", std::nullopt, false,
       [&] { RoomTestAccess::SetServerInfo(*alice.room, old); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    const size_t requestsBefore = Sent("alice", pb::DataPacket::kRpcRequest).size();
    auto res = Call(c.method, c.payload);
    if (c.wantCode == 0) {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(*res, c.want);
    } else {
      auto e = ErrorOf(res);
      EXPECT_EQ(e.Code, c.wantCode);
      EXPECT_EQ(e.Message, c.want);
      EXPECT_EQ(res.error().Text(), "RpcError " + std::to_string(c.wantCode) + ": " + c.want);
      if (c.wantData) {
        EXPECT_EQ(e.Data, c.wantData);
      }
    }
    auto requests = Sent("alice", pb::DataPacket::kRpcRequest);
    ASSERT_EQ(requests.size(), requestsBefore + (c.sent ? 1 : 0));
    if (!c.sent) continue;
    // One acknowledgement, then one response, both to the caller alone.
    const std::string id = requests.back().rpc_request().id();
    EXPECT_EQ(requests.back().rpc_request().response_timeout_ms(), 8000u);
    EXPECT_EQ(requests.back().rpc_request().version(), 1u);
    std::vector<std::string> replies;
    for (const auto& p : server_->DataPackets("bob")) {
      const bool ack = p.has_rpc_ack() && p.rpc_ack().request_id() == id;
      const bool response = p.has_rpc_response() && p.rpc_response().request_id() == id;
      if (!ack && !response) continue;
      replies.push_back(ack ? "ack" : "response");
      EXPECT_EQ(std::vector<std::string>(p.destination_identities().begin(), p.destination_identities().end()),
                std::vector<std::string>{"alice"});
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"ack", "response"}));
  }
  EXPECT_EQ(bob.Logged("unexpected error returned by RPC handler for method, using application error instead"), 2u);
  EXPECT_EQ(alice.Logged("ack received for unexpected RPC request"), 0u);
  EXPECT_EQ(alice.Logged("response received for unexpected RPC request"), 0u);
  EXPECT_EQ(RoomTestAccess::PendingRpcCalls(*alice.room), 0u);
  EXPECT_EQ(bob.room->RegisterRpcMethod("echo", [](auto&) -> core::Result<std::string> { return "second"; }).Text(),
            "rpc handler already registered for method: echo, unregisterRpcMethod before trying to register again");
}

TEST_F(RpcTest, AResponseThatNeverComesEndsTheCallAtItsTimeout) {
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcResponse}));
  const auto start = std::chrono::steady_clock::now();
  auto e = ErrorOf(Call("echo", "x", 2s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.Code, RpcResponseTimeout);
  EXPECT_EQ(e.Message, "Response timeout");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s) << "the acknowledgement came, so only the response timer ends the call";
  EXPECT_EQ(Sent("alice", pb::DataPacket::kRpcRequest).back().rpc_request().response_timeout_ms(), 1000u);

  // A zero timeout ends the call at once; the request still goes out.
  const auto zero = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(Call("echo", "y", 0s)).Code, RpcResponseTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - zero, 1s);
  ASSERT_TRUE(Eventually([&] { return Sent("alice", pb::DataPacket::kRpcRequest).size() >= 2; }));

  // Responses after the timeout are only logged.
  ASSERT_FALSE(server_->HoldData("bob", {}));
  EXPECT_TRUE(Eventually([&] { return alice.Logged("response received for unexpected RPC request") == 2; }));
  EXPECT_EQ(RoomTestAccess::PendingRpcCalls(*alice.room), 0u);
}

TEST_F(RpcTest, AnAcknowledgementThatNeverComesEndsTheCallAtItsDeadline) {
  RoomTestAccess::SetRpcAckTimeout(*alice.room, 1s);
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcAck, pb::DataPacket::kRpcResponse}));
  const auto start = std::chrono::steady_clock::now();
  auto e = ErrorOf(Call("echo", "x"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.Code, RpcConnectionTimeout);
  EXPECT_EQ(e.Message, "Connection timeout");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s) << "the response timer (15 s) must not be what ended it";
  EXPECT_EQ(RoomTestAccess::PendingRpcCalls(*alice.room), 0u);
  ASSERT_FALSE(server_->HoldData("bob", {}));
  EXPECT_TRUE(Eventually([&] {
    return alice.Logged("ack received for unexpected RPC request") == 1 &&
           alice.Logged("response received for unexpected RPC request") == 1;
  }));
}

TEST_F(RpcTest, CallsToAParticipantThatLeavesFailAndOthersGoOn) {
  auto carol = Join("carol");
  ASSERT_TRUE(carol.room);
  WaitDataPath(alice, carol);
  WaitDataPath(carol, alice);
  ASSERT_FALSE(carol.room->RegisterRpcMethod("echo", [](const RpcInvocationData& d) -> core::Result<std::string> {
    return d.Payload;
  }));
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcResponse}));
  ASSERT_FALSE(server_->HoldData("carol", {pb::DataPacket::kRpcResponse}));
  auto toBob1 = std::async(std::launch::async, [&] { return Call("echo", "1", 20s); });
  auto toBob2 = std::async(std::launch::async, [&] { return Call("echo", "2", 20s); });
  auto toCarol = std::async(std::launch::async, [&] { return Call("echo", "3", 20s, "carol"); });
  ASSERT_TRUE(Eventually([&] {
    return Sent("bob", pb::DataPacket::kRpcAck).size() >= 2 && !Sent("carol", pb::DataPacket::kRpcAck).empty();
  }));
  ASSERT_TRUE(Eventually([&] { return RoomTestAccess::PendingRpcCalls(*alice.room) == 3; }))
      << "the acknowledgements reached alice";
  const auto start = std::chrono::steady_clock::now();
  bob.room->Disconnect();
  for (auto* f : {&toBob1, &toBob2}) {
    auto e = ErrorOf(f->get());
    EXPECT_EQ(e.Code, RpcRecipientDisconnected);
    EXPECT_EQ(e.Message, "Recipient disconnected");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(toCarol.wait_for(0s), std::future_status::timeout) << "the call to carol goes on";
  ASSERT_FALSE(server_->HoldData("carol", {}));
  auto res = toCarol.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(*res, "3");
}

TEST_F(RpcTest, AResponseAheadOfItsAcknowledgementCompletesTheCall) {
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcAck}));
  auto res = Call("echo", "early");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(*res, "early");
  EXPECT_EQ(alice.Logged("RPC response received before ack"), 1u);
  EXPECT_EQ(RoomTestAccess::PendingRpcCalls(*alice.room), 0u);
  ASSERT_FALSE(server_->HoldData("bob", {}));
  EXPECT_TRUE(Eventually([&] { return alice.Logged("ack received for unexpected RPC request") == 1; }));
}

// A request of another protocol version is acknowledged, then refused; no handler runs.
TEST_F(RpcTest, ARequestOfAnotherVersionIsAcknowledgedThenRefused) {
  std::atomic<int> ran{0};
  ASSERT_FALSE(bob.room->RegisterRpcMethod("count", [&](const RpcInvocationData&) -> core::Result<std::string> {
    ++ran;
    return "";
  }));
  pb::DataPacket p;
  p.add_destination_identities("bob");
  auto* req = p.mutable_rpc_request();
  req->set_id("v2-request");
  req->set_method("count");
  req->set_response_timeout_ms(10000);
  req->set_version(2);
  ASSERT_FALSE(RoomTestAccess::Engine(*alice.room)->publishDataPacket(p, pb::DataPacket::RELIABLE));
  std::vector<pb::DataPacket> replies;
  ASSERT_TRUE(Eventually([&] {
    replies.clear();
    for (auto& q : server_->DataPackets("bob")) {
      if ((q.has_rpc_ack() && q.rpc_ack().request_id() == "v2-request") ||
          (q.has_rpc_response() && q.rpc_response().request_id() == "v2-request")) {
        replies.push_back(std::move(q));
      }
    }
    return replies.size() >= 2;
  }));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].has_rpc_ack());
  ASSERT_TRUE(replies[1].has_rpc_response() && replies[1].rpc_response().has_error());
  EXPECT_EQ(replies[1].rpc_response().error().code(), RpcUnsupportedVersion);
  EXPECT_EQ(replies[1].rpc_response().error().message(), "Unsupported RPC version");
  EXPECT_EQ(replies[1].rpc_response().error().data(), "");
  EXPECT_EQ(ran, 0);
}

// Every join replaces the server information that each call reads.
TEST_F(RpcTest, ServerInformationReplacedWhileCallsReadIt) {
  std::atomic<bool> stop{false};
  std::thread joins([&] {
    pb::ServerInfo info;
    for (int i = 0; !stop; ++i) {
      info.set_version(i % 2 ? "1.8.0" : "1.10.2");
      RoomTestAccess::SetServerInfo(*alice.room, info);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 10; ++i) {
    auto res = Call("echo", std::to_string(i));
    EXPECT_TRUE(res && *res == std::to_string(i)) << (res ? *res : res.error().Text());
  }
  stop = true;
  joins.join();
}

// A participant that learns a call's ID can neither acknowledge nor answer it in the callee's
// place.
TEST_F(RpcTest, RepliesCountOnlyFromTheCallee) {
  auto mallory = Join("mallory");
  ASSERT_TRUE(mallory.room);
  WaitDataPath(mallory, alice);
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcAck, pb::DataPacket::kRpcResponse}));
  const size_t before = Sent("alice", pb::DataPacket::kRpcRequest).size();
  auto call = std::async(std::launch::async, [&] { return Call("echo", "real", 20s); });
  ASSERT_TRUE(Eventually([&] { return Sent("alice", pb::DataPacket::kRpcRequest).size() > before; }));
  const std::string id = Sent("alice", pb::DataPacket::kRpcRequest).back().rpc_request().id();
  auto engine = RoomTestAccess::Engine(*mallory.room);
  ASSERT_FALSE(engine->publishRpcAck("alice", id));
  ASSERT_FALSE(engine->publishRpcResponse("alice", id, std::string("forged"), std::nullopt));
  ASSERT_TRUE(Eventually([&] { return alice.Logged("response received for unexpected RPC request") == 1; }));
  EXPECT_EQ(alice.log->Find("response received for unexpected RPC request")[0].Field("participant"), "mallory");
  EXPECT_EQ(alice.Logged("ack received for unexpected RPC request"), 1u);
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  ASSERT_FALSE(server_->HoldData("bob", {}));
  auto res = call.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(*res, "real");
}

// ---- data streams ----

// A handler's readers, one result per stream.
struct StreamInbox {
  struct Got {
    std::string from;
    core::Result<std::string> data;
    baseStreamInfo info;
    std::optional<std::string> name;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  std::vector<std::shared_ptr<baseStreamReader>> held;  // readers kept unread

  template <typename Reader>
  std::function<void(std::shared_ptr<Reader>, const std::string&)> ReadAll() {
    return [this](std::shared_ptr<Reader> r, const std::string& from) {
      auto data = r->ReadAll();
      auto info = r->Info();
      std::optional<std::string> name;
      if constexpr (std::is_same_v<Reader, ByteStreamReader>) name = info.Name;
      std::lock_guard lock(mu);
      got.push_back({from, std::move(data), info, name});
      cv.notify_all();
    };
  }
  std::function<void(std::shared_ptr<TextStreamReader>, const std::string&)> Hold() {
    return [this](std::shared_ptr<TextStreamReader> r, const std::string&) {
      std::lock_guard lock(mu);
      held.push_back(r);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return got.size() >= n; });
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
};

bool validUTF8Piece(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

class StreamTest : public RoomDataTest {
 protected:
  void SetUp() override {
    RoomDataTest::SetUp();
    alice = Join("alice");
    bob = Join("bob", {WithStreamReceiveLimits({.MaxOpenStreamsPerSender = 4,
                                                .MaxBufferedBytesPerStream = 4 * 1024 * 1024})});
    ASSERT_TRUE(alice.room && bob.room);
    WaitDataPath(alice, bob);
  }

  // The chunks of one stream `identity` sent, and whether its trailer came after them.
  std::vector<pb::DataStream::Chunk> Chunks(const std::string& identity, const std::string& streamID,
                                            bool* trailerLast = nullptr) {
    std::vector<pb::DataStream::Chunk> out;
    bool trailer = false, afterTrailer = false;
    for (const auto& p : server_->DataPackets(identity)) {
      if (p.has_stream_chunk() && p.stream_chunk().stream_id() == streamID) {
        out.push_back(p.stream_chunk());
        afterTrailer |= trailer;
      }
      if (p.has_stream_trailer() && p.stream_trailer().stream_id() == streamID) trailer = true;
    }
    if (trailerLast) *trailerLast = trailer && !afterTrailer;
    return out;
  }

  std::optional<pb::DataStream::Header> Header(const std::string& identity, const std::string& streamID) {
    for (const auto& p : server_->DataPackets(identity)) {
      if (p.has_stream_header() && p.stream_header().stream_id() == streamID) return p.stream_header();
    }
    return std::nullopt;
  }

  Member alice, bob;
  StreamInbox inbox;
};

TEST_F(StreamTest, AByteStreamArrivesWholeInChunksOfTheLimit) {
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("files", inbox.ReadAll<ByteStreamReader>()));
  std::string data(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::vector<double> progress;
  std::mutex progressMu;
  auto w = alice.lp().StreamBytes({.Topic = "files",
                                   .MimeType = "application/octet-stream",
                                   .DestinationIdentities = {"bob"},
                                   .TotalSize = data.size(),
                                   .Attributes = StreamAttributes{{"a", "1"}},
                                   .OnProgress = [&](double f) {
                                     std::lock_guard lock(progressMu);
                                     progress.push_back(f);
                                   }});
  w->Write(data);
  w->Close();
  ASSERT_TRUE(inbox.WaitFor(1, 60s));
  const auto& got = inbox.got[0];
  ASSERT_TRUE(got.data) << got.data.error().Text();
  EXPECT_TRUE(*got.data == data) << "the stream arrived changed: " << got.data->size() << "\n" << alice.log->Dump();
  EXPECT_EQ(got.from, "alice");
  EXPECT_EQ(got.info.Id, w->Info().Id);
  EXPECT_EQ(got.info.Topic, "files");
  EXPECT_EQ(got.info.MimeType, "application/octet-stream");
  EXPECT_EQ(got.info.Size, std::optional<uint64_t>(data.size()));
  EXPECT_EQ(got.info.Attributes, (StreamAttributes{{"a", "1"}}));
  EXPECT_EQ(got.name, std::optional<std::string>("")) << "a byte stream always names, maybe empty";
  {
    std::lock_guard lock(progressMu);
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  }

  bool trailerLast = false;
  auto chunks = Chunks("alice", w->Info().Id, &trailerLast);
  ASSERT_EQ(chunks.size(), (data.size() + STREAM_CHUNK_SIZE - 1) / STREAM_CHUNK_SIZE);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].chunk_index(), i);
    EXPECT_LE(chunks[i].content().size(), STREAM_CHUNK_SIZE);
    EXPECT_FALSE(chunks[i].content().empty());
  }
  EXPECT_TRUE(trailerLast);
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 0u);
}

TEST_F(StreamTest, ATextOfManyByteCharactersIsCutOnlyAtCharacterStarts) {
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("chat", inbox.ReadAll<TextStreamReader>()));
  // Nine bytes a round, so that the cuts at 15000 fall inside characters.
  const std::vector<std::string> pieces = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  std::string text;
  for (size_t i = 0; text.size() < 100 * 1024; ++i) text += pieces[i % pieces.size()];
  auto info = alice.lp().SendText(text, {.Topic = "chat", .Attributes = StreamAttributes{{"lang", "x"}}});
  ASSERT_TRUE(inbox.WaitFor(1, 60s));
  ASSERT_TRUE(inbox.got[0].data) << inbox.got[0].data.error().Text();
  EXPECT_EQ(*inbox.got[0].data, text);
  EXPECT_EQ(inbox.got[0].info.MimeType, "text/plain");
  EXPECT_EQ(inbox.got[0].info.Size, std::optional<uint64_t>(text.size())) << "SendText declares the size";
  EXPECT_EQ(inbox.got[0].info.Attributes, (StreamAttributes{{"lang", "x"}}));

  auto chunks = Chunks("alice", info.Id);
  ASSERT_GE(chunks.size(), text.size() / STREAM_CHUNK_SIZE);
  size_t cutInside = 0;
  for (const auto& c : chunks) {
    EXPECT_LE(c.content().size(), STREAM_CHUNK_SIZE);
    EXPECT_TRUE(validUTF8Piece(c.content())) << "chunk " << c.chunk_index() << " splits a character";
    cutInside += c.content().size() < STREAM_CHUNK_SIZE;
  }
  EXPECT_GT(cutInside, 1u) << "the text puts characters across byte 15000";
  auto header = Header("alice", info.Id);
  ASSERT_TRUE(header && header->has_text_header());
  EXPECT_TRUE(header->text_header().attached_stream_ids().empty());
}

TEST_F(StreamTest, SendFileSendsAFileOnDiskWithItsType) {
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("files", inbox.ReadAll<ByteStreamReader>()));
  const auto path = (dir_ / "data.png").string();
  std::string contents(40000, '\0');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31);
  std::ofstream(path, std::ios::binary) << contents;

  auto missing = alice.lp().SendFile((dir_ / "missing.bin").string(), {.Topic = "files"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("stat ")) << missing.error().Text();

  auto info = alice.lp().SendFile(path, {.Topic = "files", .DestinationIdentities = {"bob"}});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->MimeType, "image/png");
  EXPECT_EQ(info->Size, std::optional<uint64_t>(contents.size()));
  ASSERT_TRUE(inbox.WaitFor(1, 30s));
  ASSERT_TRUE(inbox.got[0].data) << inbox.got[0].data.error().Text();
  EXPECT_TRUE(*inbox.got[0].data == contents);
  EXPECT_EQ(inbox.got[0].info.MimeType, "image/png");
  auto header = Header("alice", info->Id);
  ASSERT_TRUE(header && header->has_byte_header());
  EXPECT_EQ(header->byte_header().name(), "") << "only a given file name is sent";
  size_t headers = 0;
  for (const auto& p : server_->DataPackets("alice")) headers += p.has_stream_header();
  EXPECT_EQ(headers, 1u) << "the missing file sent nothing";
}

// The text announces every attachment, a missing ID is made up, and the progress of the text
// and its files is reported as one.
TEST_F(StreamTest, SendTextSendsItsAttachmentsAsByteStreams) {
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("note", inbox.ReadAll<TextStreamReader>()));
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("note", inbox.ReadAll<ByteStreamReader>()));
  const auto first = (dir_ / "first.bin").string(), second = (dir_ / "second.bin").string();
  std::ofstream(first, std::ios::binary) << std::string(20000, 'f');
  std::ofstream(second, std::ios::binary) << std::string(100, 's');
  std::mutex mu;
  std::vector<double> progress;
  auto info = alice.lp().SendText("h\xc3\xa9llo", {.Topic = "note",
                                                  .DestinationIdentities = {"bob"},
                                                  .OnProgress = [&](double f) {
                                                    std::lock_guard lock(mu);
                                                    progress.push_back(f);
                                                  },
                                                  .Attachments = {first, second},
                                                  .AttachedStreamIds = {"given-id"}});
  ASSERT_TRUE(inbox.WaitFor(3, 30s));
  auto header = Header("alice", info.Id);
  ASSERT_TRUE(header && header->has_text_header());
  const auto& ids = header->text_header().attached_stream_ids();
  ASSERT_EQ(ids.size(), 2);
  EXPECT_EQ(ids[0], "given-id");
  EXPECT_EQ(ids[1].size(), 36u) << "a new UUID for the attachment without an ID";
  std::map<std::string, std::string> got;
  for (const auto& g : inbox.got) {
    ASSERT_TRUE(g.data) << g.data.error().Text();
    got[g.info.Id] = *g.data;
  }
  EXPECT_EQ(got[info.Id], "h\xc3\xa9llo");
  EXPECT_EQ(got["given-id"], std::string(20000, 'f'));
  EXPECT_EQ(got[ids[1]], std::string(100, 's'));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !progress.empty() && *std::max_element(progress.begin(), progress.end()) > 0.999;
  })) << "the text and both files were sent whole";
  std::lock_guard lock(mu);
  for (double f : progress) EXPECT_LE(f, 1.0 + 1e-9);
}

TEST_F(StreamTest, ASenderThatLeavesMidStreamEndsTheReaderWithAnError) {
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("files", inbox.ReadAll<ByteStreamReader>()));
  ASSERT_FALSE(server_->HoldData("alice", {pb::DataPacket::kStreamTrailer}));
  auto w = alice.lp().StreamBytes({.Topic = "files"});
  w->Write(std::string(20000, 'x'));
  ASSERT_TRUE(Eventually([&] { return RoomTestAccess::OpenStreams(*bob.room) == 1; }));
  alice.room->Disconnect();
  ASSERT_TRUE(inbox.WaitFor(1, 20s)) << "the reader hangs";
  ASSERT_FALSE(inbox.got[0].data);
  EXPECT_TRUE(core::Is(inbox.got[0].data.error(), ErrStreamSenderLeft)) << inbox.got[0].data.error().Text();
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 0u);
}

TEST_F(StreamTest, AStreamToATopicWithoutHandlerIsDroppedAndLogged) {
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("chat", inbox.ReadAll<TextStreamReader>()));
  alice.lp().SendText("lost", {.Topic = "nobody"});
  alice.lp().SendText("kept", {.Topic = "chat"});
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(*inbox.got[0].data, "kept");
  auto lines = bob.log->Find("ignoring incoming text stream due to no handler for topic");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Field("topic"), "nobody");
  EXPECT_EQ(lines[0].level, core::LogLevel::kDebug);
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 0u);
}

TEST_F(StreamTest, BoundsHoldAgainstAHostileSender) {
  auto mallory = Join("mallory");
  ASSERT_TRUE(mallory.room);
  WaitDataPath(mallory, bob);
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("t", inbox.Hold()));
  auto engine = RoomTestAccess::Engine(*mallory.room);
  auto header = [&](const std::string& id) {
    pb::DataStream::Header h;
    h.set_stream_id(id);
    h.set_topic("t");
    h.mutable_text_header();
    ASSERT_FALSE(engine->publishStreamHeader(h, {"bob"}));
  };
  for (int i = 0; i < 10; ++i) header("many-" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] {
    return bob.Logged("dropping incoming stream: too many open streams from participant") == 6;
  }));
  ASSERT_TRUE(Eventually([&] { return inbox.Held() == 4; }));
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 4u);

  // An endless stream that nobody reads is dropped at the bound, and its memory with it.
  ASSERT_FALSE(engine->publishStreamTrailer("many-0", {"bob"}));
  header("endless");
  ASSERT_TRUE(Eventually([&] { return inbox.Held() == 5; }));
  const std::string content(STREAM_CHUNK_SIZE, 'x');
  for (uint64_t i = 0; i < 300 && bob.Logged("dropping incoming stream: too many unread bytes") == 0; ++i) {
    pb::DataStream::Chunk c;
    c.set_stream_id("endless");
    c.set_chunk_index(i);
    c.set_content(content);
    // A hostile sender does not wait for the channel to drain.
    ASSERT_FALSE(engine->publishStreamChunk(c, {"bob"}));
  }
  ASSERT_TRUE(Eventually([&] { return bob.Logged("dropping incoming stream: too many unread bytes") == 1; }));
  std::shared_ptr<baseStreamReader> endless;
  {
    std::lock_guard lock(inbox.mu);
    endless = inbox.held.back();
  }
  EXPECT_TRUE(core::Is(endless->ReadAll().error(), ErrStreamBufferLimit));
  EXPECT_EQ(StreamReaderTestAccess::Buffered(*endless), 0u);
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 3u);

  // Streams of others are not held back by mallory's.
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("chat", inbox.ReadAll<TextStreamReader>()));
  alice.lp().SendText("still here", {.Topic = "chat"});
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(*inbox.got[0].data, "still here");
}

TEST_F(StreamTest, DisconnectEndsTheOpenReadersSoTheirHandlersReturn) {
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("files", inbox.ReadAll<ByteStreamReader>()));
  auto w = alice.lp().StreamBytes({.Topic = "files"});
  w->Write("part");
  ASSERT_TRUE(Eventually([&] { return RoomTestAccess::OpenStreams(*bob.room) == 1; }));
  bob.room->Disconnect();
  ASSERT_TRUE(inbox.WaitFor(1, 0s)) << "Disconnect returned before the handler";
  EXPECT_TRUE(core::Is(inbox.got[0].data.error(), ErrStreamRoomClosed));
}

}  // namespace
}  // namespace ruzodoz
