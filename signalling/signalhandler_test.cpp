/*
 * Feeds hand-built SignalResponse messages to the dispatcher and checks three results: the
 * operations that a recording processor received, the lines that a memory sink kept and the error
 * that came back. The fixture supplies one connected set of sink, processor and handler; tests
 * that count log lines per input, or need a processor they can drop, build their own. The later
 * tests call the conversion functions directly, with no dispatcher. They pin down exact JSON text,
 * empty and missing values, list order and the hiding of credentials in log text.
 */
#include "signalling/signalhandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "signalling/test_processor.h"
#include "signalling/webrtc_mapping.h"

namespace ruzodoz::signalling {
namespace {

using testing::RecordingProcessor;

// GoogleTest builds a new fixture for each test, so recorded calls and log lines start out empty.
// The members are initialised in declaration order and handler_ is built from the other two, so it
// has to stay last. The handler holds its processor weakly, and proc_ is what keeps it alive
// during a test.
class Dispatcher : public ::testing::Test {
 protected:
  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<RecordingProcessor> proc_ = std::make_shared<RecordingProcessor>();
  std::shared_ptr<SignalHandler> handler_ =
      NewSignalHandler({core::Logger(sink_), proc_});
};

// Runs one table row per response kind and compares the exact list of operations, so an extra call
// fails as surely as a missing one.
TEST_F(Dispatcher, RoutesEveryKind) {
  using Fill = std::function<void(pb::SignalResponse&)>;
  struct Case {
    std::string name;
    Fill fill;
    std::vector<std::string> ops;
  };
  // Calling mutable_x() is enough to mark a submessage as present, which is why many rows set no
  // fields. The trickle row does need a JSON object, since text that can't be converted never
  // reaches OnTrickle. The room_moved row is the one that expects two operations from a single
  // message.
  const Case cases[] = {
      {"join", [](auto& r) { r.mutable_join()->mutable_participant()->set_sid("PA_1"); },
       {"OnJoinResponse"}},
      {"answer", [](auto& r) { r.mutable_answer()->set_type("answer"); }, {"OnAnswer"}},
      {"offer", [](auto& r) { r.mutable_offer()->set_type("offer"); }, {"OnOffer"}},
      {"trickle", [](auto& r) { r.mutable_trickle()->set_candidateinit(R"({"candidate":"c"})"); },
       {"OnTrickle"}},
      {"update", [](auto& r) { r.mutable_update()->add_participants(); }, {"OnParticipantUpdate"}},
      {"track_published", [](auto& r) { r.mutable_track_published()->set_cid("TR_1"); },
       {"OnLocalTrackPublished"}},
      {"leave", [](auto& r) { r.mutable_leave(); }, {"OnLeave"}},
      {"mute", [](auto& r) { r.mutable_mute(); }, {"OnTrackRemoteMuted"}},
      {"speakers_changed", [](auto& r) { r.mutable_speakers_changed(); }, {"OnSpeakersChanged"}},
      {"room_update", [](auto& r) { r.mutable_room_update(); }, {"OnRoomUpdate"}},
      {"connection_quality", [](auto& r) { r.mutable_connection_quality(); },
       {"OnConnectionQuality"}},
      {"subscribed_quality_update", [](auto& r) { r.mutable_subscribed_quality_update(); },
       {"OnSubscribedQualityUpdate"}},
      {"refresh_token", [](auto& r) { r.set_refresh_token("tok"); }, {"OnTokenRefresh"}},
      {"track_unpublished", [](auto& r) { r.mutable_track_unpublished(); },
       {"OnLocalTrackUnpublished"}},
      {"reconnect", [](auto& r) { r.mutable_reconnect(); }, {"OnReconnectResponse"}},
      {"track_subscribed", [](auto& r) { r.mutable_track_subscribed(); },
       {"OnLocalTrackSubscribed"}},
      {"room_moved", [](auto& r) { r.mutable_room_moved()->set_token("moved"); },
       {"OnTokenRefresh", "OnRoomMoved"}},
      {"media_sections_requirement", [](auto& r) { r.mutable_media_sections_requirement(); },
       {"OnMediaSectionsRequirement"}},
      {"subscribed_audio_codec_update", [](auto& r) { r.mutable_subscribed_audio_codec_update(); },
       {"OnSubscribedAudioCodecUpdate"}},
      // Accepted and dropped.
      {"empty", [](auto&) {}, {}},
      {"stream_state_update", [](auto& r) { r.mutable_stream_state_update(); }, {}},
      {"subscription_permission_update",
       [](auto& r) { r.mutable_subscription_permission_update(); }, {}},
      {"pong", [](auto& r) { r.set_pong(5); }, {}},
      {"pong_resp", [](auto& r) { r.mutable_pong_resp(); }, {}},
      {"subscription_response", [](auto& r) { r.mutable_subscription_response(); }, {}},
      {"request_response", [](auto& r) { r.mutable_request_response(); }, {}},
      {"publish_data_track_response", [](auto& r) { r.mutable_publish_data_track_response(); }, {}},
      {"unpublish_data_track_response", [](auto& r) { r.mutable_unpublish_data_track_response(); },
       {}},
      {"data_track_subscriber_handles", [](auto& r) { r.mutable_data_track_subscriber_handles(); },
       {}},
  };
  for (const auto& c : cases) {
    auto proc = std::make_shared<RecordingProcessor>();
    // Makes join handling fail in the processor, so the join row shows that such a failure neither
    // comes back from HandleMessage nor adds a log line.
    proc->join_error = core::Error::New("configure failed");
    auto sink = std::make_shared<core::MemoryLogSink>();
    auto handler = NewSignalHandler({core::Logger(sink), proc});
    pb::SignalResponse res;
    c.fill(res);
    // Join and reconnect handling failures are not passed on.
    EXPECT_FALSE(handler->HandleMessage(&res)) << c.name;
    EXPECT_EQ(proc->Ops(), c.ops) << c.name;
    // This also covers the dropped kinds: they have to be ignored silently, without a warning.
    EXPECT_TRUE(sink->Entries().empty()) << c.name << ": " << sink->Dump();
  }
}

// One message causes two calls, and their order is part of the contract: the new token has to
// reach the processor before it is told about the move.
TEST_F(Dispatcher, RoomMovedRefreshesTokenFirst) {
  pb::SignalResponse res;
  res.mutable_room_moved()->set_token("new-token");
  res.mutable_room_moved()->mutable_room()->set_name("room2");
  ASSERT_FALSE(handler_->HandleMessage(&res));
  auto calls = proc_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "OnTokenRefresh");
  EXPECT_EQ(calls[0].arg, "new-token");
  EXPECT_EQ(calls[1].op, "OnRoomMoved");
  EXPECT_EQ(calls[1].arg, "room2");
}

// A message of another type and a null pointer are treated alike: each returns
// ErrInvalidMessageType, logs a warning and leaves the processor untouched.
TEST_F(Dispatcher, NotASignalResponse) {
  pb::SignalRequest req;
  core::Error err = handler_->HandleMessage(&req);
  EXPECT_TRUE(core::Is(err, ErrInvalidMessageType));
  auto warn = sink_->Find("unknown message type");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, core::LogLevel::kWarn);
  // The logged type is the full protobuf name, package included, not just the class name.
  EXPECT_EQ(warn[0].Field("messageType"), "ruzodoz.pb.SignalRequest");

  EXPECT_TRUE(core::Is(handler_->HandleMessage(nullptr), ErrInvalidMessageType));
  // The sink is shared by both calls, so the count is cumulative: one line from the request and
  // one from the null pointer.
  EXPECT_EQ(sink_->Find("unknown message type").size(), 2u);
  EXPECT_TRUE(proc_->Ops().empty());
}

// Each input breaks the candidate format in a different way: text that doesn't parse, valid JSON
// that isn't an object, values of the wrong type, and line indexes that are negative, fractional
// or too large. The index has to fit in 16 bits, so 65535 is the highest value and 65536 is the
// first one past it.
TEST_F(Dispatcher, BadTrickleIsLoggedAndReturned) {
  for (std::string bad : {"not json", "[1,2]", R"({"candidate":5})", R"({"sdpMLineIndex":-1})",
                          R"({"sdpMLineIndex":65536})", R"({"sdpMLineIndex":1.5})",
                          R"({"sdpMid":3})", R"({"usernameFragment":{}})"}) {
    // A new handler without a shared throttle gets one of its own, so lines logged for earlier
    // inputs can't use up the allowance and hide this one.
    auto sink = std::make_shared<core::MemoryLogSink>();
    auto handler = NewSignalHandler({core::Logger(sink), proc_});
    pb::SignalResponse res;
    res.mutable_trickle()->set_candidateinit(bad);
    core::Error err = handler->HandleMessage(&res);
    EXPECT_TRUE(err) << bad;
    auto lines = sink->Find("could not unmarshal ICE candidate");
    ASSERT_EQ(lines.size(), 1u) << bad;
    // The line carries the same error text that the caller gets, so the log and the return value
    // can be matched.
    EXPECT_EQ(lines[0].error, err.Text());
  }
  EXPECT_TRUE(proc_->Ops().empty());
}

// What a server can make the dispatcher log at will is throttled, in the throttle it shares with
// the engine: the first lines whole, the rest left out.
TEST_F(Dispatcher, AFloodOfBadTricklesIsLoggedAFewTimes) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto shared = std::make_shared<core::LogThrottle>();
  auto handler = NewSignalHandler({core::Logger(sink), proc_, shared});
  pb::SignalResponse res;
  res.mutable_trickle()->set_candidateinit("not json");
  // Throttling affects only the log. All 100 calls still return the error, including those whose
  // line is left out.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(handler->HandleMessage(&res));
  EXPECT_EQ(sink->Find("could not unmarshal ICE candidate").size(), static_cast<size_t>(core::LogThrottle::kBurst));
  EXPECT_FALSE(shared->Admit("could not unmarshal ICE candidate")) << "the engine's throttle counted them";
}

// An explicit null (sdpMid) and a missing key (sdpMLineIndex, usernameFragment) both become an
// empty optional, and an unknown key such as "extra" is ignored rather than rejected.
TEST_F(Dispatcher, TrickleWithoutOptionalValues) {
  pb::SignalResponse res;
  res.mutable_trickle()->set_candidateinit(
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","extra":true,"sdpMid":null})");
  res.mutable_trickle()->set_target(pb::SUBSCRIBER);
  ASSERT_FALSE(handler_->HandleMessage(&res));
  ASSERT_EQ(proc_->Ops(), std::vector<std::string>{"OnTrickle"});
  EXPECT_EQ(proc_->last_candidate.candidate, "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_FALSE(proc_->last_candidate.sdpMid.has_value());
  EXPECT_FALSE(proc_->last_candidate.sdpMLineIndex.has_value());
  EXPECT_FALSE(proc_->last_candidate.usernameFragment.has_value());
  EXPECT_EQ(proc_->last_target, pb::SUBSCRIBER);
}

// A type text that isn't recognised doesn't stop the message: "ANSWER" becomes kUnknown, and
// OnAnswer still gets the SDP, the id 9 and the track map. The processor therefore has to expect
// kUnknown.
TEST_F(Dispatcher, AnswerTypeIsCaseSensitiveAndCarriesIdAndMap) {
  pb::SignalResponse res;
  res.mutable_answer()->set_type("ANSWER");
  res.mutable_answer()->set_sdp("v=0");
  res.mutable_answer()->set_id(9);
  (*res.mutable_answer()->mutable_mid_to_track_id())["0"] = "TR_a";
  ASSERT_FALSE(handler_->HandleMessage(&res));
  EXPECT_EQ(proc_->last_sd.type, SDPType::kUnknown);
  EXPECT_EQ(proc_->last_sd.sdp, "v=0");
  EXPECT_EQ(proc_->last_id, 9u);
  EXPECT_EQ(proc_->last_map, (MidToTrackID{{"0", "TR_a"}}));
}

TEST_F(Dispatcher, GoneProcessorIsSafe) {
  auto proc = std::make_shared<RecordingProcessor>();
  auto handler = NewSignalHandler({core::Logger(sink_), proc});
  // Drops the last strong reference, so the handler's weak pointer can no longer be locked. The
  // message then counts as handled and no error is returned.
  proc.reset();
  pb::SignalResponse res;
  res.mutable_join();
  EXPECT_FALSE(handler->HandleMessage(&res));
}

// An empty SDP text gives no message whatever the type, even for a rollback. With text present,
// all five types are converted, kUnknown included.
TEST(SessionDescriptionConversion, ToProto) {
  EXPECT_FALSE(ToProtoSessionDescription({SDPType::kRollback, ""}, 1, {}).has_value());
  EXPECT_FALSE(ToProtoSessionDescription({SDPType::kOffer, ""}, 1, {}).has_value());
  auto sd = ToProtoSessionDescription({SDPType::kOffer, "v=0"}, 7, {{"1", "TR_x"}});
  ASSERT_TRUE(sd.has_value());
  EXPECT_EQ(sd->type(), "offer");
  EXPECT_EQ(sd->sdp(), "v=0");
  EXPECT_EQ(sd->id(), 7u);
  EXPECT_EQ(sd->mid_to_track_id().at("1"), "TR_x");
  const std::pair<SDPType, std::string> types[] = {{SDPType::kOffer, "offer"},
                                                   {SDPType::kPranswer, "pranswer"},
                                                   {SDPType::kAnswer, "answer"},
                                                   {SDPType::kRollback, "rollback"},
                                                   {SDPType::kUnknown, "unknown"}};
  for (const auto& [type, text] : types) {
    auto p = ToProtoSessionDescription({type, "v=0"}, 0, {});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->type(), text);
    // And back again, except that "unknown" stays unknown.
    EXPECT_EQ(FromProtoSessionDescription(*p).description.type, type);
  }
}

// The JSON is compared as text, so key order matters as well as content, and absent values have to
// be written as null instead of being left out.
TEST(TrickleConversion, JSONShape) {
  ICECandidateInit full{"candidate:x", "0", 3, "ufrag"};
  auto t = ToProtoTrickle(full, pb::SUBSCRIBER, true);
  EXPECT_EQ(t.candidateinit(),
            R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":3,"usernameFragment":"ufrag"})");
  EXPECT_EQ(t.target(), pb::SUBSCRIBER);
  EXPECT_TRUE(t.final());
  auto back = FromProtoTrickle(t);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);

  ICECandidateInit bare{"candidate:y", std::nullopt, std::nullopt, std::nullopt};
  t = ToProtoTrickle(bare, pb::PUBLISHER, false);
  EXPECT_EQ(t.candidateinit(),
            R"({"candidate":"candidate:y","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})");
  EXPECT_EQ(FromProtoTrickle(t).value(), bare);

  // The byte 0xff can't occur in valid UTF-8, so this candidate has no JSON form. The conversion
  // reports that as an empty candidateinit and lets no exception out.
  ICECandidateInit bad_utf8{std::string("\xff", 1), std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(ToProtoTrickle(bad_utf8, pb::PUBLISHER, false).candidateinit().empty());
}

// The order of servers, and of the URLs within each one, has to survive the conversion. The input
// has no credential type, yet the result is marked kPassword.
TEST(IceServerConversion, KeepsOrderAndCredentials) {
  google::protobuf::RepeatedPtrField<pb::ICEServer> in;
  auto* a = in.Add();
  a->add_urls("turn:a.example:3478");
  a->add_urls("turns:a.example:5349");
  a->set_username("u");
  a->set_credential("secret");
  in.Add()->add_urls("stun:b.example");
  auto out = FromProtoIceServers(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].urls, (std::vector<std::string>{"turn:a.example:3478", "turns:a.example:5349"}));
  EXPECT_EQ(out[0].username, "u");
  EXPECT_EQ(out[0].credential, "secret");
  EXPECT_EQ(out[0].credentialType, ICECredentialType::kPassword);
  EXPECT_EQ(out[1].urls, std::vector<std::string>{"stun:b.example"});
  EXPECT_TRUE(FromProtoIceServers({}).empty());
}

// User names are hidden as well as passwords, while the server URLs stay readable for diagnosis.
// The room_moved message shows that tokens are hidden too.
TEST(RedactedText, HidesCredentialsAndTokens) {
  pb::SignalResponse res;
  auto* s = res.mutable_reconnect()->add_ice_servers();
  s->add_urls("turn:turn.example");
  s->set_username("turn-user-1");
  s->set_credential("turn-secret-1");
  std::string text = RedactedText(res);
  EXPECT_EQ(text.find("turn-secret-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("turn-user-1"), std::string::npos) << text;
  EXPECT_NE(text.find("turn:turn.example"), std::string::npos) << text;

  pb::SignalResponse moved;
  moved.mutable_room_moved()->set_token("jwt-abc");
  EXPECT_EQ(RedactedText(moved).find("jwt-abc"), std::string::npos);
  // The original is untouched.
  EXPECT_EQ(res.reconnect().ice_servers(0).credential(), "turn-secret-1");
}

// Descriptions and candidates are converted both ways and must compare equal afterwards, including
// a candidate whose usernameFragment is unset. ICE servers are checked in one direction only.
TEST(WebRTCMapping, RoundTrips) {
  SessionDescription sd{SDPType::kPranswer, "v=0"};
  webrtc::SessionDescription w = ToWebRTC(sd);
  EXPECT_EQ(w.Type, webrtc::SDPType::kPranswer);
  EXPECT_EQ(w.SDP, "v=0");
  EXPECT_EQ(FromWebRTC(w), sd);
  ICECandidateInit c{"candidate:1", "0", 2, std::nullopt};
  EXPECT_EQ(FromWebRTC(ToWebRTC(c)), c);
  EXPECT_EQ(ToWebRTC(ICEServer{{"turn:x"}, "u", "p"}).URLs, std::vector<std::string>{"turn:x"});
}

}  // namespace
}  // namespace ruzodoz::signalling
