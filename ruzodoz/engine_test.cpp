#include "ruzodoz/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/task.h"
#include "ruzodoz/engine_testutil.h"
#include "ruzodoz/local_addresses.h"
#include "signalling/webrtc_mapping.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
namespace sig = ruzodoz::signalling;

using testing::WaitUntil;

// A signal transport that records every request and lets the test play the server. It keeps
// the real transport's states: requests go out only while connected; Join and Reconnect replace
// the connection (the old reader's end is reported as the real one reports it); the reader's end,
// whatever causes it, is reported through OnTransportClose before Close returns.
class FakeTransport : public sig::SignalTransport,
                      public std::enable_shared_from_this<FakeTransport> {
 public:
  explicit FakeTransport(sig::SignalTransportWebSocketParams p) : params(std::move(p)) {}

  // closes counts calls, also on a transport that has no connection, so a test can tell a Close by
  // the engine from a connection that merely ended. If a reader was running, OnTransportClose has
  // been called by the time this returns.
  void Close() override {
    ++closes;
    endConnection();
  }
  bool IsStarted() const override {
    std::lock_guard lock(mu);
    return started;
  }
  core::Error Join(const core::Context&, std::string_view, std::string_view token,
                   sig::ConnectParams, const std::vector<pb::AddTrackRequest>&,
                   const sig::SessionDescription& offer) override {
    {
      // The attempt is recorded before joinError is looked at, so a refused join still shows in
      // joins and lastToken.
      std::lock_guard lock(mu);
      ++joins;
      lastToken = std::string(token);
      joinOffer = offer;
    }
    // A refused join returns before the old connection is touched, so what was connected stays
    // connected.
    if (joinError) return joinError;
    endConnection();  // the previous connection goes once the new one is up
    {
      // Set after endConnection, which clears the flag. mu is released in between because
      // endConnection takes it too, and std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mu);
      connected = true;
    }
    pb::SignalResponse r;
    *r.mutable_join() = joinResponse;
    // The join response is handled inside Join, on the caller's thread and before Start, so the
    // engine has the response when Join returns, and an error from handling it becomes the error
    // of the join. mu is free here, since the engine may send a request while it handles the
    // message.
    return params.SignalHandler->HandleMessage(&r);
  }
  core::Error Reconnect(std::string_view, std::string_view, sig::ConnectParams,
                        std::string_view participantSID) override {
    {
      // Same order as in Join: record the attempt, fail if told to, then replace the old
      // connection. lastResumeSID therefore holds the SID of the latest attempt, refused or not.
      std::lock_guard lock(mu);
      ++reconnects;
      lastResumeSID = std::string(participantSID);
    }
    if (reconnectError) return reconnectError;
    endConnection();
    {
      std::lock_guard lock(mu);
      connected = true;
    }
    pb::SignalResponse r;
    // Creates an empty reconnect response; touching the field is what selects it in the message.
    r.mutable_reconnect();
    return params.SignalHandler->HandleMessage(&r);
  }
  core::Error SendMessage(const google::protobuf::Message& message) override {
    auto req = dynamic_cast<const pb::SignalRequest*>(&message);
    if (!req) return sig::ErrInvalidMessageType;
    // Comes before the connected check, so a set sendError wins even on a live connection. A
    // request that fails at this or any other check is not added to sent.
    if (sendError) return sendError;
    std::function<void(const pb::SignalRequest&)> hook;
    {
      std::lock_guard lock(mu);
      if (!connected) return core::Error::New("signal transport is not connected");
      sent.push_back(*req);
      // Copied under mu and called after its release: the hook is free to use the transport again,
      // and a test that clears onSend under the lock does not pull it away from a call in
      // progress.
      hook = onSend;
    }
    cv.notify_all();
    if (hook) hook(*req);
    return {};
  }
  void SetLogger(core::Logger) override {}
  void Start() override {
    std::function<void()> first;
    {
      std::lock_guard lock(mu);
      // A second Start on a running reader does nothing; in particular it does not run readFirst
      // again.
      if (started) return;
      started = true;
      if (connected) {
        // Taken out as it is read, so it serves one start. After a reconnection the next Start
        // finds it empty and returns at once.
        first = std::exchange(readFirst, nullptr);
      } else {
        // A reader without a connection ends at once, on its own task.
        core::Go([self = shared_from_this()] { self->endConnection(); });
        return;
      }
    }
    if (!first) return;
    // The reader at its quickest: what it reads first is handled, on its task, before the
    // caller of Start goes on.
    std::promise<void> handled;
    core::Go([&] {
      first();
      handled.set_value();
    });
    handled.get_future().wait();
  }

  // The server ends the connection: the reader ends and reports it.
  void Drop() { endConnection(); }
  // As after a dial, without a join.
  void Connect() {
    std::lock_guard lock(mu);
    connected = true;
  }
  // Plays the reader on the calling thread: the engine's handler has returned when Dispatch
  // returns, which is why many tests check the result on the very next line.
  void Dispatch(const pb::SignalResponse& r) { (void)params.SignalHandler->HandleMessage(&r); }

  std::vector<pb::SignalRequest> Sent() const {
    std::lock_guard lock(mu);
    // Returns a copy, so the caller can walk it while the engine goes on sending.
    return sent;
  }
  std::vector<pb::SignalRequest> SentOf(pb::SignalRequest::MessageCase c) const {
    std::vector<pb::SignalRequest> out;
    for (auto& r : Sent()) {
      if (r.message_case() == c) out.push_back(r);
    }
    return out;
  }

  sig::SignalTransportWebSocketParams params;
  pb::JoinResponse joinResponse;
  // An empty error means success. The three errors are read without mu, so a test sets them before
  // it triggers the call that should fail.
  core::Error joinError;
  core::Error reconnectError;
  core::Error sendError;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<pb::SignalRequest> sent;
  std::function<void(const pb::SignalRequest&)> onSend;
  std::function<void()> readFirst;  // what the reader handles as soon as it starts
  sig::SessionDescription joinOffer;
  bool started = false;
  bool connected = false;
  // closes counts calls to Close, while transportCloses counts ends of a started reader. Start,
  // Drop, Close gives one of each, because the Close finds the reader already ended.
  std::atomic<int> joins{0}, closes{0}, reconnects{0}, transportCloses{0};
  std::string lastToken, lastResumeSID;

 private:
  // The common end for Close, Drop, a replaced connection, and a reader started without one. Both
  // flags are cleared under the lock and the old value of started decides on the report, so of two
  // racing calls one at most reports the loss.
  void endConnection() {
    bool wasStarted;
    {
      std::lock_guard lock(mu);
      wasStarted = started;
      started = false;
      connected = false;
    }
    if (!wasStarted) return;
    ++transportCloses;
    // Called without mu, as the engine may come back into the transport from here. The handler is
    // held weakly: once the engine is gone there is nobody to tell.
    if (auto h = params.SignalTransportHandler.lock()) h->OnTransportClose();
  }
};

using FakeHandler = testing::RecordingHandler;

// Fixture for the tests on a fresh engine. handler records the events that reach the room, logs
// keeps the log lines, and transports lists the fake transports in the order the engine asked for
// them.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    if (engine) engine->Close();
  }

  // SetUp calls this with defaults; a test that needs other options calls it again and gets a new
  // handler and engine. transports is not cleared, which does no harm to T() because the new
  // engine's transport is appended last.
  void Make(RTCEngineOptions opts = {}) {
    handler = std::make_shared<FakeHandler>();
    // The engine asks this factory for its transport while it is being built and again when
    // signalling is reconfigured, so one engine can own several entries of transports over its
    // life.
    opts.SignalTransportFactory = [this](sig::SignalTransportWebSocketParams p) {
      auto t = std::make_shared<FakeTransport>(std::move(p));
      transports.push_back(t);
      return t;
    };
    // Keeps ICE on loopback unless the test asks for other addresses.
    if (opts.LocalAddresses.empty()) opts.LocalAddresses = {"127.0.0.1"};
    // The function supplies the participant SID for a resume;
    // DroppedSignalResumesOnceWithAnICERestartOffer finds this "PA_local" in the transport.
    engine = NewRTCEngine(false, handler, [] { return std::string("PA_local"); }, std::move(opts));
    engine->SetLogger(core::Logger(logs));
  }
  // Refers to the latest transport. After configureSignalling built a new one, the same expression
  // means a different object, so take the old one from transports by index.
  FakeTransport& T() { return *transports.back(); }

  std::shared_ptr<core::MemoryLogSink> logs = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<FakeHandler> handler;
  std::vector<std::shared_ptr<FakeTransport>> transports;
  std::shared_ptr<RTCEngine> engine;
};

TEST_F(EngineTest, ConfigureSignallingClosesTheOldTransportAndBuildsANewOne) {
  ASSERT_EQ(transports.size(), 1u);
  // A core::Error is true when it holds an error, so EXPECT_FALSE on a call like this one reads as
  // "it succeeded".
  EXPECT_FALSE(engine->configureSignalling(false));
  ASSERT_EQ(transports.size(), 2u);
  EXPECT_EQ(transports[0]->closes, 1);
  EXPECT_EQ(T().params.Version, "2.16.6");
  EXPECT_EQ(T().params.Protocol, 17);
  // The argument of configureSignalling decides whether the publisher's offer travels with the
  // join; false and true are both tried, each on a transport of its own.
  EXPECT_FALSE(T().params.Signalling->PublishInJoin());
  EXPECT_FALSE(engine->configureSignalling(true));
  EXPECT_TRUE(T().params.Signalling->PublishInJoin());
}

// The transport a join began on may be live: a later change of signalling must not close it.
TEST_F(EngineTest, ConfigureSignallingOnceAJoinBeganKeepsTheTransport) {
  // Even a refused join counts as begun: the engine cannot go back to swapping its transport
  // afterwards.
  T().joinError = core::Error::New("refused");
  EXPECT_FALSE(engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "token", nullptr));
  EXPECT_EQ(T().joins, 1);
  // Taken after the failed join, whose cleanup may close the transport itself. The check below is
  // that configureSignalling adds no further close.
  const int closes = T().closes;
  EXPECT_TRUE(core::Is(engine->configureSignalling(true), ErrAlreadyJoined));
  EXPECT_EQ(transports.size(), 1u);
  EXPECT_EQ(T().closes, closes);
  EXPECT_FALSE(T().params.Signalling->PublishInJoin());
}

TEST_F(EngineTest, RelaysWrapTheirMessageIntoTheMatchingRequest) {
  using C = pb::SignalRequest::MessageCase;
  // Without a connection a relay returns the transport's error and nothing goes out later.
  EXPECT_EQ(engine->SendSyncState({}).Text(), "signal transport is not connected");
  // From here on requests are accepted. The failed send above must have left nothing behind, or
  // the first size check in the loop would see two requests instead of one.
  T().Connect();
  pb::AddTrackRequest add;
  add.set_cid("cid1");
  pb::UpdateParticipantMetadata md;
  md.set_name("n");
  struct Case {
    std::function<core::Error()> call;
    C want;
    std::function<bool(const pb::SignalRequest&)> check;
  };
  std::vector<Case> cases = {
      {[&] { return engine->SendAddTrack(add); }, C::kAddTrack,
       [](auto& r) { return r.add_track().cid() == "cid1"; }},
      {[&] { return engine->SendSubscriptionPermission({}); }, C::kSubscriptionPermission, nullptr},
      {[&] { return engine->SendUpdateTrackSettings({}); }, C::kTrackSetting, nullptr},
      {[&] { return engine->SendUpdateParticipantMetadata(md); }, C::kUpdateMetadata,
       [](auto& r) { return r.update_metadata().name() == "n"; }},
      {[&] { return engine->SendMuteTrack("TR_1", false); }, C::kMute,
       [](auto& r) { return r.mute().sid() == "TR_1" && !r.mute().muted(); }},
      {[&] { return engine->SendMuteTrack("TR_2", true); }, C::kMute,
       [](auto& r) { return r.mute().sid() == "TR_2" && r.mute().muted(); }},
      {[&] { return engine->SendUpdateSubscription({}); }, C::kSubscription, nullptr},
      {[&] { return engine->SendSyncState({}); }, C::kSyncState, nullptr},
      {[&] { return engine->SendLeaveWithReason(pb::CLIENT_INITIATED); }, C::kLeave,
       [](auto& r) {
         // Neither field is set by the engine, so the test pins the defaults the server will read:
         // no reconnection, and DISCONNECT as the action.
         return r.leave().reason() == pb::CLIENT_INITIATED && !r.leave().can_reconnect() &&
                r.leave().action() == pb::LeaveRequest::DISCONNECT;
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_FALSE(cases[i].call()) << i;
    auto sent = T().Sent();
    // Exactly one request per call: after case 0 the list has 1 entry, after case 1 it has 2. A
    // relay that sent twice, or not at all, fails here before its type is compared.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().message_case(), cases[i].want) << i;
    if (cases[i].check) {
      EXPECT_TRUE(cases[i].check(sent.back())) << i;
    }
  }
  // A transport that cannot send hands its error back and nothing is queued.
  T().sendError = core::Error::New("signal transport is not connected");
  // core::Is finds the very error the transport returned, so the relay must hand it on and not
  // replace it by one with a similar text.
  EXPECT_TRUE(core::Is(engine->SendSyncState({}), T().sendError));
  EXPECT_EQ(T().Sent().size(), cases.size());
}

TEST_F(EngineTest, SimulateSendsTheOneScenarioFieldAndNothingForOtherValues) {
  using S = pb::SimulateScenario::ScenarioCase;
  T().Connect();
  // Values that name no scenario end in the default branch of Simulate, which returns before
  // anything is sent.
  for (int none : {1, 7, -1}) engine->Simulate(none);
  EXPECT_TRUE(T().Sent().empty());
  const std::pair<int, S> cases[] = {{SimulateSpeakerUpdate, S::kSpeakerUpdate},
                                     {SimulateMigration, S::kMigration},
                                     {SimulateServerLeave, S::kServerLeave},
                                     {SimulateNodeFailure, S::kNodeFailure},
                                     {SimulateSwitchCandidateTLS, S::kSwitchCandidateProtocol}};
  for (auto [scenario, want] : cases) {
    // The request goes out synchronously, so the last one recorded belongs to this scenario. The
    // order of the table matters to the two checks after the loop: speaker update is first, hence
    // Sent()[0], and the TLS switch is last, hence back().
    engine->Simulate(scenario);
    auto sent = T().Sent();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().message_case(), pb::SignalRequest::kSimulate);
    EXPECT_EQ(sent.back().simulate().scenario_case(), want) << scenario;
  }
  EXPECT_EQ(T().Sent().back().simulate().switch_candidate_protocol(), pb::TLS);
  EXPECT_EQ(T().Sent()[0].simulate().speaker_update(), 5);
  EXPECT_TRUE(T().SentOf(pb::SignalRequest::kLeave).empty()) << "the local leave is never sent";
  // The TLS scenario passes a RECONNECT leave to the engine, yet no join has succeeded, so there
  // is nothing to reconnect and the room hears nothing.
  EXPECT_TRUE(handler->Ops().empty()) << "no reconnection before the first join";
  engine->Simulate(SimulateSignalClose);
  // Simulate closes the transport on another task, so the count has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return T().closes == 1; }, 5s));
  // Gives a wrongly started reconnection time to show itself before the absence of events is
  // checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(handler->Ops().empty());
}

TEST_F(EngineTest, ServerMessagesPassThroughToTheHandlerInOrder) {
  std::vector<std::pair<std::function<void(pb::SignalResponse&)>, std::string>> cases = {
      {[](auto& r) { r.mutable_update()->add_participants()->set_sid("PA_1"); }, "OnParticipantUpdate"},
      {[](auto& r) { r.mutable_track_unpublished()->set_track_sid("TR_u"); }, "OnLocalTrackUnpublished"},
      {[](auto& r) { r.mutable_speakers_changed()->add_speakers(); }, "OnSpeakersChanged"},
      {[](auto& r) { r.mutable_connection_quality()->add_updates(); }, "OnConnectionQuality"},
      {[](auto& r) { r.mutable_room_update()->mutable_room()->set_name("r2"); }, "OnRoomUpdate"},
      {[](auto& r) { r.mutable_mute()->set_sid("TR_m"); }, "OnTrackRemoteMuted"},
      {[](auto& r) { r.mutable_track_subscribed()->set_track_sid("TR_s"); }, "OnLocalTrackSubscribed"},
      {[](auto& r) { r.mutable_subscribed_quality_update()->set_track_sid("TR_q"); }, "OnSubscribedQualityUpdate"},
      {[](auto& r) { r.mutable_subscribed_audio_codec_update()->set_track_sid("TR_a"); },
       "OnSubscribedAudioCodecUpdate"},
      {[](auto& r) { r.mutable_media_sections_requirement(); }, "OnMediaSectionsRequirement"},
  };
  std::vector<std::string> want;
  // Each case fills one response and names the event it must cause; want grows in step, so the
  // final comparison covers order as well as content.
  for (auto& [fill, op] : cases) {
    pb::SignalResponse r;
    fill(r);
    T().Dispatch(r);
    want.push_back(op);
  }
  // Compared without waiting: on an engine that is not joining, an event raised by a dispatched
  // message has reached the handler when Dispatch returns.
  EXPECT_EQ(handler->Ops(), want);
  auto calls = handler->Calls();
  EXPECT_EQ(calls[0].arg, "PA_1");
  // Index 5 is the sixth case, the mute, so a case put in before it moves this number.
  EXPECT_EQ(calls[5].arg, "TR_m");
}

TEST_F(EngineTest, TokenRefreshIsKeptAndRoomMovedCarriesItsToken) {
  pb::SignalResponse r;
  r.set_refresh_token("T2");
  T().Dispatch(r);
  EXPECT_EQ(engine->Token(), "T2");
  pb::SignalResponse moved;
  moved.mutable_room_moved()->set_token("T3");
  moved.mutable_room_moved()->mutable_room()->set_name("elsewhere");
  T().Dispatch(moved);
  EXPECT_EQ(engine->Token(), "T3");
  // The refresh of the token raised no event of its own, and the move raised one, although both
  // changed what Token returns.
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"OnRoomMoved"});
}

TEST_F(EngineTest, TrackPublishedGoesToItsListenerAndNeverBlocksTheReader) {
  // One slot, so that a second response with no receiver in between finds the queue full.
  auto q = std::make_shared<TrackPublishedQueue>(1);
  engine->RegisterTrackPublishedListener("cid-a", q);
  pb::SignalResponse unknown;
  unknown.mutable_track_published()->set_cid("cid-x");
  T().Dispatch(unknown);
  // A response for a cid nobody registered must not land in another listener's queue.
  EXPECT_EQ(q->Len(), 0u);

  pb::SignalResponse r;
  r.mutable_track_published()->set_cid("cid-a");
  r.mutable_track_published()->mutable_track()->set_sid("TR_a");
  T().Dispatch(r);
  auto got = q->ReceiveFor(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->track().sid(), "TR_a");

  // Nobody takes these: the second must be dropped, not wait for the slot.
  auto start = std::chrono::steady_clock::now();
  // The first of these two fills the slot and the second is dropped. Had the engine waited for
  // room, this thread would hang here, since it is also the one that would empty the queue.
  T().Dispatch(r);
  T().Dispatch(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(q->Len(), 1u);

  engine->UnregisterTrackPublishedListener("cid-a");
  (void)q->TryReceive();
  // The queue was emptied just above; otherwise a full slot would refuse the response anyway and
  // the test could not tell that the listener is gone.
  T().Dispatch(r);
  EXPECT_EQ(q->Len(), 0u);
}

TEST_F(EngineTest, AfterCloseOffersAnswersAndTricklesAreIgnored) {
  engine->Close();
  pb::SignalResponse offer;
  offer.mutable_offer()->set_type("offer");
  offer.mutable_offer()->set_sdp("v=0\r\n");
  T().Dispatch(offer);
  pb::SignalResponse answer;
  answer.mutable_answer()->set_type("answer");
  answer.mutable_answer()->set_sdp("v=0\r\n");
  T().Dispatch(answer);
  // Called on the engine directly, past the message parsing that the offer and the answer went
  // through.
  engine->OnTrickle(sig::ICECandidateInit{"candidate:1 1 udp 1 127.0.0.1 9 typ host"}, pb::PUBLISHER);
  EXPECT_TRUE(T().SentOf(pb::SignalRequest::kAnswer).empty());
  EXPECT_EQ(logs->Find("ignoring SDP offer after closed").size(), 1u);
  EXPECT_EQ(logs->Find("ignoring SDP answer after closed").size(), 1u);
  EXPECT_EQ(logs->Find("ignoring trickle after closed").size(), 1u);
  // There was no join, so there are no peer connections either. Without the closed_ test in the
  // handlers, the missing ones would be reported under this message.
  EXPECT_TRUE(logs->Find("could not set remote description").empty());
}

TEST_F(EngineTest, TrickleForAnUnknownTargetIsDroppedQuietly) {
  // 7 is neither PUBLISHER nor SUBSCRIBER. The engine is open, so this reaches the choice of the
  // target and returns there.
  engine->OnTrickle(sig::ICECandidateInit{"candidate:1 1 udp 1 127.0.0.1 9 typ host"},
                    static_cast<pb::SignalTarget>(7));
  EXPECT_TRUE(logs->Find("could not add ICE candidate").empty());
  EXPECT_EQ(logs->Find("remote ICE candidate").size(), 1u);
}

TEST(FilterTURNServers, KeepsOnlyNonTURNURLsCaseInsensitively) {
  std::vector<sig::ICEServer> in = {
      {{"TURN:turn.example:3478", "stun:stun.example:3478"}, "u", "secret"},
      {{"turns:turn.example:5349"}, "u2", "secret2"},
      {{"stun:other:19302"}, "", ""},
  };
  auto out = RTCEngine::filterTURNServers(in);
  // Three servers go in and two come out: the first loses its "TURN:" URL but keeps the STUN one,
  // the second has no URL left and is dropped, the third is unchanged.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].urls, std::vector<std::string>{"stun:stun.example:3478"});
  // The credentials stay with a server that lost some of its URLs.
  EXPECT_EQ(out[0].username, "u");
  EXPECT_EQ(out[0].credential, "secret");
  EXPECT_EQ(out[1].urls, std::vector<std::string>{"stun:other:19302"});
}

TEST_F(EngineTest, RTCConfigurationPolicyAndTURNFilter) {
  google::protobuf::RepeatedPtrField<pb::ICEServer> servers;
  auto* s = servers.Add();
  s->add_urls("turn:t:3478");
  s->add_urls("stun:s:3478");
  s->set_username("user");
  s->set_credential("pw");
  pb::ClientConfiguration relay;
  relay.set_force_relay(pb::ENABLED);
  pb::ClientConfiguration disabled;
  disabled.set_force_relay(pb::DISABLED);

  // No client configuration at all must behave like one that leaves relaying off: policy kAll.
  auto plain = engine->makeRTCConfiguration(servers, nullptr);
  ASSERT_EQ(plain.ICEServers.size(), 1u);
  // Under the default options the TURN URL stays beside the STUN one; filtering is a separate step
  // that nothing here asks for.
  EXPECT_EQ(plain.ICEServers[0].URLs.size(), 2u);
  EXPECT_EQ(plain.ICEServers[0].Credential, "pw");
  EXPECT_EQ(plain.ICETransportPolicy, webrtc::ICETransportPolicy::kAll);
  EXPECT_EQ(engine->makeRTCConfiguration(servers, &relay).ICETransportPolicy,
            webrtc::ICETransportPolicy::kRelay);
  EXPECT_EQ(engine->makeRTCConfiguration(servers, &disabled).ICETransportPolicy,
            webrtc::ICETransportPolicy::kAll);
}

TEST(DefaultLocalAddresses, AServerOnThisMachineIsReachedOverLoopback) {
  struct Case {
    const char* url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:7880", {"127.0.0.1"}},
      {"ws://localhost:7880", {"127.0.0.1"}},
      {"ws://LocalHost:7880", {"127.0.0.1"}},
      {"wss://127.0.0.2", {"127.0.0.1"}},
      {"http://127.0.0.1:7880", {"127.0.0.1"}},
      {"ws://[::1]:7880", {"::1"}},
      {"wss://rooms.example.com", {}},
      {"ws://127.example.com", {}},
      {"ws://192.0.2.2:7880", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(DefaultLocalAddresses(c.url), c.want);
  }
}

TEST(WaitUntilConnected, ImmediateTimeoutAndContext) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  // The condition is tested before the first pause: already true, it ends the wait after one call.
  EXPECT_FALSE(RTCEngine::waitUntilConnected(10s, [&] { return ++calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // at once, not after the 10 s

  calls = 0;
  // Effectively false for the whole second, while calls shows that the condition was polled again
  // and again and not just at the start and the end.
  auto err = RTCEngine::waitUntilConnected(1s, [&] { return ++calls > 1000; });
  EXPECT_TRUE(core::Is(err, ErrConnectionTimeout));
  EXPECT_EQ(err.Text(), "could not connect after timeout");
  EXPECT_GE(calls, 3);

  calls = 0;
  EXPECT_FALSE(RTCEngine::waitUntilConnected(5s, [&] { return ++calls >= 3; }));
  // The third call returns true and must be the last; a wait that tested once more after success
  // would count 4.
  EXPECT_EQ(calls, 3);

  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::Go([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  // The condition never holds and the bound is 10 s, so the cancel after 30 ms is what has to end
  // the wait, with the context's error and not the timeout.
  EXPECT_TRUE(core::Is(RTCEngine::waitUntilConnected(10s, [] { return false; }, ctx), core::ErrCanceled));
}

// An HTTP server on 127.0.0.1 that answers every request with one status and body; status 0
// reads the request and never answers.
class TinyHTTP {
 public:
  // The address is zeroed first, so the port is 0 and the kernel picks a free one; getsockname
  // reads it back for URL(). Listening starts before the thread does, so a client may connect as
  // soon as the constructor has returned.
  TinyHTTP(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // The thread is joined before the descriptors are closed, because it polls fd_ and adds to
  // held_. Connections kept open for status 0 end here, which is what lets their clients see no
  // answer until then.
  ~TinyHTTP() {
    thread_.request_stop();
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // Waits 20 ms at most, so a stop request is noticed soon even when no client comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the HTTP header; it may arrive in several pieces, so
      // they are joined before the search. A client that is silent for 2 s or closes early ends
      // the loop too and still counts as a request.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Counted before the reply is written, so a client that has its answer finds itself in
      // Requests().
      ++requests_;
      if (status_ == 0) {
        held_.push_back(c);
        continue;
      }
      // The length is given and the connection is closed after the body, so the client knows where
      // the reply ends even when the body is empty.
      std::string res = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c, res.data(), res.size());
      ::close(c);
    }
  }
  int status_;
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::vector<int> held_;  // the server's thread only
  std::jthread thread_;
};

TEST_F(EngineTest, FailedJoinIsExplainedByValidate) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {200, "", "could not establish signal connection"},
      {404, "ignored", "not found"},
      {401, "bad token", "unauthorized: bad token"},
      {503, "x", "unavailable: x"},
      {500, "broken", "broken"},
      {500, "", "validation failed: status 500"},
  };
  for (const auto& c : cases) {
    // A new server for each case, on a port of its own, so Requests() starts from 0 and must end
    // at 1.
    TinyHTTP http(c.status, c.body);
    // The join has to fail first: validate is asked only to explain a failure. Its status then
    // picks the text. A 404 ignores the body, 401 and 503 put a word before it, 500 gives the body
    // alone, and an empty body falls back to the status number.
    T().joinError = core::Error::New("dial refused");
    auto res = engine->JoinContext(core::Background(), http.URL(), "tok", nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), c.want) << c.status;
    EXPECT_EQ(http.Requests(), 1);
    // A server that validates fine offers no explanation, so the general error remains.
    if (c.status == 200) {
      EXPECT_TRUE(core::Is(res.error(), ErrCannotConnectSignal));
    }
  }
  EXPECT_TRUE(logs->Find("validation error").size() >= 4);
  EXPECT_EQ(logs->Find("validate succeeded").size(), 1u);
}

// A signal connection that outlasted its own bound is not asked about again: a server that
// does not answer would let validate run out too. A validate request that gets no answer
// ends at its bound, and the error says so.
TEST_F(EngineTest, AJoinEndsWithTheWaitThatRanOut) {
  RTCEngineOptions opts;
  // Short enough for a test, and distinct enough that the error text proves this bound was the one
  // that ran out.
  opts.ValidateTimeout = 300ms;
  // Replaces the engine SetUp made, since the timeout is an option given at construction.
  Make(std::move(opts));
  struct Case {
    const char* name;
    core::Error joinError;
    int validateStatus;  // 0: never answered
    std::string want;
    core::Error is;
    int validates;
    // Lower bound for the whole join; 0 where no validate request may be made.
    core::Duration atLeast;
  };
  const Case cases[] = {
      {"the dial ran out",
       core::Error::Wrapping("websocket handshake: i/o timeout (no answer within 45s)", sig::ErrSignalTimeout), 200,
       "could not establish signal connection: websocket handshake: i/o timeout (no answer within 45s)",
       sig::ErrSignalTimeout, 0, 0ms},
      {"the first message did not come",
       core::Error::Wrapping("read first signal message: i/o timeout (no answer within 15s)", sig::ErrSignalTimeout),
       0, "could not establish signal connection: read first signal message: i/o timeout (no answer within 15s)",
       sig::ErrSignalTimeout, 0, 0ms},
      {"the dial was refused and validate is not answered", core::Error::New("websocket: bad handshake"), 0,
       "could not dial signal connection: validate request: no answer within 300ms", sig::ErrCannotDialSignal, 1,
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHTTP http(c.validateStatus, "");
    T().joinError = c.joinError;
    const auto start = core::SteadyNow();
    auto res = engine->JoinContext(core::Background(), http.URL(), "tok", nullptr);
    const auto took = core::SteadyNow() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), c.want);
    EXPECT_TRUE(core::Is(res.error(), c.is));
    // Zero requests in the first two cases: the signal error already was a timeout. The second
    // server would not answer at all, so a wrong request there would also show in the time and in
    // the text.
    EXPECT_EQ(http.Requests(), c.validates);
    // curl's timer may fire a moment early.
    EXPECT_GE(took, c.atLeast - c.atLeast / 10);
    // For the unanswered validate the accepted range is 270 ms to 5.3 s: a tenth off the 300 ms
    // below, and 5 s of slack above for a slow machine.
    EXPECT_LT(took, c.atLeast + 5s);
  }
}

TEST_F(EngineTest, ValidateWithNoServerIsCannotDialAndCancelledContextNeverDials) {
  T().joinError = core::Error::New("dial refused");
  std::string url;
  {
    // Lives just long enough to learn a port number that was free a moment ago, so the connection
    // to it is refused.
    TinyHTTP http(200, "");
    url = http.URL();
  }  // closed: nothing listens there now
  auto res = engine->JoinContext(core::Background(), url, "tok", nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), sig::ErrCannotDialSignal));
  EXPECT_EQ(logs->Find("error getting validation").size(), 1u);

  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  // The earlier join already counted, so the check is that this number does not grow, not that it
  // is 0.
  int joins = T().joins;
  res = engine->JoinContext(ctx, url, "tok", nullptr);
  ASSERT_FALSE(res);
  // The cancelled context wins over the dial error that is still set in joinError.
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled));
  EXPECT_EQ(T().joins, joins);
}

TEST_F(EngineTest, ConnectTimeoutReplacesTheJoinTimeoutOnlyWhenPositive) {
  T().joinError = core::Error::New("dial refused");
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // With the context cancelled in advance the joins below return without dialling, yet they have
  // taken over the timeout, which is all this test looks at.
  cancel();
  auto zero = std::make_shared<sig::ConnectParams>();
  (void)engine->JoinContext(ctx, "ws://127.0.0.1:1", "t", zero);
  EXPECT_EQ(engine->JoinTimeout(), std::chrono::seconds(15));
  auto five = std::make_shared<sig::ConnectParams>();
  five->ConnectTimeout = std::chrono::seconds(5);
  (void)engine->JoinContext(ctx, "ws://127.0.0.1:1", "t", five);
  EXPECT_EQ(engine->JoinTimeout(), std::chrono::seconds(5));
  (void)engine->JoinContext(ctx, "ws://127.0.0.1:1", "t", zero);
  // A zero ConnectTimeout means "not given": it keeps the 5 s of the join before and does not go
  // back to the initial 15 s.
  EXPECT_EQ(engine->JoinTimeout(), std::chrono::seconds(5));
}

TEST_F(EngineTest, JoinThatNeverConnectsTimesOutAndCleansUp) {
  auto cp = std::make_shared<sig::ConnectParams>();
  // The fake answers the join, but nobody plays the other side of ICE, so this bound is certain to
  // run out.
  cp->ConnectTimeout = 300ms;
  T().joinResponse.mutable_room()->set_name("room1");
  pb::ICEServer* turn = T().joinResponse.add_ice_servers();
  turn->add_urls("turn:127.0.0.1:3478");
  turn->set_username("turnuser");
  turn->set_credential("turnsecret");
  auto res = engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "tok", cp);
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), ErrConnectionTimeout));
  // The error says that it was ICE that never came up, and how far each connection got.
  EXPECT_TRUE(res.error().Text().starts_with(
      "could not connect after timeout: ICE not connected within 300ms (publisher: "))
      << res.error().Text();
  EXPECT_NE(res.error().Text().find(", subscriber: "), std::string::npos) << res.error().Text();
  // The room hears of the join when the join response is handled, before ICE is up, so this event
  // is there even though the join fails in the end.
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"OnRoomJoined"});
  // Giving up is told to the server with one leave; no reason was set by an application, hence
  // UNKNOWN_REASON.
  auto leaves = T().SentOf(pb::SignalRequest::kLeave);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].leave().reason(), pb::UNKNOWN_REASON);
  EXPECT_GE(T().closes, 1);
  // The failed join drops both peer connections, so a later attempt does not find half-open ones.
  EXPECT_FALSE(engine->Publisher());
  EXPECT_FALSE(engine->Subscriber());
  // The ICE servers are logged by URL; their credentials never are.
  ASSERT_EQ(logs->Find("Using ICE servers").size(), 1u);
  EXPECT_NE(logs->Find("Using ICE servers")[0].Field("servers").find("turn:127.0.0.1:3478"), std::string::npos);
  // Looks through the fields of all the entries and not only the ICE line, since a secret could
  // slip out in any message written during the join.
  for (const auto& e : logs->Entries()) {
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find("turnsecret"), std::string::npos) << e.msg;
      EXPECT_EQ(f.value.find("turnuser"), std::string::npos) << e.msg;
    }
  }
  EXPECT_TRUE(handler->Ops().size() == 1) << "an ICE failure before the first join starts nothing";
}

TEST_F(EngineTest, SubscriberPrimaryWithoutFastPublishMakesNoOffer) {
  auto cp = std::make_shared<sig::ConnectParams>();
  cp->ConnectTimeout = 200ms;
  // The subscriber carries the join here, so the publisher has no reason to offer until something
  // is to be published.
  T().joinResponse.set_subscriber_primary(true);
  auto res = engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "tok", cp);
  ASSERT_FALSE(res);
  std::this_thread::sleep_for(100ms);  // past the negotiation delay
  EXPECT_TRUE(T().SentOf(pb::SignalRequest::kOffer).empty());
}

// ---- receive path -----------------------------------------------------------------------

webrtc::DataChannelMessage Binary(const pb::DataPacket& p) {
  // A data channel message carries a flag for text and the bytes. Binary packets are serialized
  // protobuf; Text below is for the JSON form of the same packet.
  std::string s = p.SerializeAsString();
  return {false, std::vector<uint8_t>(s.begin(), s.end())};
}
webrtc::DataChannelMessage Text(const std::string& s) { return {true, std::vector<uint8_t>(s.begin(), s.end())}; }

TEST_F(EngineTest, ReceivedPacketsAreDecodedAndDispatchedByKind) {
  struct Case {
    std::string name;
    // A function and not a value, so that a case can build its packet in place.
    std::function<webrtc::DataChannelMessage()> msg;
    std::string op;   // "" : nothing reaches the room
    std::string arg;
  };
  // The identity can stand in the packet's envelope or in the user message itself. The first two
  // cases fill one of them each and expect the same event with that name.
  auto user = [](std::string envelope, std::string own) {
    pb::DataPacket p;
    p.set_participant_identity(envelope);
    p.mutable_user()->set_participant_identity(own);
    p.mutable_user()->set_payload("hi");
    return p;
  };
  std::vector<Case> cases = {
      {"user under envelope identity", [&] { return Binary(user("A", "")); }, "OnDataPacket", "A"},
      {"user under own identity", [&] { return Binary(user("", "B")); }, "OnDataPacket", "B"},
      {"user as JSON text", [&] {
         std::string json;
         (void)google::protobuf::util::MessageToJsonString(user("J", ""), &json);
         return Text(json);
       }, "OnDataPacket", "J"},
      {"JSON with unknown field", [] { return Text(R"({"participantIdentity":"A","bogus":1})"); }, "", ""},
      {"undecodable", [] { return webrtc::DataChannelMessage{false, {0xff, 0xff, 0xff}}; }, "", ""},
      {"no value", [] { pb::DataPacket p; p.set_participant_identity("A"); return Binary(p); }, "", ""},
      {"speaker ignored", [] { pb::DataPacket p; p.mutable_speaker(); return Binary(p); }, "", ""},
      {"metrics ignored", [] { pb::DataPacket p; p.mutable_metrics(); return Binary(p); }, "", ""},
      {"sip dtmf", [] { pb::DataPacket p; p.set_participant_identity("S"); p.mutable_sip_dtmf()->set_digit("5"); return Binary(p); },
       "OnDataPacket", "S"},
      {"chat", [] { pb::DataPacket p; p.set_participant_identity("C"); p.mutable_chat_message()->set_message("m"); return Binary(p); },
       "OnDataPacket", "C"},
      {"transcription", [] { pb::DataPacket p; p.mutable_transcription()->set_track_id("TR_t"); return Binary(p); },
       "OnTranscription", "TR_t"},
      {"rpc request", [] {
         pb::DataPacket p;
         p.set_participant_identity("caller");
         p.mutable_rpc_request()->set_id("r1");
         p.mutable_rpc_request()->set_response_timeout_ms(10000);
         return Binary(p);
       }, "OnRpcRequest", "caller/r1"},
      {"rpc ack", [] {
         pb::DataPacket p;
         p.set_participant_identity("callee");
         p.mutable_rpc_ack()->set_request_id("r2");
         return Binary(p);
       }, "OnRpcAck", "r2/callee"},
      {"rpc response compressed", [] {
         pb::DataPacket p;
         p.mutable_rpc_response()->set_request_id("r3");
         p.mutable_rpc_response()->set_compressed_payload("zz");
         return Binary(p);
       }, "", ""},
      {"stream header", [] {
         pb::DataPacket p;
         p.set_participant_identity("H");
         p.mutable_stream_header()->set_stream_id("s1");
         return Binary(p);
       }, "OnStreamHeader", "s1/H"},
      {"stream chunk", [] {
         pb::DataPacket p;
         p.set_participant_identity("H");
         p.mutable_stream_chunk()->set_stream_id("s1");
         return Binary(p);
       }, "OnStreamChunk", "s1/H"},
      {"stream trailer", [] { pb::DataPacket p; p.mutable_stream_trailer()->set_stream_id("s1"); return Binary(p); },
       "OnStreamTrailer", "s1/"},
      {"encrypted without cryptor", [] {
         pb::DataPacket p;
         p.mutable_encrypted_packet()->set_iv("123456789012");
         return Binary(p);
       }, "", ""},
  };
  for (const auto& c : cases) {
    // The handler's list grows over the whole table, so a case is judged by the difference: no new
    // call for a dropped packet, exactly one for a delivered one.
    size_t before = handler->Calls().size();
    // Goes in where a data channel would deliver it, so no connection is needed.
    engine->handleDataPacket(c.msg());
    auto calls = handler->Calls();
    if (c.op.empty()) {
      EXPECT_EQ(calls.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    EXPECT_EQ(calls.back().op, c.op) << c.name;
    EXPECT_EQ(calls.back().arg, c.arg) << c.name;
  }
  // Set by the rpc request case: 10000 ms on the wire reach the handler as 10 s.
  EXPECT_EQ(handler->lastTimeout, std::chrono::seconds(10));
  EXPECT_EQ(logs->Find("received encrypted data packet but no data cryptor is configured, dropping packet").size(), 1u);
}

TEST_F(EngineTest, UserPacketAndRpcResponseDetails) {
  pb::DataPacket p;
  p.set_participant_identity("A");
  p.mutable_user()->set_payload("bytes");
  engine->handleDataPacket(Binary(p));
  // The packet reaches the room as a base type; the cast shows which kind the engine made of it.
  auto user = std::dynamic_pointer_cast<UserDataPacket>(handler->lastPacket);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Payload, "bytes");
  EXPECT_EQ(user->Topic, "");

  pb::DataPacket e;
  e.mutable_rpc_response()->set_request_id("r");
  e.mutable_rpc_response()->mutable_error()->set_code(1500);
  e.mutable_rpc_response()->mutable_error()->set_message("boom");
  engine->handleDataPacket(Binary(e));
  ASSERT_TRUE(handler->lastRpcError);
  EXPECT_EQ(*handler->lastRpcError, (RpcError{1500, "boom", std::string()}));
  // An error and a payload exclude each other in the response, and the handler sees exactly one of
  // them, here the error.
  EXPECT_FALSE(handler->lastRpcPayload);

  pb::DataPacket ok;
  ok.mutable_rpc_response()->set_request_id("r");
  ok.mutable_rpc_response()->set_payload("");
  engine->handleDataPacket(Binary(ok));
  EXPECT_FALSE(handler->lastRpcError);
  // An empty payload is still a payload. The optional must hold "" and not be absent, or a
  // successful call with an empty result would look like no result at all.
  EXPECT_EQ(handler->lastRpcPayload, std::optional<std::string>(""));
}

// One 16-byte key made of a single repeated byte, the same for whatever index is asked. Two
// providers with equal fill can read each other's packets; different fills cannot.
class FixedKeys : public KeyProvider {
 public:
  explicit FixedKeys(uint8_t fill) : key_(16, fill) {}
  uint32_t CurrentKeyIndex() override { return 0; }
  core::Result<std::vector<uint8_t>> GetKey(uint32_t) override { return key_; }

 private:
  std::vector<uint8_t> key_;
};

TEST_F(EngineTest, EncryptedPacketsAreDecryptedOrDroppedWithAWarning) {
  auto sender = e2ee::NewDataCryptor(std::make_shared<FixedKeys>(7));
  ASSERT_TRUE(sender);
  pb::DataPacket clear;
  clear.set_participant_identity("E");
  clear.mutable_chat_message()->set_message("secret chat");
  auto enc = (*sender)->Encrypt(clear);
  ASSERT_TRUE(enc) << enc.error().Text();
  // Makes sure the content really moved into the encrypted field; otherwise the steps below would
  // prove nothing about decryption.
  ASSERT_EQ(enc->value_case(), pb::DataPacket::kEncryptedPacket);

  auto wrong = e2ee::NewDataCryptor(std::make_shared<FixedKeys>(9));
  // First the wrong key: the packet must be dropped with one log line and not reach the room as
  // garbage.
  engine->SetDataCryptor(*wrong);
  engine->handleDataPacket(Binary(*enc));
  EXPECT_TRUE(handler->Calls().empty());
  EXPECT_EQ(logs->Find("data decryption failed, dropping packet").size(), 1u);

  // Then the matching key, on the same engine and with the same bytes. This also shows that a
  // cryptor can be exchanged while the engine lives, and that the failure before left nothing
  // behind.
  engine->SetDataCryptor(*e2ee::NewDataCryptor(std::make_shared<FixedKeys>(7)));
  engine->handleDataPacket(Binary(*enc));
  ASSERT_EQ(handler->Ops(), std::vector<std::string>{"OnDataPacket"});
  // The sender's name comes from the clear packet and survives the round trip.
  EXPECT_EQ(handler->Calls()[0].arg, "E");
  auto chat = std::dynamic_pointer_cast<ChatMessagePacket>(handler->lastPacket);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Message.message(), "secret chat");
}

TEST_F(EngineTest, SendBeforeAnyJoinTimesOutAndBufferWaitEnds) {
  auto cp = std::make_shared<sig::ConnectParams>();
  // The join is cancelled at once; it is made only to bring the engine's timeout down to 150 ms,
  // so that the two sends below fail fast.
  cp->ConnectTimeout = 150ms;
  T().joinError = core::Error::New("x");
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  (void)engine->JoinContext(ctx, "ws://127.0.0.1:1", "t", cp);
  pb::DataPacket p;
  p.mutable_user()->set_payload("x");
  auto err = engine->publishDataPacket(p, pb::DataPacket::RELIABLE);
  // Publishing waits for a connected publisher and nothing has joined, so the wait runs out. The
  // rpc ack goes the same way and adds a log line of its own.
  EXPECT_TRUE(core::Is(err, ErrConnectionTimeout));
  EXPECT_EQ(logs->Find("could not ensure publisher connected").size(), 1u);
  EXPECT_TRUE(core::Is(engine->publishRpcAck("B", "r"), ErrConnectionTimeout));
  EXPECT_EQ(logs->Find("could not publish rpc ack").size(), 1u);
  // No channel yet: the wait ends at once instead of polling for ever.
  EXPECT_TRUE(core::Is(engine->waitForBufferStatusLow(pb::DataPacket::RELIABLE), ErrDataChannelNotFound));
  // A missing channel counts as not low, so nobody takes it for room to send.
  EXPECT_FALSE(engine->isBufferStatusLow(pb::DataPacket::RELIABLE));
}


// ---- a real join on loopback --------------------------------------------------------------

// Plays the server's side of both peer connections with real transports on 127.0.0.1.
struct LoopbackServer : std::enable_shared_from_this<LoopbackServer> {
  std::shared_ptr<PCTransport> pub;  // answers the client's publisher
  std::shared_ptr<PCTransport> sub;  // offers to the client's subscriber
  std::shared_ptr<FakeTransport> signal;
  std::mutex mu;
  std::vector<std::pair<std::string, pb::DataPacket>> received;  // label, packet
  // The channels the client opened, kept here for as long as the server lives.
  std::vector<std::shared_ptr<webrtc::DataChannel>> pubChannels;
  std::shared_ptr<webrtc::DataChannel> subReliable, subLossy, subOther;
  // While held, what the client publishes stops at the server's handler.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool held = false;

  // `receiveLimit`: what the server's channels keep for their handler; 0: the default.
  static std::shared_ptr<LoopbackServer> Make(std::shared_ptr<FakeTransport> signal, uint64_t receiveLimit = 0) {
    auto s = std::make_shared<LoopbackServer>();
    s->signal = signal;
    PCTransportParams pp;
    pp.LocalAddresses = {"127.0.0.1"};
    pp.DataChannelReceiveLimit = receiveLimit;
    auto pub = NewPCTransport(pp);
    // pp is used for both transports; the flag is changed between the two calls, so it applies to
    // sub alone, the one that offers.
    pp.IsSender = true;
    auto sub = NewPCTransport(pp);
    EXPECT_TRUE(pub && sub);
    if (!pub || !sub) return nullptr;
    s->pub = *pub;
    s->sub = *sub;
    // The callbacks below are stored in transports that the server owns. Capturing the server
    // strongly would close a circle and neither would ever be freed, so each callback locks the
    // weak pointer and does nothing once the server is gone.
    std::weak_ptr<LoopbackServer> weak = s;
    s->pub->OnRemoteDescriptionSettled([weak]() -> core::Error {
      auto self = weak.lock();
      if (!self) return {};
      auto pc = self->pub->PeerConnection();
      auto answer = pc->CreateAnswer();
      if (!answer) return answer.error();
      // The local description is in place before the answer leaves, so this side is ready for
      // whatever the client does on receiving it.
      if (auto err = pc->SetLocalDescription(*answer)) return err;
      pb::SignalResponse r;
      *r.mutable_answer() = *sig::ToProtoSessionDescription(sig::FromWebRTC(*answer), 0, {});
      self->signal->Dispatch(r);
      return {};
    });
    s->sub->OnOffer([weak](const webrtc::SessionDescription& offer) {
      auto self = weak.lock();
      if (!self) return;
      pb::SignalResponse r;
      *r.mutable_offer() = *sig::ToProtoSessionDescription(sig::FromWebRTC(offer), 0, {});
      // On its own task: the offer callback returns without waiting for the client to apply the
      // offer, and the captured self keeps the server alive until the dispatch is over.
      core::Go([self, r] { self->signal->Dispatch(r); });
    });
    for (auto [t, target] : {std::pair{s->pub, pb::PUBLISHER}, std::pair{s->sub, pb::SUBSCRIBER}}) {
      t->PeerConnection()->OnICECandidate([weak, target](std::optional<webrtc::ICECandidate> c) {
        auto self = weak.lock();
        // A callback without a candidate has nothing to trickle and is skipped.
        if (!self || !c) return;
        pb::SignalResponse r;
        *r.mutable_trickle() = sig::ToProtoTrickle(sig::FromWebRTC(c->ToJSON()), target, false);
        self->signal->Dispatch(r);
      });
    }
    s->pub->PeerConnection()->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> dc) {
      auto self = weak.lock();
      if (!self) return;
      std::weak_ptr<webrtc::DataChannel> wdc = dc;
      dc->OnMessage([weak, label = dc->Label()](const webrtc::DataChannelMessage& m) {
        auto self = weak.lock();
        pb::DataPacket p;
        if (!self || !p.ParseFromArray(m.data.data(), static_cast<int>(m.data.size()))) return;
        {
          std::unique_lock gate(self->gateMu);
          // While held, the channel's message callback stops here, so later messages pile up
          // before it. mu is not taken yet, which keeps Received() usable during the hold.
          self->gateCv.wait(gate, [&] { return !self->held; });
        }
        std::lock_guard lock(self->mu);
        // The channel's label is stored with the packet, so a test can tell reliable from lossy
        // traffic.
        self->received.emplace_back(label, p);
      });
      std::lock_guard lock(self->mu);
      self->pubChannels.push_back(dc);
    });
    webrtc::DataChannelInit lossy;
    lossy.ordered = false;
    s->subReliable = *s->sub->PeerConnection()->CreateDataChannel("_reliable");
    s->subLossy = *s->sub->PeerConnection()->CreateDataChannel("_lossy", lossy);
    // The engine picks up "_reliable" and "_lossy" by label; this third channel is there to show
    // that data under another label is not delivered.
    s->subOther = *s->sub->PeerConnection()->CreateDataChannel("other");
    // What the client sends on the signal connection reaches the server's transports.
    std::lock_guard sendLock(signal->mu);
    signal->onSend = [weak](const pb::SignalRequest& req) {
      auto self = weak.lock();
      if (!self) return;
      // On a task of its own, so the engine's send returns at once as with a real network and does
      // not run the server's negotiation on the engine's stack.
      core::Go([self, req] {
        if (req.has_offer()) {
          (void)self->pub->SetRemoteDescription(sig::ToWebRTC(sig::FromProtoSessionDescription(req.offer()).description));
        } else if (req.has_answer()) {
          (void)self->sub->SetRemoteDescription(sig::ToWebRTC(sig::FromProtoSessionDescription(req.answer()).description));
        } else if (req.has_trickle()) {
          auto init = sig::FromProtoTrickle(req.trickle());
          // A trickle that cannot be parsed is passed over.
          if (!init) return;
          auto& t = req.trickle().target() == pb::PUBLISHER ? self->pub : self->sub;
          (void)t->AddICECandidate(sig::ToWebRTC(*init));
        }
      });
    };
    return s;
  }

  std::vector<std::pair<std::string, pb::DataPacket>> Received() {
    std::lock_guard lock(mu);
    return received;
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(gateMu);
      // Changed under the lock the waiters use, so a handler about to wait cannot miss the change
      // and sleep on.
      held = hold;
    }
    gateCv.notify_all();
  }
  void Close() {
    // The gate is opened first, or a message callback could still be standing at it while its
    // transport is being closed. Then the hook is removed, so late requests from the client no
    // longer start work on the closing transports.
    Hold(false);
    {
      std::lock_guard lock(signal->mu);
      signal->onSend = nullptr;
    }
    pub->Close();
    sub->Close();
  }
};

// With one peer connection the offer goes out with the join, and the server's answer can be the
// first message the reader handles, before the join's own task goes on: the join still connects.
TEST_F(EngineTest, AJoinCarryingItsOfferConnectsThoughTheReaderHandlesTheAnswerAtOnce) {
  // Has to come first: it builds a new transport, and the server below binds to the last one in
  // the list.
  ASSERT_FALSE(engine->configureSignalling(true));
  auto server = LoopbackServer::Make(transports.back());
  ASSERT_TRUE(server);
  T().joinResponse.mutable_room()->set_name("loop");
  T().joinResponse.mutable_participant()->set_sid("PA_me");
  // Start runs this before it returns to the join, which forces the order under test: the answer
  // is handled before the join's own task goes on.
  T().readFirst = [&] {
    sig::SessionDescription offer;
    {
      std::lock_guard lock(T().mu);
      offer = T().joinOffer;
    }
    // The server's transport answers as its remote description settles, through the reader.
    EXPECT_FALSE(server->pub->SetRemoteDescription(sig::ToWebRTC(offer)));
  };
  auto cp = std::make_shared<sig::ConnectParams>();
  cp->ConnectTimeout = 20s;
  auto joined = engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "tok", cp);
  EXPECT_TRUE(logs->Find("could not set remote description").empty());
  // Together with the check above: the publisher already existed when the answer arrived, and took
  // it.
  EXPECT_EQ(logs->Find("successfully set publisher answer").size(), 1u);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_TRUE(engine->IsConnected());
  server->Close();
}

TEST_F(EngineTest, LoopbackJoinThenDataBothWays) {
  auto server = LoopbackServer::Make(transports.back());
  ASSERT_TRUE(server);
  T().joinResponse.mutable_room()->set_name("loop");
  T().joinResponse.mutable_participant()->set_sid("PA_me");
  auto cp = std::make_shared<sig::ConnectParams>();
  cp->ConnectTimeout = 20s;
  auto joined = engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "tok", cp);
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_TRUE(*joined);
  EXPECT_TRUE(engine->IsConnected());
  EXPECT_TRUE(T().IsStarted());
  // A first join reports just this; the events for resumed or restarted connections belong to a
  // reconnection.
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"OnRoomJoined"});
  auto offers = T().SentOf(pb::SignalRequest::kOffer);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].offer().type(), "offer");
  for (const auto& t : T().SentOf(pb::SignalRequest::kTrickle)) {
    EXPECT_FALSE(t.trickle().final());
    EXPECT_TRUE(sig::FromProtoTrickle(t.trickle())) << t.trickle().candidateinit();
  }

  // Reliable packets are numbered from 1; lossy ones carry none and keep their kind field.
  pb::DataPacket p;
  p.mutable_user()->set_payload("one");
  ASSERT_FALSE(engine->publishDataPacket(p, pb::DataPacket::RELIABLE));
  ASSERT_FALSE(engine->publishDataPacket(p, pb::DataPacket::LOSSY));
  // 1500 microseconds is chosen to lie between two whole milliseconds: the request carries 1, as
  // the fraction is cut off.
  ASSERT_FALSE(engine->publishRpcRequest("B", "req-1", "m", "pl", std::chrono::microseconds(1500)));
  ASSERT_TRUE(WaitUntil([&] { return server->Received().size() == 3; }, 10s));
  std::map<std::string, std::vector<pb::DataPacket>> byLabel;
  // Two channels give no order between them, so packets are grouped by label and only the order
  // within a channel is checked.
  for (auto& [label, pk] : server->Received()) byLabel[label].push_back(pk);
  ASSERT_EQ(byLabel["_reliable"].size(), 2u);
  ASSERT_EQ(byLabel["_lossy"].size(), 1u);
  EXPECT_EQ(byLabel["_reliable"][0].sequence(), 1u);
  EXPECT_EQ(byLabel["_reliable"][1].sequence(), 2u);
  EXPECT_EQ(byLabel["_reliable"][1].rpc_request().response_timeout_ms(), 1u);
  EXPECT_EQ(byLabel["_reliable"][1].rpc_request().version(), 1u);
  EXPECT_EQ(byLabel["_reliable"][1].destination_identities(0), "B");
  EXPECT_EQ(byLabel["_lossy"][0].sequence(), 0u);
  // The caller did not set the kind, so its default, RELIABLE, arrives unchanged even over the
  // lossy channel; the argument of publishDataPacket chooses the channel and is not written into
  // the packet.
  EXPECT_EQ(byLabel["_lossy"][0].kind(), pb::DataPacket::RELIABLE);
  EXPECT_FALSE(engine->waitForBufferStatusLow(pb::DataPacket::RELIABLE));

  // A new join response starts the numbering again.
  pb::SignalResponse again;
  *again.mutable_join() = T().joinResponse;
  // Fed in without a new connection, so the channels stay up and the numbering is the thing that
  // changes: 1, 2, then 1 again.
  T().Dispatch(again);
  ASSERT_FALSE(engine->publishDataPacket(p, pb::DataPacket::RELIABLE));
  ASSERT_TRUE(WaitUntil([&] { return server->Received().size() == 4; }, 10s));
  EXPECT_EQ(server->Received().back().second.sequence(), 1u);

  // The server's subscriber offer is answered; its channels deliver, an unknown label does not.
  server->sub->Negotiate();
  // Open on the server's side is not enough for what follows; the next wait makes sure that the
  // engine has taken its own ends as well.
  ASSERT_TRUE(WaitUntil([&] { return server->subReliable->ReadyState() == webrtc::DataChannelState::kOpen &&
                                     server->subOther->ReadyState() == webrtc::DataChannelState::kOpen &&
                                     server->subLossy->ReadyState() == webrtc::DataChannelState::kOpen; }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return engine->GetDataChannelSub(pb::DataPacket::RELIABLE) &&
                                     engine->GetDataChannelSub(pb::DataPacket::LOSSY); }, 5s));
  EXPECT_EQ(T().SentOf(pb::SignalRequest::kAnswer).size(), 1u);
  pb::DataPacket in;
  in.set_participant_identity("remote");
  in.mutable_user()->set_payload("hello");
  std::string bin = in.SerializeAsString();
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(in, &json);
  // Sent on the unknown channel first, so it has had the longest time to arrive when the count is
  // taken.
  ASSERT_FALSE(server->subOther->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bin.data()), bin.size())));
  ASSERT_FALSE(server->subReliable->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bin.data()), bin.size())));
  // The same packet as JSON text over the lossy channel; with the binary one before, that makes
  // the expected two deliveries.
  ASSERT_FALSE(server->subLossy->SendText(json));
  auto count = [&] {
    int n = 0;
    for (auto& c : handler->Calls()) n += c.op == "OnDataPacket";
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return count() == 2; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 2) << "the channel with another label delivers nothing";

  engine->Close();
  // The publisher is still there after Close but must lose its connection. The server stays up
  // until then, so the end is the engine's doing.
  EXPECT_TRUE(WaitUntil([&] { return !engine->Publisher()->IsConnected(); }, 10s));
  server->Close();
}


TEST_F(EngineTest, SubscriberPrimaryJoinThenFirstSendNegotiatesThePublisherOnce) {
  auto server = LoopbackServer::Make(transports.back());
  ASSERT_TRUE(server);
  T().joinResponse.set_subscriber_primary(true);
  auto cp = std::make_shared<sig::ConnectParams>();
  cp->ConnectTimeout = 20s;
  std::optional<core::Result<bool>> joined;
  // The join blocks until the subscriber is connected, and that needs the server's offer below, so
  // it runs on another thread. joined is read after the thread has been joined.
  std::thread joiner([&] { joined = engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "tok", cp); });
  // An offer that came before the subscriber exists would fail with ErrNoPeerConnection and the
  // join would then run into its timeout.
  ASSERT_TRUE(WaitUntil([&] { return engine->Subscriber() != nullptr; }, 10s));
  server->sub->Negotiate();
  joiner.join();
  ASSERT_TRUE(joined && *joined) << (joined ? joined->error().Text() : "");
  EXPECT_TRUE(T().SentOf(pb::SignalRequest::kOffer).empty()) << "no publisher offer at the join";

  pb::DataPacket p;
  p.mutable_user()->set_payload("first");
  // The first send finds the publisher not yet negotiated, makes the offer, and waits for the
  // connection before the packet goes out.
  ASSERT_FALSE(engine->publishDataPacket(p, pb::DataPacket::RELIABLE));
  EXPECT_EQ(T().SentOf(pb::SignalRequest::kOffer).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return server->Received().size() == 1; }, 10s));
  EXPECT_EQ(server->Received()[0].second.user().payload(), "first");
  engine->Close();
  ASSERT_TRUE(WaitUntil([&] { return !engine->Publisher()->IsConnected(); }, 10s));
  server->Close();
}

// A receiver whose handler is stuck holds the sender back: what the sender was told is sent
// stays in its buffer (the buffer wait ends with its timeout, not with a drain), and arrives, in
// order, once the receiver goes on.
TEST_F(EngineTest, ReliablePacketsToAStuckReceiverWaitInTheSenderAndArriveLater) {
  RTCEngineOptions opts;
  // Bounds the wait that is meant to fail below, which would otherwise set the length of the test.
  opts.BufferWaitTimeout = 2s;
  Make(std::move(opts));
  constexpr uint64_t kLimit = 256 * 1024;
  auto server = LoopbackServer::Make(transports.back(), kLimit);
  ASSERT_TRUE(server);
  auto cp = std::make_shared<sig::ConnectParams>();
  cp->ConnectTimeout = 20s;
  auto joined = engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "tok", cp);
  ASSERT_TRUE(joined && *joined) << (joined ? "" : joined.error().Text());

  server->Hold(true);
  // More than the server's channel and both SCTP buffers hold.
  constexpr int kPackets = 50;
  // 50 packets of a little over 60000 bytes are about 3 MB, more than ten times the 256 KiB the
  // server's channel keeps for its handler.
  const std::string payload(60000, 'p');
  for (int i = 0; i < kPackets; ++i) {
    pb::DataPacket p;
    // The number in front makes each payload different, so a lost, repeated or swapped packet
    // shows in the comparison as well as in the sequence.
    p.mutable_user()->set_payload(std::to_string(i) + payload);
    // Publishing succeeds even though the receiver takes nothing; being accepted means queued
    // here, not delivered.
    ASSERT_FALSE(engine->publishDataPacket(p, pb::DataPacket::RELIABLE));
  }
  EXPECT_TRUE(core::Is(engine->waitForBufferStatusLow(pb::DataPacket::RELIABLE), ErrBufferWaitTimeout))
      << "the sender's buffer drained while the receiver took nothing";
  server->Hold(false);
  ASSERT_TRUE(WaitUntil([&] { return server->Received().size() == kPackets; }, 20s)) << server->Received().size();
  auto got = server->Received();
  for (int i = 0; i < kPackets; ++i) {
    // Numbering starts at 1, so packet i carries i + 1: the first has 1, the fiftieth 50.
    EXPECT_EQ(got[i].second.sequence(), static_cast<uint32_t>(i + 1));
    EXPECT_EQ(got[i].second.user().payload(), std::to_string(i) + payload);
  }
  // The same wait that timed out during the hold now succeeds, since the buffer has drained.
  EXPECT_FALSE(engine->waitForBufferStatusLow(pb::DataPacket::RELIABLE));
  engine->Close();
  server->Close();
}

// ---- leave, close and reconnection ---------------------------------------------------------

TEST_F(EngineTest, ServerDisconnectClosesOnceAndOtherActionsAreIgnored) {
  pb::SignalResponse odd;
  // A value outside the known actions: the leave must neither report anything nor close the
  // engine.
  odd.mutable_leave()->set_action(static_cast<pb::LeaveRequest::Action>(5));
  T().Dispatch(odd);
  EXPECT_TRUE(handler->Ops().empty());
  EXPECT_FALSE(engine->IsClosed());

  std::atomic<int> ran{0};
  engine->OnClose([&] { ++ran; });
  // The two functions reveal order and count together. In order and once gives 0, 1, 10. Swapped
  // it would be 0 and then 1, and a second run of the list would end at 110.
  engine->OnClose([&] { ran = ran * 10; });
  pb::SignalResponse leave;
  leave.mutable_leave()->set_action(pb::LeaveRequest::DISCONNECT);
  leave.mutable_leave()->set_reason(pb::DUPLICATE_IDENTITY);
  T().Dispatch(leave);
  EXPECT_TRUE(engine->IsClosed());
  ASSERT_TRUE(WaitUntil([&] { return ran == 10; }, 5s)) << "close list runs once, in order";
  // The transport is closed on another task, so it may still be open when IsClosed already says
  // true.
  EXPECT_TRUE(WaitUntil([&] { return T().closes >= 1; }, 5s));
  // Closing again after the server's leave must not run the list a second time or add another
  // OnDisconnected.
  engine->Close();
  engine->OnClose([&] { ran = -1; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran, 10) << "a function registered after the close never runs";
  EXPECT_EQ(handler->Ops(), std::vector<std::string>{"OnDisconnected"});
  EXPECT_EQ(handler->Calls()[0].arg, std::to_string(pb::DUPLICATE_IDENTITY));
  auto lines = logs->Find("server initiated leave");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Field("reason"), "DUPLICATE_IDENTITY");
  auto received = logs->Find("received leave request");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().Field("action"), "DISCONNECT");
}

TEST_F(EngineTest, CloseDuringTheDialLeavesNoTransportBehind) {
  auto cp = std::make_shared<sig::ConnectParams>();
  cp->ConnectTimeout = 10s;
  // The server's join response arrives after the application closed the engine.
  engine->Close();
  // The engine is already closed when this join starts; it must say so and not leave peer
  // connections that nobody would close.
  auto res = engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "tok", cp);
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), ErrEngineClosed));
  EXPECT_FALSE(engine->Publisher());
  EXPECT_FALSE(engine->Subscriber());
}

// Fixture that starts from a joined engine on loopback. The backoff is cut to 1 ms and records the
// attempt number it was asked for, so a test can check the retry schedule without living through
// it.
class ReconnectTest : public EngineTest {
 protected:
  void SetUp() override {
    RTCEngineOptions opts;
    opts.ReconnectBackoff = [this](int n) {
      // The engine asks for the backoff from its reconnection task, while the test reads the list
      // from its own.
      std::lock_guard lock(mu);
      waits.push_back(n);
      return core::Duration(std::chrono::milliseconds(1));
    };
    opts.ValidateTimeout = 2s;
    Make(std::move(opts));
    // After Make, whose engine created the transport, and before the join, whose requests the
    // server has to see.
    server = LoopbackServer::Make(transports.back());
    ASSERT_TRUE(server);
    auto cp = std::make_shared<sig::ConnectParams>();
    cp->ConnectTimeout = 20s;
    auto joined = engine->JoinContext(core::Background(), "ws://127.0.0.1:1", "tok", cp);
    ASSERT_TRUE(joined) << joined.error().Text();
  }
  void TearDown() override {
    // The engine is closed first, so that the server's going away does not look like a loss and
    // start a reconnection during the teardown.
    EngineTest::TearDown();
    if (server) server->Close();
  }
  std::vector<int> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
  std::mutex mu;
  std::vector<int> waits;
  std::shared_ptr<LoopbackServer> server;
};

TEST_F(ReconnectTest, FailingResumesGiveUpAfterTenAttemptsWithOneDisconnect) {
  // Set before the drop, as the first attempt may follow at once.
  T().reconnectError = core::Error::New("resume refused");
  T().Drop();
  engine->OnTransportClose();  // a second trigger starts no second loop
  ASSERT_TRUE(WaitUntil([&] {
    auto ops = handler->Ops();
    return std::count(ops.begin(), ops.end(), "OnDisconnected") == 1;
  }, 30s));
  // Time for a second disconnect, or an eleventh attempt, to show itself before the counts are
  // taken.
  std::this_thread::sleep_for(100ms);
  auto ops = handler->Ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "OnResuming"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "OnDisconnected"), 1);
  EXPECT_EQ(handler->Calls().back().arg, std::to_string(pb::SIGNAL_CLOSE));
  // Ten attempts have nine pauses between them, so the backoff is asked for 0 to 8; after the last
  // failure the engine gives up at once.
  EXPECT_EQ(Waits(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8})) << "no wait after the tenth";
  // One line per attempt: the first says that the reconnection starts, each failure says why,
  // with its attempt; what the attempt did on the way is at debug level.
  auto failed = logs->Find("resume connection failed");
  ASSERT_EQ(failed.size(), 10u);
  for (size_t n = 0; n < failed.size(); ++n) {
    EXPECT_EQ(failed[n].level, core::LogLevel::kError);
    // The count in the log starts at 0, so the tenth failure carries 9.
    EXPECT_EQ(failed[n].Field("reconnectCount"), std::to_string(n));
    EXPECT_NE(failed[n].error.find("resume refused"), std::string::npos) << failed[n].error;
  }
  auto resuming = logs->Find("resuming connection...");
  ASSERT_EQ(resuming.size(), 10u);
  EXPECT_EQ(resuming[0].level, core::LogLevel::kInfo);
  for (size_t n = 1; n < resuming.size(); ++n) EXPECT_EQ(resuming[n].level, core::LogLevel::kDebug);
  for (const char* msg : {"error getting validation", "validation error", "validate succeeded"}) {
    for (const auto& e : logs->Find(msg)) EXPECT_EQ(e.level, core::LogLevel::kDebug) << msg;
  }
}

TEST_F(ReconnectTest, DroppedSignalResumesOnceWithAnICERestartOffer) {
  auto offers = [&] { return T().SentOf(pb::SignalRequest::kOffer); };
  // The offer of the join has to be there before the drop, so that the one from the resume is
  // surely the second.
  ASSERT_TRUE(WaitUntil([&] { return offers().size() == 1; }, 5s));
  T().Drop();
  ASSERT_TRUE(handler->WaitFor("OnResumed", 1));
  // Leaves room for a second resume, which the exact list of events and the count of 1 would then
  // catch.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler->Ops(), (std::vector<std::string>{"OnRoomJoined", "OnResuming", "OnResumed"}));
  EXPECT_EQ(T().reconnects, 1);
  EXPECT_EQ(T().lastResumeSID, "PA_local");
  EXPECT_TRUE(T().IsStarted());
  ASSERT_EQ(offers().size(), 2u) << "the resume offers at once";
  // Cuts the ICE user fragment out of the offer, from the attribute's name up to the end of its
  // line; an SDP without one gives an empty string. New ICE credentials are what marks a restart,
  // so the two offers must differ here, and the first must not be empty or the comparison would
  // mean little.
  auto ufrag = [](const pb::SignalRequest& r) {
    auto sd = sig::FromProtoSessionDescription(r.offer()).description;
    auto pos = sd.sdp.find("a=ice-ufrag:");
    return pos == std::string::npos ? std::string() : sd.sdp.substr(pos, sd.sdp.find('\r', pos) - pos);
  };
  EXPECT_FALSE(ufrag(offers()[0]).empty());
  EXPECT_NE(ufrag(offers()[0]), ufrag(offers()[1])) << "an ICE restart";
}

// A server that asks for a reconnection closes the signal connection right after its leave; that
// close can come while the reconnection starts. The attempt replaces that connection anyway, so it
// must not count as a second loss.
TEST_F(ReconnectTest, TheServersCloseAfterItsLeaveStartsNoSecondAttempt) {
  struct Case {
    pb::LeaveRequest::Action action;
    std::string reported, attemptLog, done;
  };
  const Case cases[] = {
      {pb::LeaveRequest::RESUME, "OnResuming", "resuming connection...", "OnResumed"},
      {pb::LeaveRequest::RECONNECT, "OnRestarting", "restarting connection...", "OnRestarted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attemptLog);
    // A baseline per case, so the check below asks for exactly one more attempt whatever was
    // logged before.
    const size_t attempts = logs->Find(c.attemptLog).size();
    // The drop happens inside the handler's own event, at the moment the reconnection has been
    // announced but its attempt has not finished. That is the window the server's close falls
    // into.
    handler->OnCall(c.reported, [&] { T().Drop(); });
    pb::SignalResponse leave;
    leave.mutable_leave()->set_action(c.action);
    T().Dispatch(leave);
    ASSERT_TRUE(handler->WaitFor(c.done, 1, 20s));
    // The hook is removed before the case ends, so it cannot fire in the next round.
    handler->OnCall(c.reported, nullptr);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs->Find(c.attemptLog).size(), attempts + 1);
    // The drop must not even be noted as a new loss; the reader of the new connection is running.
    EXPECT_TRUE(logs->Find("connection lost again while reconnecting").empty());
    EXPECT_TRUE(T().IsStarted());
  }
}

TEST_F(ReconnectTest, CloseDuringReconnectionReportsNoSignalClose) {
  T().reconnectError = core::Error::New("resume refused");
  T().Drop();
  // Makes sure the close comes while the reconnection loop is under way and not before it began.
  ASSERT_TRUE(WaitUntil([&] { return !logs->Find("resume connection failed").empty(); }, 10s));
  engine->Close();
  ASSERT_TRUE(WaitUntil([&] { return !engine->Publisher()->IsConnected(); }, 20s));
  auto ops = handler->Ops();
  // The loop has to stop without the disconnect it would report after its last attempt, because
  // the application knows that it closed the engine.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "OnDisconnected"), 0)
      << "whoever closed the engine reports the disconnect";
}

TEST_F(ReconnectTest, FullReconnectReportsRestartingAndNeverRestartedWhenItFails) {
  engine->SetLogger(core::Logger(logs));
  pb::SignalResponse leave;
  leave.mutable_leave()->set_action(pb::LeaveRequest::RECONNECT);
  // A full reconnection joins anew, so joinError makes it fail where reconnectError would have no
  // effect.
  T().joinError = core::Error::New("refused");
  T().Dispatch(leave);
  ASSERT_TRUE(WaitUntil([&] {
    auto ops = handler->Ops();
    return std::count(ops.begin(), ops.end(), "OnDisconnected") == 1;
  }, 60s));
  auto ops = handler->Ops();
  // Announced once for the whole series, although ten attempts fail; the matching OnRestarted is
  // kept for a success and so must be absent.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "OnRestarting"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "OnRestarted"), 0);
  EXPECT_EQ(logs->Find("restart connection failed").size(), 10u);
  auto leaves = T().SentOf(pb::SignalRequest::kLeave);
  ASSERT_GE(leaves.size(), 1u);
  // The first leave recorded comes from dropping the old connection before the new join, not from
  // the application, hence the unset reason.
  EXPECT_EQ(leaves[0].leave().reason(), pb::UNKNOWN_REASON) << "the cleanup's leave";
  EXPECT_FALSE(engine->Publisher()) << "the restart dropped the old transports";
}

}  // namespace
}  // namespace ruzodoz
