// Reconnection, leave and close of the engine against the in-process development server: each
// event is reported once and the reconnection ends, a full-reconnect request is never turned
// into a resume, a failed attempt is never reported as joined, a close cuts every wait short,
// and the leave of a disconnect reaches the server.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/accesstoken.h"
#include "core/fuse.h"
#include "devserver/server.h"
#include "ruzodoz/engine.h"
#include "ruzodoz/engine_testutil.h"
#include "signalling/http_client.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandler;
using testing::WaitUntil;
namespace sig = ruzodoz::signalling;

constexpr char kKey[] = "engine-test-key";
constexpr char kSecret[] = "engine-test-secret-engine-test-secret";
constexpr char kRoom[] = "engine-room";

const std::vector<std::string> kReconnectOps = {"OnRoomJoined", "OnResuming", "OnResumed",
                                                "OnRestarting", "OnRestarted", "OnDisconnected"};


double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One engine joined as `identity`, with what the tests look at.
struct Client {
  std::string identity;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<core::MemoryLogSink> logs = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<sig::ConnectParams> params = std::make_shared<sig::ConnectParams>();
  std::shared_ptr<RTCEngine> engine;

  // The reconnection-related events from the `from`-th call on.
  std::vector<std::string> ReconnectOps(size_t from = 0) const {
    std::vector<std::string> out;
    auto calls = handler->Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (std::find(kReconnectOps.begin(), kReconnectOps.end(), calls[i].op) != kReconnectOps.end()) {
        out.push_back(calls[i].op);
      }
    }
    return out;
  }
  std::string LastArg(const std::string& op) const {
    std::string arg;
    for (auto& c : handler->Calls()) {
      if (c.op == op) arg = c.arg;
    }
    return arg;
  }
  size_t Logged(const std::string& msg) const { return logs->Find(msg).size(); }
};

class EngineDevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options opts;
    opts.Port = 0;
    opts.APIKey = kKey;
    opts.APISecret = kSecret;
    opts.Control = true;
    opts.DataPacketLog = 1 << 16;
    opts.Logger = core::Logger(serverLogs_);
    auto s = devserver::Server::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
  }
  void TearDown() override {
    for (auto& c : clients_) {
      if (HasFailure()) std::cerr << c->identity << " log:\n" << c->logs->Dump();
      c->engine->Close();
    }
    // Let the close tasks end before the server goes: the close task ends with the signal
    // transport, after both peer connections.
    for (auto& c : clients_) {
      WaitUntil([&] {
        auto pub = c->engine->Publisher();
        auto sub = c->engine->Subscriber();
        return (!pub || !pub->IsConnected()) && (!sub || !sub->IsConnected()) &&
               c->engine->SendSyncState({});
      }, 10s);
    }
    clients_.clear();
    if (server_) server_->Stop();
    if (HasFailure()) std::cerr << "server log:\n" << serverLogs_->Dump();
  }

  static std::string Token(const std::string& identity) {
    auth::VideoGrant g;
    g.RoomJoin = true;
    g.Room = kRoom;
    auto jwt = auth::AccessToken(kKey, kSecret).SetIdentity(identity).SetVideoGrant(g).SetValidFor(10min).ToJWT();
    return jwt ? *jwt : "";
  }

  // A client whose engine is made but has not joined.
  std::shared_ptr<Client> Make(const std::string& identity, RTCEngineOptions opts = {}) {
    auto c = std::make_shared<Client>();
    c->identity = identity;
    c->params->AutoSubscribe = true;
    c->params->ConnectTimeout = 15s;
    opts.LocalAddresses = {"127.0.0.1"};
    std::weak_ptr<RecordingHandler> wh = c->handler;
    // The room answers with the SID of its latest join.
    c->engine = NewRTCEngine(
        false, c->handler,
        [wh] {
          auto h = wh.lock();
          std::string sid;
          if (h) {
            for (auto& call : h->Calls()) {
              if (call.op == "OnRoomJoined") sid = call.arg;
            }
          }
          return sid;
        },
        std::move(opts));
    c->engine->SetLogger(core::Logger(c->logs));
    clients_.push_back(c);
    return c;
  }

  std::shared_ptr<Client> Join(const std::string& identity, RTCEngineOptions opts = {}) {
    auto c = Make(identity, std::move(opts));
    auto joined = c->engine->JoinContext(core::Background(), server_->URL(), Token(identity), c->params);
    EXPECT_TRUE(joined) << joined.error().Text();
    if (!joined) return nullptr;
    return c;
  }

  // The engine is joined and its signal connection works: a SyncState reaches the server.
  void ExpectSettled(Client& c, const std::string& marker) {
    // The server's ICE restart of the subscriber may still be checking under load.
    EXPECT_TRUE(WaitUntil([&] { return c.engine->IsConnected(); }, 10s));
    pb::SyncState s;
    s.add_track_sids_disabled(marker);
    ASSERT_FALSE(c.engine->SendSyncState(s));
    ASSERT_TRUE(WaitUntil([&] {
      auto got = server_->LastSyncState(c.identity);
      return got && got->track_sids_disabled_size() == 1 && got->track_sids_disabled(0) == marker;
    }, 5s));
    auto all = server_->Participants(kRoom);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](auto& p) { return p.identity() == c.identity; }), 1)
        << "one session of the identity";
  }

  std::shared_ptr<core::MemoryLogSink> serverLogs_ = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<devserver::Server> server_;
  std::vector<std::shared_ptr<Client>> clients_;
};

// After a report the reconnection loop must end: nothing more comes, and the next event is
// handled from the start.
TEST_F(EngineDevServer, EachEventIsReportedOnceAndTheReconnectionEnds) {
  using Action = pb::LeaveRequest;
  struct Case {
    std::string name;
    std::function<void(devserver::Server&, Client&)> trigger;
    std::vector<std::string> want;  // per event
    std::string attemptLog;
  };
  const std::vector<std::string> resumed = {"OnResuming", "OnResumed"};
  const std::vector<std::string> restarted = {"OnRestarting", "OnRoomJoined", "OnRestarted"};
  const Case cases[] = {
      {"server leave RESUME",
       [](auto& s, auto& c) { ASSERT_FALSE(s.SendLeave(c.identity, Action::RESUME, pb::UNKNOWN_REASON)); },
       resumed, "resuming connection..."},
      {"signal connection dropped", [](auto& s, auto& c) { ASSERT_FALSE(s.DropSignal(c.identity)); },
       resumed, "resuming connection..."},
      {"server leave RECONNECT",
       [](auto& s, auto& c) { ASSERT_FALSE(s.SendLeave(c.identity, Action::RECONNECT, pb::UNKNOWN_REASON)); },
       restarted, "restarting connection..."},
      {"simulated candidate switch", [](auto&, auto& c) { c.engine->Simulate(SimulateSwitchCandidateTLS); },
       restarted, "restarting connection..."},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Join("settle-" + std::to_string(id++));
    ASSERT_TRUE(client);
    const size_t base = client->handler->Calls().size();
    std::vector<std::string> want;
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("event " + std::to_string(round));
      std::string sidBefore = server_->Participant(client->identity)->sid();
      auto start = std::chrono::steady_clock::now();
      c.trigger(*server_, *client);
      want.insert(want.end(), c.want.begin(), c.want.end());
      ASSERT_TRUE(client->handler->WaitFor(c.want.back(), round, 30s));
      auto took = std::chrono::steady_clock::now() - start;
      std::cout << "[ figures  ] " << c.name << ": event to " << c.want.back() << " "
                << Millis(took) << " ms\n";
      // A loop that went on would start its next attempt at once, on the same task.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(client->ReconnectOps(base), want);
      EXPECT_EQ(client->Logged(c.attemptLog), static_cast<size_t>(round));
      EXPECT_EQ(client->Logged("resume connection failed") + client->Logged("restart connection failed"), 0u);
      ExpectSettled(*client, c.name + std::to_string(round));
      std::string sidAfter = server_->Participant(client->identity)->sid();
      if (c.want.back() == "OnRestarted") {
        EXPECT_NE(sidAfter, sidBefore) << "a restart joins as a new session";
        EXPECT_EQ(client->LastArg("OnRestarted"), sidAfter);
      } else {
        EXPECT_EQ(sidAfter, sidBefore) << "a resume keeps the session";
      }
    }
  }
}

// An idle connection is not a lost one: past the ICE disconnected timeout with nothing sent
// either way, the engine still counts as connected and a data send goes out at once.
TEST_F(EngineDevServer, AnIdleConnectionStaysConnected) {
  auto client = Join("idle");
  ASSERT_TRUE(client);
  std::this_thread::sleep_for(12s);  // the ICE disconnected timeout is 10 s
  EXPECT_TRUE(client->engine->Publisher()->IsConnected());
  EXPECT_TRUE(client->engine->Subscriber()->IsConnected());
  EXPECT_TRUE(client->engine->IsConnected());
  pb::DataPacket p;
  p.mutable_user()->set_payload("after a quiet spell");
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(client->engine->publishDataPacket(p, pb::DataPacket::RELIABLE));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the send waits for no connection";
  EXPECT_TRUE(WaitUntil([&] { return !server_->DataPackets("idle").empty(); }, 5s));
}

// The server asks for a full reconnect while a resume is under way: the engine restarts, and
// never reports the resume.
TEST_F(EngineDevServer, ReconnectDuringAResumeEscalatesToARestart) {
  struct Case {
    std::string name;
    std::function<void(devserver::Server&, Client&)> run;
    size_t failedResumes;
  };
  const Case cases[] = {
      {"answered to failing resumes",
       [](devserver::Server& s, Client& c) {
         s.RefuseNextResume(c.identity, 503);
         s.RefuseNextResume(c.identity, 0);  // a leave asking for a full reconnect
         ASSERT_FALSE(s.DropSignal(c.identity));
       },
       2},
      {"on the old connection while the resume starts",
       [](devserver::Server& s, Client& c) {
         core::Fuse release;
         c.handler->OnCall("OnResuming", [release] { release.Wait(10s); });
         ASSERT_FALSE(s.SendLeave(c.identity, pb::LeaveRequest::RESUME, pb::UNKNOWN_REASON));
         ASSERT_TRUE(c.handler->WaitFor("OnResuming", 1));
         ASSERT_FALSE(s.SendLeave(c.identity, pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
         ASSERT_TRUE(WaitUntil([&] { return c.Logged("received leave request") == 2; }, 10s));
         release.Break();
       },
       0},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Join("escalate-" + std::to_string(id++));
    ASSERT_TRUE(client);
    const size_t base = client->handler->Calls().size();
    c.run(*server_, *client);
    ASSERT_TRUE(client->handler->WaitFor("OnRestarted", 1, 30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client->ReconnectOps(base),
              (std::vector<std::string>{"OnResuming", "OnRestarting", "OnRoomJoined", "OnRestarted"}));
    EXPECT_EQ(client->Logged("resume connection failed"), c.failedResumes);
    EXPECT_EQ(client->Logged("restarting connection..."), 1u);
    ExpectSettled(*client, c.name);
    EXPECT_EQ(client->LastArg("OnRestarted"), server_->Participant(client->identity)->sid());
  }
}

// A restart attempt whose connection wait fails reports nothing; the next attempt is reported
// once, with the session that really connected.
TEST_F(EngineDevServer, ARestartWhoseWaitFailsIsNeverReportedAsJoined) {
  std::shared_ptr<sig::ConnectParams> params;
  RTCEngineOptions opts;
  // Runs on the reconnection task, between the attempts: the second may wait normally.
  opts.ReconnectBackoff = [&params](int) {
    params->ConnectTimeout = 15s;
    return core::Duration(std::chrono::milliseconds(1));
  };
  auto client = Join("restart-fails", opts);
  ASSERT_TRUE(client);
  params = client->params;
  const size_t base = client->handler->Calls().size();
  params->ConnectTimeout = std::chrono::nanoseconds(1);  // the first attempt cannot connect
  client->engine->Simulate(SimulateSwitchCandidateTLS);
  ASSERT_TRUE(client->handler->WaitFor("OnRestarted", 1, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client->ReconnectOps(base), (std::vector<std::string>{"OnRestarting", "OnRoomJoined", "OnRestarted"}));
  auto failed = client->logs->Find("restart connection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].error.starts_with("could not connect after timeout: ICE not connected within 0ms"))
      << failed[0].error;
  ExpectSettled(*client, "after the failed attempt");
  const std::string sid = server_->Participant(client->identity)->sid();
  EXPECT_EQ(client->LastArg("OnRestarted"), sid);
  EXPECT_EQ(client->LastArg("OnRoomJoined"), sid);
  // The failed attempt's session was left and cleaned up by the engine itself.
  auto leaves = server_->Leaves(client->identity);
  ASSERT_EQ(leaves.size(), 2u) << "the leave before each new join of a live session";
  EXPECT_NE(leaves[1].ParticipantSID, sid);
  EXPECT_NE(leaves[0].ParticipantSID, leaves[1].ParticipantSID);
  for (const auto& l : leaves) EXPECT_EQ(l.Leave.reason(), pb::UNKNOWN_REASON);
}

// A loss that comes while the room handles OnResumed is not dropped with the finished loop.
TEST_F(EngineDevServer, ALossDuringTheResumedReportStartsAnotherResume) {
  auto client = Join("late-trigger");
  ASSERT_TRUE(client);
  const size_t base = client->handler->Calls().size();
  core::Fuse release;
  client->handler->OnCall("OnResumed", [release] { release.Wait(10s); });
  ASSERT_FALSE(server_->DropSignal(client->identity));
  ASSERT_TRUE(client->handler->WaitFor("OnResumed", 1));
  client->handler->OnCall("OnResumed", nullptr);
  ASSERT_FALSE(server_->DropSignal(client->identity));
  // The reader has seen the drop once a send finds no connection.
  ASSERT_TRUE(WaitUntil([&] { return bool(client->engine->SendSyncState({})); }, 10s));
  release.Break();
  ASSERT_TRUE(client->handler->WaitFor("OnResumed", 2, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client->ReconnectOps(base),
            (std::vector<std::string>{"OnResuming", "OnResumed", "OnResuming", "OnResumed"}));
  ExpectSettled(*client, "late");
}

// Close ends every wait of the engine at once, however long the wait was set to last.
TEST_F(EngineDevServer, CloseCutsEveryWaitShort) {
  struct Case {
    std::string name;
    RTCEngineOptions opts;
    // Brings the client to the wait and closes it; returns the time from the close to the end.
    std::function<std::chrono::steady_clock::duration(devserver::Server&, Client&)> run;
  };
  RTCEngineOptions longBackoff;
  longBackoff.ReconnectBackoff = [](int) { return core::Duration(std::chrono::seconds(60)); };
  std::vector<Case> cases;
  cases.push_back({"the first join's connection wait", {}, [](devserver::Server& server, Client& c) {
    c.params->ICETransportPolicy = webrtc::ICETransportPolicy::kRelay;  // no TURN: never connects
    c.params->ConnectTimeout = 30s;
    std::optional<core::Result<bool>> res;
    std::thread joiner([&] {
      res = c.engine->JoinContext(core::Background(), server.URL(), Token(c.identity), c.params);
    });
    EXPECT_TRUE(c.handler->WaitFor("OnRoomJoined", 1));
    auto start = std::chrono::steady_clock::now();
    c.engine->Close();
    joiner.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(res && !*res && core::Is(res->error(), ErrEngineClosed))
        << (res && !*res ? res->error().Text() : "joined");
    EXPECT_FALSE(c.engine->Publisher()) << "the join cleaned up after itself";
    return took;
  }});
  cases.push_back({"a data send after the close", {}, [](devserver::Server& server, Client& c) {
    auto joined = c.engine->JoinContext(core::Background(), server.URL(), Token(c.identity), c.params);
    EXPECT_TRUE(joined) << joined.error().Text();
    auto start = std::chrono::steady_clock::now();
    c.engine->Close();
    pb::DataPacket p;
    p.mutable_user()->set_payload("late");
    EXPECT_TRUE(core::Is(c.engine->publishDataPacket(p, pb::DataPacket::RELIABLE), ErrEngineClosed));
    return std::chrono::steady_clock::now() - start;
  }});
  cases.push_back({"the wait between reconnection attempts", longBackoff, [](devserver::Server& server, Client& c) {
    auto joined = c.engine->JoinContext(core::Background(), server.URL(), Token(c.identity), c.params);
    EXPECT_TRUE(joined) << joined.error().Text();
    server.RefuseNextResume(c.identity, 503);
    EXPECT_FALSE(server.DropSignal(c.identity));
    EXPECT_TRUE(WaitUntil([&] { return c.Logged("resume connection failed") == 1; }));
    auto start = std::chrono::steady_clock::now();
    c.engine->Close();
    // The close task closes the transports only once the reconnection has ended.
    EXPECT_TRUE(WaitUntil([&] { return !c.engine->Publisher()->IsConnected(); }, 20s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.Logged("resuming connection..."), 1u) << "no attempt after the close";
    EXPECT_EQ(c.handler->Count("OnDisconnected"), 0) << "whoever closed reports the disconnect";
    return took;
  }});
  int id = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Make("close-" + std::to_string(id++), c.opts);
    auto took = c.run(*server_, *client);
    std::cout << "[ figures  ] close to the end of " << c.name << ": " << Millis(took) << " ms\n";
    EXPECT_LT(took, 5s) << "the wait was set to last 15 s or more";
  }
}

// The leave of a disconnect is read by the server before the connection ends, also when the
// client has not read what the server sent last and the server is still sending.
TEST_F(EngineDevServer, TheLeaveOfADisconnectReachesTheServer) {
  struct Case {
    std::string name;
    bool readerBusy;
    // The signal transport is closed right after the leave, not after the peer connections.
    bool closeAtOnce;
    // A close that resets the connection loses the leave only when the reset overtakes the
    // server's read, so that case runs a few times.
    int rounds;
  };
  const Case cases[] = {{"quiet connection", false, false, 1},
                        {"reader busy, server still sending", true, false, 1},
                        {"reader busy, closed right after the leave", true, true, 6}};
  int id = 0;
  for (const auto& c : cases) for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE(c.name + ", round " + std::to_string(round));
    auto signal = std::make_shared<std::shared_ptr<sig::SignalTransport>>();
    RTCEngineOptions opts;
    opts.SignalTransportFactory = [signal](sig::SignalTransportWebSocketParams p) {
      *signal = sig::NewSignalTransportWebSocket(std::move(p));
      return *signal;
    };
    auto client = Join("leave-" + std::to_string(id++), opts);
    ASSERT_TRUE(client);
    const std::string sid = server_->Participant(client->identity)->sid();
    core::Fuse release;
    if (c.readerBusy) {
      client->handler->OnCall("OnRoomUpdate", [release] { release.Wait(20s); });
      pb::SignalResponse hold;
      hold.mutable_room_update()->mutable_room()->set_name("hold");
      ASSERT_FALSE(server_->SendResponse(client->identity, hold));
      ASSERT_TRUE(client->handler->WaitFor("OnRoomUpdate", 1));
      // More than the socket buffers take: the server's writes stall behind the unread data.
      pb::SignalResponse big;
      big.mutable_room_update()->mutable_room()->set_metadata(std::string(512 << 10, 'm'));
      for (int i = 0; i < 12; ++i) ASSERT_FALSE(server_->SendResponse(client->identity, big));
    }
    ASSERT_FALSE(client->engine->SendLeaveWithReason(pb::CLIENT_INITIATED));
    // Close waits for the reader, which the busy handler holds until the end.
    std::thread closer([&] {
      client->engine->Close();  // first, or the transport's close would be a loss to resume from
      if (c.closeAtOnce) (*signal)->Close();
    });
    bool arrived = WaitUntil([&] { return !server_->Leaves(client->identity).empty(); }, 5s);
    release.Break();
    closer.join();
    ASSERT_TRUE(arrived) << "the server never read the leave";
    auto leaves = server_->Leaves(client->identity);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].ParticipantSID, sid);
    EXPECT_EQ(leaves[0].Leave.reason(), pb::CLIENT_INITIATED);
    EXPECT_EQ(leaves[0].Leave.action(), pb::LeaveRequest::DISCONNECT);
    EXPECT_FALSE(leaves[0].Leave.can_reconnect());
    EXPECT_TRUE(WaitUntil([&] { return !server_->Participant(client->identity); }, 5s))
        << "the server let the participant go";
    // The control interface shows the same.
    sig::HTTPRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/debug/requests?identity=" + client->identity;
    auto res = sig::DoHTTPRequest(req, {.timeout = 5s, .env = [](const char*) -> std::optional<std::string> { return std::nullopt; }});
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_EQ(res->status, 200) << res->body;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_EQ(j["leaves"].size(), 1u) << res->body;
    EXPECT_EQ(j["leaves"][0]["participant_sid"], sid);
    EXPECT_EQ(j["leaves"][0]["leave"]["reason"], "CLIENT_INITIATED");
  }
}

// After our leave the server ends the connection; that is no loss to resume from, however long
// the application takes to close the engine.
TEST_F(EngineDevServer, TheServersCloseAfterOurLeaveIsNoLoss) {
  auto client = Join("leaving");
  ASSERT_TRUE(client);
  const size_t base = client->handler->Calls().size();
  ASSERT_FALSE(client->engine->SendLeaveWithReason(pb::CLIENT_INITIATED));
  ASSERT_TRUE(WaitUntil([&] { return !server_->Participant(client->identity); }, 5s));
  // The reader has seen the server's close once a send finds no connection.
  ASSERT_TRUE(WaitUntil([&] { return bool(client->engine->SendSyncState({})); }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(client->ReconnectOps(base).empty()) << "a resume after our own leave";
  EXPECT_EQ(server_->Leaves(client->identity).size(), 1u);
  client->engine->Close();
}

}  // namespace
}  // namespace ruzodoz
