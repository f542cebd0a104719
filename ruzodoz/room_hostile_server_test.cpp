// What a broken or hostile server can make a room do, against the development server playing it:
// media sections past the limit, floods of messages that each raise a line, and resumed
// connections that never last. Each costs the client little and ends as its bound says.
#include <gtest/gtest.h>

#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
using testing::Eventually;
using testing::RoomServerTest;

// "bob" joins with his lines in `logs` (debug lines too) and his callbacks in `events`.
class RoomHostileServerTest : public RoomServerTest {
 protected:
  std::shared_ptr<Room> Bob(RoomCallback cb, RTCEngineOptions engine = Loopback()) {
    return Connect("bob", &cb, {WithLogger(core::Logger(logs))}, std::move(engine));
  }
  std::shared_ptr<Room> Bob() { return Bob(events.Callback()); }

  std::shared_ptr<core::MemoryLogSink> logs = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  CallbackRecorder& events = NewRecorder();
};

int ReceiveOnly(const std::shared_ptr<webrtc::PeerConnection>& pc, webrtc::RTPCodecType kind) {
  int n = 0;
  for (const auto& t : pc->GetTransceivers()) {
    if (t->Kind() == kind && t->Direction() == webrtc::RTPTransceiverDirection::kRecvOnly) ++n;
  }
  return n;
}

// The server's messages before it have all been handled once the room reports this one.
void Sentinel(devserver::Server& server, CallbackRecorder& events, const std::string& identity,
              const std::string& marker) {
  pb::SignalResponse update;
  update.mutable_room_update()->mutable_room()->set_metadata(marker);
  ASSERT_FALSE(server.SendResponse(identity, update));
  ASSERT_TRUE(events.WaitFor("roomMetadata(" + marker + ")", 20s)) << marker;
}

// A requirement of four billion sections adds the room's limit, logs once what it leaves out,
// and is handled at once; once at the limit a requirement adds nothing and offers nothing.
TEST_F(RoomHostileServerTest, MediaSectionsPastTheLimitAreIgnoredAndLoggedOnce) {
  auto bob = Bob();
  ASSERT_TRUE(bob);
  auto pc = bob->LocalParticipant()->GetPublisherPeerConnection();
  ASSERT_TRUE(pc);
  constexpr int kLimit = 64;
  const int audio0 = ReceiveOnly(pc, webrtc::RTPCodecType::kAudio);
  const int video0 = ReceiveOnly(pc, webrtc::RTPCodecType::kVideo);
  struct Case {
    std::string name;
    uint32_t audios, videos;
    int wantAudio, wantVideo;  // receive-only sections afterwards
    size_t overLimitLines;     // "ignoring media sections over the limit", in all so far
    bool offers;               // a new offer goes to the server
  };
  const Case cases[] = {
      {"two audio sections", 2, 0, audio0 + 2, video0, 0, true},
      {"four billion video sections", 0, 0xFFFFFFFF, audio0 + 2, kLimit, 1, true},
      {"four billion of each", 0xFFFFFFFF, 0xFFFFFFFF, kLimit, kLimit, 3, true},
      {"more of both at the limit", 5, 5, kLimit, kLimit, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t offers = server_->PublisherOffers("bob").size();
    pb::SignalResponse req;
    req.mutable_media_sections_requirement()->set_num_audios(c.audios);
    req.mutable_media_sections_requirement()->set_num_videos(c.videos);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(server_->SendResponse("bob", req));
    Sentinel(*server_, events, "bob", c.name);
    std::cout << "[ figures  ] " << c.name << " handled in "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() << " ms\n";
    EXPECT_EQ(ReceiveOnly(pc, webrtc::RTPCodecType::kAudio), c.wantAudio);
    EXPECT_EQ(ReceiveOnly(pc, webrtc::RTPCodecType::kVideo), c.wantVideo);
    auto over = logs->Find("ignoring media sections over the limit");
    EXPECT_EQ(over.size(), c.overLimitLines);
    if (c.offers) {
      EXPECT_TRUE(Eventually([&] {
        return server_->PublisherOffers("bob").size() > offers &&
               pc->GetSignalingState() == webrtc::SignalingState::kStable;
      })) << "the offer that carries them is answered";
    } else {
      std::this_thread::sleep_for(200ms);  // past the negotiation's 20 ms delay
      EXPECT_EQ(server_->PublisherOffers("bob").size(), offers);
    }
  }
  auto over = logs->Find("ignoring media sections over the limit");
  ASSERT_EQ(over.size(), 5u);
  EXPECT_EQ(over[0].Field("kind"), "video");
  EXPECT_EQ(over[0].Field("asked"), "4294967295");
  EXPECT_EQ(over[0].Field("adding"), std::to_string(kLimit - video0));
  EXPECT_EQ(over[0].Field("limit"), std::to_string(kLimit));
  EXPECT_EQ(over[1].Field("kind"), "audio");
  EXPECT_EQ(over[4].Field("adding"), "0");
  EXPECT_TRUE(logs->Find("could not add transceiver").empty());

  // The limit holds whatever the room is doing: the teardown is not held up by it.
  const auto start = std::chrono::steady_clock::now();
  bob->Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Each message that raises a line is logged whole the first times, then left out: what one
// server makes the room write stays small however long it floods.
TEST_F(RoomHostileServerTest, AFloodOfMessagesThatEachRaiseALineIsLoggedAFewTimes) {
  auto bob = Bob();
  ASSERT_TRUE(bob);
  auto trickle = [](const std::string& init, pb::SignalTarget target) {
    pb::SignalResponse r;
    r.mutable_trickle()->set_candidateinit(init);
    r.mutable_trickle()->set_target(target);
    return r;
  };
  auto description = [](bool offer, const std::string& sdp) {
    pb::SignalResponse r;
    auto* sd = offer ? r.mutable_offer() : r.mutable_answer();
    sd->set_type(offer ? "offer" : "answer");
    sd->set_sdp(sdp);
    return r;
  };
  pb::SignalResponse unpublished, quality, audioCodec, maxSections;
  unpublished.mutable_track_unpublished()->set_track_sid("TR_unknown");
  quality.mutable_subscribed_quality_update()->set_track_sid("TR_unknown");
  audioCodec.mutable_subscribed_audio_codec_update()->set_track_sid("TR_unknown");
  maxSections.mutable_media_sections_requirement()->set_num_videos(0xFFFFFFFF);
  const std::string big(20000, 'x');
  struct Case {
    std::string name;
    pb::SignalResponse message;
    std::vector<std::string> lines;  // each raised by every copy
  };
  const std::vector<Case> cases = {
      {"track unpublished for an unknown track", unpublished, {"could not unpublish track"}},
      {"quality update for an unknown track", quality, {"recieved subscribed quality update for unknown track"}},
      {"audio codec update for an unknown track",
       audioCodec,
       {"recieved subscribed audio codec update for unknown track"}},
      {"trickle that is no JSON", trickle(big, pb::PUBLISHER), {"could not unmarshal ICE candidate"}},
      {"trickle of a candidate that does not parse",
       trickle(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ )" + big + R"(","sdpMid":"0"})", pb::PUBLISHER),
       {"could not add ICE candidate", "remote ICE candidate"}},
      {"offer that is no SDP",
       description(true, big),
       {"could not set remote description", "check remote offer restart ICE failed", "received offer for subscriber"}},
      {"answer that is no SDP", description(false, big), {"could not set remote description"}},
      {"media sections past the limit", maxSections, {"ignoring media sections over the limit"}},
  };
  constexpr int kCopies = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kCopies; ++i) ASSERT_FALSE(server_->SendResponse("bob", c.message));
    Sentinel(*server_, events, "bob", c.name);
    for (const auto& msg : c.lines) {
      SCOPED_TRACE(msg);
      auto got = logs->Find(msg);
      ASSERT_FALSE(got.empty());
      EXPECT_LE(got.size(), static_cast<size_t>(core::LogThrottle::kBurst)) << "within one window";
      EXPECT_EQ(got[0].Field("suppressed"), "") << "the first is whole";
      for (const auto& e : got) {
        size_t bytes = e.msg.size() + e.error.size();
        for (const auto& f : e.fields) bytes += f.key.size() + f.value.size();
        EXPECT_LT(bytes, 2048u) << "a value from the wire is cut";
      }
    }
  }
  EXPECT_EQ(bob->ConnectionState(), ConnectionStateConnected) << "the room took the flood in its stride";
}

// The waits a room's reconnections asked for, short so that a whole schedule runs in a moment.
struct Schedule {
  std::mutex mu;
  std::vector<int> waits;  // the attempt each wait follows
  std::vector<int> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
};

RTCEngineOptions Recorded(const std::shared_ptr<Schedule>& schedule) {
  RTCEngineOptions opts;
  opts.LocalAddresses = {"127.0.0.1"};
  opts.ReconnectBackoff = [schedule](int n) {
    std::lock_guard lock(schedule->mu);
    schedule->waits.push_back(n);
    return core::Duration(10ms);
  };
  return opts;
}

const std::vector<int> kEveryWait = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// A server that takes each resume and ends the connection at the client's first request (the
// resumed offer) gives no resume: each counts as a failed attempt, on the schedule, and the
// tenth ends the room with the disconnect of a reconnection that gave up.
TEST_F(RoomHostileServerTest, AServerThatEndsEveryResumedConnectionAtItsFirstRequestEndsInTheDisconnect) {
  auto schedule = std::make_shared<Schedule>();
  auto bob = Bob(events.Callback(), Recorded(schedule));
  ASSERT_TRUE(bob);
  server_->DropResumedAtFirstRequest("bob");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(server_->DropSignal("bob"));
  ASSERT_TRUE(events.WaitFor("disconnectedWithReason(connection to room failed)", 60s));
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "[ figures  ] ten resumes that never last: " << std::chrono::duration<double, std::milli>(took).count()
            << " ms to the disconnect\n";
  EXPECT_EQ(events.Count("reconnecting"), 1u);
  EXPECT_EQ(events.Count("reconnected"), 0u) << "a resume the server never answered";
  EXPECT_EQ(schedule->Waits(), kEveryWait);
  EXPECT_EQ(serverLog_->Find("participant resumed").size(), 10u);
  EXPECT_EQ(serverLog_->Find("dropping resumed signal connection at its first request (test control)").size(), 10u);
  auto failed = logs->Find("resume connection failed");
  ASSERT_EQ(failed.size(), 10u);
  for (const auto& f : failed) {
    EXPECT_EQ(f.error, "signal connection lost again before the server answered the resumed offer");
  }
  // The room's state follows once the callbacks have run.
  EXPECT_TRUE(Eventually([&] { return bob->ConnectionState() == ConnectionStateDisconnected; }));
  // Nothing goes on once it has given up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(serverLog_->Find("participant resumed").size(), 10u);
}

// A resume the server answers, then ends at once: each reconnection is reported, yet none lasts,
// so each takes up the schedule where the last left it, and the tenth ends the room.
TEST_F(RoomHostileServerTest, ReconnectionsThatDoNotLastTakeUpTheSchedule) {
  auto cb = events.Callback();
  auto* server = server_.get();
  cb.OnReconnected = [this, server] {
    events.Add("reconnected");
    (void)server->DropSignal("bob");
  };
  auto schedule = std::make_shared<Schedule>();
  auto bob = Bob(cb, Recorded(schedule));
  ASSERT_TRUE(bob);
  ASSERT_FALSE(server_->DropSignal("bob"));
  ASSERT_TRUE(events.WaitFor("disconnectedWithReason(connection to room failed)", 60s));
  EXPECT_EQ(events.Count("reconnecting"), 10u);
  EXPECT_EQ(events.Count("reconnected"), 10u);
  EXPECT_EQ(schedule->Waits(), kEveryWait);
  auto again = logs->Find("connection lost again soon after reconnecting");
  ASSERT_EQ(again.size(), 10u);
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].Field("reconnectCount"), std::to_string(i));
  auto resuming = logs->Find("resuming connection...");
  ASSERT_EQ(resuming.size(), 10u);
  EXPECT_EQ(resuming.back().Field("reconnectCount"), "9");
  EXPECT_EQ(serverLog_->Find("participant resumed").size(), 10u);
}

}  // namespace
}  // namespace ruzodoz
