// Whole rooms against the development server on loopback.
#include "ruzodoz/room.h"

#include <gtest/gtest.h>

#include "ruzodoz/localtrack.h"
#include "ruzodoz/frame_reader_testutil.h"
#include "ruzodoz/readersampleprovider.h"
#include "ruzodoz/room_devserver_testutil.h"
#include "testing/ivf_maker.h"
#include "webrtc/codec/depacketizers.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
using testing::Eventually;
using testing::FrameReader;
using testing::RoomServerTest;

using RoomTest = RoomServerTest;

// Bob connects first with a recorder, so alice's join, publication, changes and leave all happen
// while he watches. News of her reaches him through the server on other tasks, so the steps wait
// for a recorded line or poll before they read his model of her.
TEST_F(RoomTest, SecondRoomSeesTheFirstConnectPublishChangeAndLeave) {
  CallbackRecorder bobEvents;
  auto bobCb = bobEvents.Callback();
  FrameReader reader;
  // The recorder's own callback is copied out first. The replacement has to call that copy: from
  // the next line on bobCb.OnTrackSubscribed is the replacement itself, and calling it there would
  // recurse.
  auto recordSubscribed = bobCb.OnTrackSubscribed;
  bobCb.OnTrackSubscribed = [&, recordSubscribed](auto track, auto pub, auto rp) {
    reader.Start(track);
    recordSubscribed(track, pub, rp);
  };
  auto bob = Connect("bob", &bobCb);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->ConnectionState(), ConnectionStateConnected);
  EXPECT_FALSE(bob->SID().empty());
  EXPECT_EQ(bob->Name(), "room");

  CallbackRecorder aliceEvents;
  auto aliceCb = aliceEvents.Callback();
  auto alice = Connect("alice", &aliceCb);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(bobEvents.WaitFor("participantConnected(alice)"));
  EXPECT_NE(bobEvents.Find("participantConnected(alice)")->task, std::this_thread::get_id());
  ASSERT_TRUE(bob->GetParticipantByIdentity("alice"));
  EXPECT_EQ(bob->GetParticipantBySID(alice->LocalParticipant()->SID()), bob->GetParticipantByIdentity("alice"));

  testmedia::IVFClip clip;
  auto track = FileTrack(30, &clip);
  ASSERT_TRUE(track);
  TrackPublicationOptions opts{.Name = "cam", .VideoWidth = 320, .VideoHeight = 240};
  // The options go in by pointer and are written to. The result is true on success, while the
  // plain error that UnpublishTrack returns further down is true on failure.
  auto pub = alice->LocalParticipant()->PublishTrack(track, &opts);
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_EQ(opts.Source, pb::CAMERA) << "the default source is filled in the caller's record";
  EXPECT_EQ((*pub)->Source(), pb::CAMERA);
  EXPECT_TRUE(aliceEvents.WaitFor("localPublished(cam)"));

  ASSERT_TRUE(bobEvents.WaitFor("subscribed(alice,cam)", 15s));
  EXPECT_LT(bobEvents.IndexOf("published(alice,cam)"), bobEvents.IndexOf("subscribed(alice,cam)"));
  // The server records every frame; bob, who is subscribed once the first frames are on their
  // way, gets the clip from some frame on, each frame intact and none missing after it.
  ASSERT_TRUE(Eventually([&] {
    auto rec = server_->Recordings();
    return rec.size() == 1 && rec[0].Frames == clip.Frames.size();
  }, 20s));
  EXPECT_EQ(testmedia::ReadIVFFrames(server_->Recordings()[0].Path), clip.Frames);
  ASSERT_TRUE(Eventually([&] {
    auto frames = reader.Frames();
    // The last frame ends the wait rather than a frame count, because bob may have missed the
    // start and his total is not known in advance.
    return !frames.empty() && frames.back().data == clip.Frames.back();
  }, 10s));
  {
    const auto frames = reader.Frames();
    // This bound must hold before first is computed: both sizes are unsigned, so more received
    // frames than clip frames would wrap the subtraction to a huge index.
    ASSERT_LE(frames.size(), clip.Frames.size());
    ASSERT_GE(frames.size(), clip.Frames.size() / 2) << "bob joined the stream late";
    // Aligns bob's frames with the end of the clip. With 30 clip frames and 28 received, first is
    // 2, so frames[0] is compared with clip frame 2 and frames[27] with clip frame 29. A gap in
    // the middle would shift the frames before it and fail the comparison.
    const size_t first = clip.Frames.size() - frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].data, clip.Frames[first + i]) << "frame " << first + i;
    }
  }
  // This handle is kept to the end of the test: the reason alice left is read from it when bob's
  // lookup no longer finds her.
  auto remoteAlice = bob->GetParticipantByIdentity("alice");
  EXPECT_TRUE(remoteAlice->IsCameraEnabled());

  (*pub)->SetMuted(true);
  ASSERT_TRUE(bobEvents.WaitFor("muted(alice,cam)"));
  EXPECT_TRUE(aliceEvents.WaitFor("muted(alice,cam)")) << "the local participant reports its own mute";
  EXPECT_FALSE(remoteAlice->IsCameraEnabled());
  (*pub)->SetMuted(false);
  ASSERT_TRUE(bobEvents.WaitFor("unmuted(alice,cam)"));

  alice->LocalParticipant()->SetName("Alice A");
  ASSERT_TRUE(Eventually([&] { return remoteAlice->Name() == "Alice A"; }));
  alice->LocalParticipant()->SetMetadata("meta");
  ASSERT_TRUE(bobEvents.WaitFor("metadata(alice,->meta)"));
  alice->LocalParticipant()->SetAttributes({{"k", "v"}});
  ASSERT_TRUE(bobEvents.WaitFor("attributes(alice,k=v)"));
  EXPECT_EQ(remoteAlice->Metadata(), "meta") << "an attribute update leaves the metadata";
  EXPECT_EQ(remoteAlice->Name(), "Alice A");
  EXPECT_TRUE(Eventually([&] { return alice->LocalParticipant()->Metadata() == "meta"; }))
      << "our own fields follow the server's description";

  ASSERT_FALSE(alice->LocalParticipant()->UnpublishTrack((*pub)->SID()));
  EXPECT_TRUE(aliceEvents.WaitFor("localUnpublished(cam)"));
  ASSERT_TRUE(bobEvents.WaitFor("unpublished(alice,cam)"));
  EXPECT_LT(bobEvents.IndexOf("unsubscribed(alice,cam)"), bobEvents.IndexOf("unpublished(alice,cam)"));
  // The local handle still gives its SID after the track is unpublished, so the second attempt
  // names a track that did exist and has to fail with this very error.
  EXPECT_TRUE(core::Is(alice->LocalParticipant()->UnpublishTrack((*pub)->SID()), ErrCannotFindTrack));

  alice->Disconnect();
  ASSERT_TRUE(bobEvents.WaitFor("participantDisconnected(alice)"));
  EXPECT_EQ(remoteAlice->DisconnectReason(), pb::CLIENT_INITIATED);
  EXPECT_FALSE(bob->GetParticipantByIdentity("alice"));
  EXPECT_EQ(alice->ConnectionState(), ConnectionStateDisconnected);
  EXPECT_EQ(aliceEvents.Count("disconnected"), 0u) << "a disconnect the application asked for is not reported";
}

// The test has the server send hand-built signal messages to bob and checks what they do to his
// callbacks and to the room's own state. Carol is there as the subject of those messages, so she
// needs no recorder.
TEST_F(RoomTest, ServerEventsReachTheModelAndTheCallbacks) {
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto bob = Connect("bob", &cb);
  auto carol = Connect("carol");
  ASSERT_TRUE(bob && carol);
  ASSERT_TRUE(events.WaitFor("participantConnected(carol)"));
  const auto bobSID = bob->LocalParticipant()->SID();
  const auto carolSID = carol->LocalParticipant()->SID();

  pb::SignalResponse speakers;
  // Appends to the shared speakers message instead of replacing it, so the message has to be
  // cleared before the next one is built; otherwise the earlier entries would be sent again.
  auto add = [&](const std::string& sid, float level, bool active) {
    auto* s = speakers.mutable_speakers_changed()->add_speakers();
    s->set_sid(sid);
    s->set_level(level);
    s->set_active(active);
  };
  add(carolSID, 0.2f, true);
  add(bobSID, 0.9f, true);
  // This SID belongs to nobody in the room. Although it has the highest level it must be left out,
  // and the other two come loudest first: bob at 0.9 before carol at 0.2, the reverse of the order
  // they were added in.
  add("PA_unknown", 1.0f, true);
  ASSERT_FALSE(server_->SendResponse("bob", speakers));
  ASSERT_TRUE(events.WaitFor("activeSpeakers(bob,carol)"));
  EXPECT_TRUE(events.WaitFor("speaking(carol,true)"));
  speakers.Clear();
  // The second message speaks only of bob. Carol is not mentioned and must stay active, so an
  // update changes the speakers it names and leaves the others.
  add(bobSID, 0.0f, false);
  ASSERT_FALSE(server_->SendResponse("bob", speakers));
  ASSERT_TRUE(events.WaitFor("activeSpeakers(carol)"));

  pb::SignalResponse quality;
  auto* q = quality.mutable_connection_quality()->add_updates();
  q->set_participant_sid(carolSID);
  q->set_quality(pb::EXCELLENT);
  ASSERT_FALSE(server_->SendResponse("bob", quality));
  ASSERT_TRUE(events.WaitFor("quality(carol,EXCELLENT)"));

  pb::SignalResponse update;
  update.mutable_room_update()->mutable_room()->set_sid("RM_other");
  update.mutable_room_update()->mutable_room()->set_metadata("room meta");
  update.mutable_room_update()->mutable_room()->set_active_recording(true);
  const auto sid = bob->SID();
  ASSERT_FALSE(server_->SendResponse("bob", update));
  ASSERT_TRUE(events.WaitFor("roomMetadata(room meta)"));
  ASSERT_TRUE(events.WaitFor("recording(true)"));
  EXPECT_EQ(bob->Metadata(), "room meta");
  EXPECT_TRUE(bob->IsRecording());
  EXPECT_EQ(bob->SID(), sid) << "the first room SID is kept";

  // The participant that leaves is no speaker any more.
  carol->Disconnect();
  // Carol was still an active speaker when she left, and the test sends no further speaker
  // message, so it is her departure itself that has to empty the list.
  ASSERT_TRUE(events.WaitFor("participantDisconnected(carol)"));
  EXPECT_TRUE(bob->ActiveSpeakers().empty());
}

TEST_F(RoomTest, MediaSectionsRequirementAddsReceiveOnlyTransceivers) {
  auto bob = Connect("bob");
  ASSERT_TRUE(bob);
  auto pc = bob->LocalParticipant()->GetPublisherPeerConnection();
  ASSERT_TRUE(pc);
  auto count = [&](webrtc::RTPCodecType kind) {
    int n = 0;
    for (const auto& t : pc->GetTransceivers()) {
      if (t->Kind() == kind && t->Direction() == webrtc::RTPTransceiverDirection::kRecvOnly) ++n;
    }
    return n;
  };
  // The connection may already hold receive-only transceivers, so the test compares with counts
  // taken before the request: audio must grow by exactly two and video not at all.
  const int audio = count(webrtc::RTPCodecType::kAudio), video = count(webrtc::RTPCodecType::kVideo);
  pb::SignalResponse req;
  req.mutable_media_sections_requirement()->set_num_audios(2);
  ASSERT_FALSE(server_->SendResponse("bob", req));
  ASSERT_TRUE(Eventually([&] { return count(webrtc::RTPCodecType::kAudio) == audio + 2; }));
  EXPECT_EQ(count(webrtc::RTPCodecType::kVideo), video);
  EXPECT_TRUE(Eventually([&] {
    // Stable signalling alone could also hold before an offer goes out, so the answer must contain
    // an audio section too. The description is tested for null before its SDP is read.
    return pc->GetSignalingState() == webrtc::SignalingState::kStable && pc->CurrentRemoteDescription() &&
           pc->CurrentRemoteDescription()->SDP.find("m=audio") != std::string::npos;
  })) << "the negotiation that carries them is answered";
}

// Nothing of a publication that timed out goes on sending, not even once the server confirms
// it late, and the track can be published again.
TEST_F(RoomTest, HeldPublicationTimesOutAndIsNotKept) {
  auto alice = Connect("alice");
  auto bob = Connect("bob");
  ASSERT_TRUE(alice && bob);
  RoomTestAccess::SetPublishTimeout(*alice, 1s);
  // The hold has to be in place before PublishTrack, or the confirmation could arrive and the call
  // would succeed.
  ASSERT_FALSE(server_->HoldTrackPublished("alice", true));
  auto track = FileTrack(150);  // 10 s, longer than the test
  const auto start = std::chrono::steady_clock::now();
  auto pub = alice->LocalParticipant()->PublishTrack(track);
  ASSERT_FALSE(pub);
  EXPECT_TRUE(core::Is(pub.error(), ErrTrackPublishTimeout)) << pub.error().Text();
  EXPECT_EQ(pub.error().Text(), "timed out publishing track");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(alice->LocalParticipant()->TrackPublications().empty());
  // An empty publication list is not enough: a sender left on the peer connection could go on
  // sending the track.
  for (const auto& sender : alice->LocalParticipant()->GetPublisherPeerConnection()->GetSenders()) {
    EXPECT_NE(sender->Track(), track) << "the failed publication's sender is still on the connection";
  }

  // The server took the track at the request and may have had media before the timeout; that
  // media ends (its recording closes) and none arrives or is forwarded to bob afterwards.
  auto recorded = [&] {
    uint64_t frames = 0;
    for (const auto& r : server_->Recordings()) frames += r.Identity == "alice" ? r.Frames : 0;
    return frames;
  };
  // Silence means that no listed track of alice's has packets or forwarded packets and that none
  // of her recordings is unfinished. With nothing listed for her it is true as well, which covers
  // a server that got no media before the timeout.
  auto silent = [&] {
    for (const auto& t : server_->Tracks()) {
      if (t.Identity == "alice" && (t.Packets > 0 || t.ForwardedPackets > 0)) return false;
    }
    for (const auto& r : server_->Recordings()) {
      if (r.Identity == "alice" && !r.Finished) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(silent, 10s)) << "the track's media still reaches the server";
  // The frame total is taken only after silence is reached, so growth after the hold is lifted
  // points to the late confirmation.
  const auto frames = recorded();
  ASSERT_FALSE(server_->HoldTrackPublished("alice", false));
  // Silence already holds here, so polling for it would prove nothing; a fixed pause gives the
  // late confirmation time to have an effect.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(silent()) << "the late confirmation started the media";
  EXPECT_EQ(recorded(), frames);
  EXPECT_TRUE(alice->LocalParticipant()->TrackPublications().empty());

  auto again = alice->LocalParticipant()->PublishTrack(track);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& t : server_->Tracks()) {
      // Matched by the SID of the new publication, not by identity, so an entry left from the
      // failed attempt cannot satisfy the check.
      if (t.TrackSID == (*again)->SID() && t.Packets > 0) return true;
    }
    return false;
  })) << "the track published again sends nothing";
}

TEST_F(RoomTest, ServerLeaveDisconnectsWithItsReason) {
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto alice = Connect("alice", &cb);
  ASSERT_TRUE(alice);
  ASSERT_FALSE(server_->SendLeave("alice", pb::LeaveRequest::DISCONNECT, pb::DUPLICATE_IDENTITY));
  ASSERT_TRUE(events.WaitFor("disconnectedWithReason(duplicate identity)"));
  EXPECT_LT(events.IndexOf("disconnected"), events.IndexOf("disconnectedWithReason(duplicate identity)"));
  // The state is polled, so the test does not depend on it being set before the callbacks run.
  EXPECT_TRUE(Eventually([&] { return alice->ConnectionState() == ConnectionStateDisconnected; }));
  EXPECT_EQ(alice->DisconnectReason(), pb::DUPLICATE_IDENTITY);
  EXPECT_FALSE(alice->SID().empty());
}

// The media SSRCs of the picture-loss indications that the connections of a room sent, seen by
// an interceptor on each connection; what they record may outlive the test's rooms.
class SentPLIs {
 public:
  // The lambda holds the State through its own shared_ptr and not the SentPLIs object, so a
  // connection that outlives the local variable still has a place to write.
  std::shared_ptr<webrtc::interceptor::Factory> Factory() const {
    return webrtc::interceptor::FactoryFunc(
        [s = s_](const std::string&) -> core::Result<std::shared_ptr<webrtc::interceptor::Interceptor>> {
          s->connections++;
          return std::shared_ptr<webrtc::interceptor::Interceptor>(std::make_shared<Recorder>(s));
        });
  }
  size_t Count(uint32_t ssrc) const {
    std::lock_guard lock(s_->mu);
    return std::count(s_->sent.begin(), s_->sent.end(), ssrc);
  }
  int Connections() const { return s_->connections; }

 private:
  struct State {
    std::atomic<int> connections{0};
    std::mutex mu;
    std::vector<uint32_t> sent;
  };
  class Recorder final : public webrtc::interceptor::NoOp {
   public:
    explicit Recorder(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<webrtc::interceptor::RTCPWriter> BindRTCPWriter(
        std::shared_ptr<webrtc::interceptor::RTCPWriter> writer) override {
      return webrtc::interceptor::RTCPWriterFunc(
          [s = s_, writer](std::span<const webrtc::rtcp::Packet> packets,
                           const webrtc::interceptor::Attributes& attrs) {
            // The write comes first and outside the lock, so a slow writer does not hold up Count,
            // and its result decides whether the packets are recorded.
            auto n = writer->Write(packets, attrs);
            for (const auto& p : packets) {
              const auto* pli = std::get_if<webrtc::rtcp::PictureLossIndication>(&p);
              // Skips packets of other kinds and everything in a batch whose write failed, so
              // Count reports only requests that were passed on.
              if (!pli || !n) continue;
              std::lock_guard lock(s->mu);
              s->sent.push_back(pli->mediaSSRC);
            }
            return n;
          });
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// With one peer connection remote media comes on the publisher's, so a key-frame request for it
// goes out there; there is no subscriber connection to carry it.
TEST_F(RoomTest, KeyFrameRequestOfASingleConnectionRoomGoesOutOnItsConnection) {
  SentPLIs sent;
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto alice = Connect("alice", &cb, {WithSinglePeerConnection(), WithInterceptors({sent.Factory()})});
  auto bob = Connect("bob");
  ASSERT_TRUE(alice && bob);
  // Bob must be known to alice before the test goes on, because the lookup of him near the end is
  // dereferenced without a check.
  ASSERT_TRUE(events.WaitFor("participantConnected(bob)"));
  ASSERT_FALSE(alice->LocalParticipant()->GetSubscriberPeerConnection());
  auto pc = alice->LocalParticipant()->GetPublisherPeerConnection();
  ASSERT_TRUE(pc);
  EXPECT_EQ(sent.Connections(), 1);
  // Its RTCP goes out once DTLS is done, which the join does not wait for.
  ASSERT_TRUE(Eventually([&] { return pc->GetConnectionState() == webrtc::PeerConnectionState::kConnected; }));

  constexpr uint32_t kSSRC = 0x5eed0001;
  alice->GetParticipantByIdentity("bob")->WritePLI(kSSRC);
  // Checked without polling: WritePLI must have passed the request through the interceptor by the
  // time it returns.
  EXPECT_EQ(sent.Count(kSSRC), 1u) << "the key-frame request was not sent";
}

TEST_F(RoomTest, DisconnectIsFinalAndRaisesNothingAfterwards) {
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto alice = Connect("alice", &cb);
  auto bob = Connect("bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(events.WaitFor("participantConnected(bob)"));
  alice->Disconnect();
  alice->Disconnect();  // twice does no harm
  const auto seen = events.Texts().size();
  // While alice was connected, a change like this would have raised a metadata callback in her
  // room, so it is the event that must stay unseen.
  bob->LocalParticipant()->SetMetadata("after");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.Texts().size(), seen) << "a callback ran after Disconnect returned";
  EXPECT_EQ(alice->SID().empty(), false);
  EXPECT_TRUE(Eventually([&] { return !server_->Participant("alice", "room"); }))
      << "the server saw the leave";
}

}  // namespace
}  // namespace ruzodoz
