// Remote procedure calls between rooms joined to the development server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "ruzodoz/room_data_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Member;
using testing::RoomDataTest;

// ---- remote procedure calls ----

class RpcTest : public RoomDataTest {
 protected:
  // Alice is the caller and bob serves the methods. The data path is awaited in both directions,
  // since requests travel one way and acks and responses the other.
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
    // The RpcError is wrapped on purpose: its code, message and data must be found beneath the
    // outer error.
    reg("custom", [](const RpcInvocationData&) -> core::Result<std::string> {
      return core::Fail(core::Error::Wrap("context", NewRpcError(101, "custom", std::string("details")).ToError()));
    });
    // The payload is the wanted response size in decimal: "5" gives "rrrrr". This lets a short
    // request produce a response on either side of the limit.
    reg("big", [](const RpcInvocationData& d) -> core::Result<std::string> {
      return std::string(std::stoul(d.Payload), 'r');
    });
  }

  // Blocks until the call ends, so tests that need a call pending run it through std::async.
  // Without a timeout the call uses PerformRpc's default.
  core::Result<std::string> Call(const std::string& method, const std::string& payload,
                                 std::optional<core::Duration> timeout = std::nullopt, const std::string& to = "bob") {
    return alice.lp().PerformRpc({.DestinationIdentity = to, .Method = method, .Payload = payload,
                                  .ResponseTimeout = timeout});
  }

  // The RpcError of a failed call, checked to be the only outcome it carries.
  static RpcError ErrorOf(const core::Result<std::string>& res) {
    // This helper returns a value, so it can't use ASSERT. A call that wrongly succeeded is
    // recorded as a failure and yields a default RpcError.
    EXPECT_FALSE(res);
    if (res) return {};
    const RpcError* e = core::As<RpcError>(res.error());
    EXPECT_TRUE(e) << res.error().Text();
    return e ? *e : RpcError{};
  }

  Member alice, bob;
};

// Runs a table of calls one after another over the same two rooms, and checks for each both what
// the caller gets and which packets the server saw.
TEST_F(RpcTest, EachCallEndsOnceWithItsResponseOrError) {
  struct Case {
    std::string name;
    std::string method;
    std::string payload;
    RpcErrorCode wantCode;  // 0: success
    std::string want;       // the payload, or the error's message
    std::optional<std::string> wantData;
    // False for the calls that the caller's side refuses by itself: a payload over the limit and a
    // server version that is too old.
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
  // The order matters for the last case: its setup replaces alice's server information with
  // version 1.7.9 and nothing restores it, so a call placed after it would be refused as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    // Requests pile up over the whole table, so each case compares against the count taken just
    // before its call.
    const size_t requestsBefore = Sent("alice", pb::DataPacket::kRpcRequest).size();
    auto res = Call(c.method, c.payload);
    if (c.wantCode == 0) {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(*res, c.want);
    } else {
      auto e = ErrorOf(res);
      EXPECT_EQ(e.Code, c.wantCode);
      EXPECT_EQ(e.Message, c.want);
      // The error's text is built from code and message, as in "RpcError 1400: Method not
      // supported at destination".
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
    // The callee is given less time than the caller waits: 8 s of the default 15 s.
    EXPECT_EQ(requests.back().rpc_request().response_timeout_ms(), 8000u);
    EXPECT_EQ(requests.back().rpc_request().version(), 1u);
    // Replies are gathered in the order the server holds them, so one comparison covers a missing
    // reply, a duplicate and a response ahead of its ack.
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
  // Two lines, from "throw" and "plain". The "custom" handler returns an RpcError and the
  // oversized response is refused after the handler succeeded, so neither is logged this way.
  EXPECT_EQ(bob.Logged("unexpected error returned by RPC handler for method, using application error instead"), 2u);
  EXPECT_EQ(alice.Logged("ack received for unexpected RPC request"), 0u);
  EXPECT_EQ(alice.Logged("response received for unexpected RPC request"), 0u);
  EXPECT_EQ(RoomTestAccess::PendingRpcCalls(*alice.room), 0u);
  EXPECT_EQ(bob.room->RegisterRpcMethod("echo", [](auto&) -> core::Result<std::string> { return "second"; }).Text(),
            "rpc handler already registered for method: echo, unregisterRpcMethod before trying to register again");
}

// Only bob's responses are held. His ack still gets through, so the call is past the ack
// deadline's reach and must end by its own 2 s timeout.
TEST_F(RpcTest, AResponseThatNeverComesEndsTheCallAtItsTimeout) {
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcResponse}));
  const auto start = std::chrono::steady_clock::now();
  auto e = ErrorOf(Call("echo", "x", 2s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.Code, RpcResponseTimeout);
  EXPECT_EQ(e.Message, "Response timeout");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s) << "the acknowledgement came, so only the response timer ends the call";
  // With a timeout as short as 2 s the request still grants the callee 1000 ms.
  EXPECT_EQ(Sent("alice", pb::DataPacket::kRpcRequest).back().rpc_request().response_timeout_ms(), 1000u);

  // A zero timeout ends the call at once; the request still goes out.
  const auto zero = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(Call("echo", "y", 0s)).Code, RpcResponseTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - zero, 1s);
  // The call may return before its request reaches the server, so the second request is waited
  // for.
  ASSERT_TRUE(Eventually([&] { return Sent("alice", pb::DataPacket::kRpcRequest).size() >= 2; }));

  // Responses after the timeout are only logged.
  ASSERT_FALSE(server_->HoldData("bob", {}));
  // An empty list releases what was held. The two lines are for the responses to "x" and "y",
  // whose calls have both ended.
  EXPECT_TRUE(Eventually([&] { return alice.Logged("response received for unexpected RPC request") == 2; }));
  EXPECT_EQ(RoomTestAccess::PendingRpcCalls(*alice.room), 0u);
}

// Both kinds of reply are held, so neither an ack nor a response can end the wait. The ack
// deadline is cut to 1 s to keep it well apart from the default response timer.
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
  // Once released, the ack and the response each find no call waiting, and each leaves one line.
  EXPECT_TRUE(Eventually([&] {
    return alice.Logged("ack received for unexpected RPC request") == 1 &&
           alice.Logged("response received for unexpected RPC request") == 1;
  }));
}

// Two calls wait on bob and one on carol, who is the control: bob's departure must end his calls
// and leave hers alone.
TEST_F(RpcTest, CallsToAParticipantThatLeavesFailAndOthersGoOn) {
  auto carol = Join("carol");
  ASSERT_TRUE(carol.room);
  WaitDataPath(alice, carol);
  WaitDataPath(carol, alice);
  ASSERT_FALSE(carol.room->RegisterRpcMethod("echo", [](const RpcInvocationData& d) -> core::Result<std::string> {
    return d.Payload;
  }));
  // Holding the responses but not the acks keeps the calls open in their acknowledged state, where
  // only a response, a timeout or a departure ends them.
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcResponse}));
  ASSERT_FALSE(server_->HoldData("carol", {pb::DataPacket::kRpcResponse}));
  // The 20 s timeout is far above the 10 s bound checked below, so a call that merely timed out
  // would not pass for one ended by the departure.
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
  // A zero wait only polls: the future has no result yet, so the call is still pending.
  EXPECT_EQ(toCarol.wait_for(0s), std::future_status::timeout) << "the call to carol goes on";
  // Carol's held response goes out now and completes her call, which shows that it was still live
  // and not just slow to fail.
  ASSERT_FALSE(server_->HoldData("carol", {}));
  auto res = toCarol.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(*res, "3");
}

// The ack is held while the response passes, so the caller sees them in reverse order.
TEST_F(RpcTest, AResponseAheadOfItsAcknowledgementCompletesTheCall) {
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcAck}));
  auto res = Call("echo", "early");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(*res, "early");
  EXPECT_EQ(alice.Logged("RPC response received before ack"), 1u);
  EXPECT_EQ(RoomTestAccess::PendingRpcCalls(*alice.room), 0u);
  ASSERT_FALSE(server_->HoldData("bob", {}));
  // The call was complete when its ack was released, so the late ack is logged as unexpected and
  // changes nothing.
  EXPECT_TRUE(Eventually([&] { return alice.Logged("ack received for unexpected RPC request") == 1; }));
}

// A request of another protocol version is acknowledged, then refused; no handler runs.
TEST_F(RpcTest, ARequestOfAnotherVersionIsAcknowledgedThenRefused) {
  // Atomic, because the handler may run on another thread than the one that reads the count.
  std::atomic<int> ran{0};
  ASSERT_FALSE(bob.room->RegisterRpcMethod("count", [&](const RpcInvocationData&) -> core::Result<std::string> {
    ++ran;
    return "";
  }));
  // The packet is built by hand and sent through the engine, since PerformRpc puts version 1 in
  // its requests.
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
    // Eventually runs this more than once, and each run reads the server's whole list again, so
    // the earlier finds must go first or they would count twice.
    replies.clear();
    for (auto& q : server_->DataPackets("bob")) {
      if ((q.has_rpc_ack() && q.rpc_ack().request_id() == "v2-request") ||
          (q.has_rpc_response() && q.rpc_response().request_id() == "v2-request")) {
        replies.push_back(std::move(q));
      }
    }
    return replies.size() >= 2;
  }));
  // The wait above accepts two or more, so the exact count is checked here before the replies are
  // indexed.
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
      // Both versions support RPC, so each call must succeed whichever it reads. Compared as text,
      // "1.10.2" would sort before "1.8.0", so the pair also needs a numeric comparison.
      info.set_version(i % 2 ? "1.8.0" : "1.10.2");
      RoomTestAccess::SetServerInfo(*alice.room, info);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 10; ++i) {
    auto res = Call("echo", std::to_string(i));
    // This must stay an EXPECT: an ASSERT would leave the test with the thread still joinable, and
    // destroying a joinable std::thread terminates the program.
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
  // Bob's genuine replies are held so that the forged ones reach alice while the call is still
  // open. Otherwise the call might end before they could be tried against it.
  ASSERT_FALSE(server_->HoldData("bob", {pb::DataPacket::kRpcAck, pb::DataPacket::kRpcResponse}));
  const size_t before = Sent("alice", pb::DataPacket::kRpcRequest).size();
  auto call = std::async(std::launch::async, [&] { return Call("echo", "real", 20s); });
  // The request has to reach the server first, because its ID is read from there for the forged
  // replies.
  ASSERT_TRUE(Eventually([&] { return Sent("alice", pb::DataPacket::kRpcRequest).size() > before; }));
  const std::string id = Sent("alice", pb::DataPacket::kRpcRequest).back().rpc_request().id();
  auto engine = RoomTestAccess::Engine(*mallory.room);
  ASSERT_FALSE(engine->publishRpcAck("alice", id));
  ASSERT_FALSE(engine->publishRpcResponse("alice", id, std::string("forged"), std::nullopt));
  // The forged ack was sent before the forged response on an ordered channel, so once the response
  // is logged the ack's line can be checked without another wait.
  ASSERT_TRUE(Eventually([&] { return alice.Logged("response received for unexpected RPC request") == 1; }));
  EXPECT_EQ(alice.log->Find("response received for unexpected RPC request")[0].Field("participant"), "mallory");
  EXPECT_EQ(alice.Logged("ack received for unexpected RPC request"), 1u);
  // Had the forged response been taken, the call would have ended with "forged" by now.
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  // Bob's held ack and response now arrive and complete the same call, so the forgeries did not
  // use it up.
  ASSERT_FALSE(server_->HoldData("bob", {}));
  auto res = call.get();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(*res, "real");
}

// Another participant can send replies to calls that do not exist, and encrypted packets to a
// client without a cryptor, as often and as long as it likes: each line it causes repeats only
// a bounded piece of its values, and it gets a few lines a window, not one per packet.
TEST_F(RpcTest, AFloodOfUnexpectedRepliesIsCutAndThrottledPerSender) {
  auto mallory = Join("mallory");
  ASSERT_TRUE(mallory.room);
  WaitDataPath(mallory, alice);
  auto engine = RoomTestAccess::Engine(*mallory.room);
  // The ID is 10,000 bytes long and is also used as the encrypted value, so a log line that
  // repeated it whole would show up in the size check below.
  const std::string id(10000, 'r');
  const int kFlood = 30;
  const auto start = std::chrono::steady_clock::now();
  // Each round sends one packet for each of the three messages checked below: an unexpected ack,
  // an unexpected response and an encrypted packet.
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_FALSE(engine->publishRpcAck("alice", id));
    ASSERT_FALSE(engine->publishRpcResponse("alice", id, std::string("x"), std::nullopt));
    pb::DataPacket enc;
    enc.add_destination_identities("alice");
    enc.mutable_encrypted_packet()->set_iv(std::string(12, 'i'));
    enc.mutable_encrypted_packet()->set_encrypted_value(id);
    ASSERT_FALSE(engine->publishDataPacket(enc, pb::DataPacket::RELIABLE));
  }
  // The channel is ordered: once this arrives, the flood has been handled.
  ASSERT_FALSE(mallory.lp().PublishData("end", {WithDataPublishReliable(true), WithDataPublishDestination({"alice"})}));
  // Without this wait the log could be read while part of the flood was still on its way.
  ASSERT_TRUE(alice.data->WaitFor("room:mallory||end"));
  // A flood handled slowly, as under a sanitizer on loaded cores, may span windows: one line each.
  const auto windows = static_cast<size_t>((std::chrono::steady_clock::now() - start) / core::LogThrottle::kWindow);
  // A single ack from bob, sent after the flood, shows whether the throttle is kept for each
  // sender or shared by all of them.
  ASSERT_FALSE(RoomTestAccess::Engine(*bob.room)->publishRpcAck("alice", "from-bob"));

  const std::vector<std::string> messages = {
      "ack received for unexpected RPC request", "response received for unexpected RPC request",
      "received encrypted data packet but no data cryptor is configured, dropping packet"};
  for (const auto& msg : messages) {
    SCOPED_TRACE(msg);
    size_t fromMallory = 0;
    for (const auto& e : alice.log->Find(msg)) {
      // Bob's ack produces the same message, so lines are counted by sender.
      if (e.Field("participant") != "mallory") continue;
      ++fromMallory;
      EXPECT_EQ(e.level, core::LogLevel::kError);
      // The line for an encrypted packet begins with "received" and is not checked for a request
      // ID; the other two are.
      if (msg.starts_with("received")) continue;
      // The comparison sits inside EXPECT_TRUE so that a failure prints the length of the value
      // and not the value itself.
      EXPECT_TRUE(e.Field("requestId") == core::BoundWireValue(id)) << e.Field("requestId").size() << " bytes";
    }
    // The lower bound matters as well: throttling must still let the first kBurst lines of each
    // message through.
    EXPECT_GE(fromMallory, static_cast<size_t>(core::LogThrottle::kBurst));
    EXPECT_LE(fromMallory, core::LogThrottle::kBurst + windows);
  }
  EXPECT_LT(alice.log->Dump().size(), 64u * 1024) << "30 of each would log more than 900 KB whole";
  // Bob's ack travels apart from mallory's packets and has no marker behind it, so its line is
  // waited for.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : alice.log->Find("ack received for unexpected RPC request")) {
      if (e.Field("participant") == "bob" && e.Field("requestId") == "from-bob") return true;
    }
    return false;
  })) << "another sender is not held back by mallory's flood";
}

}  // namespace
}  // namespace ruzodoz
