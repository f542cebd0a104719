// Arriving media bound to remote publications, with real tracks from two of our peer
// connections on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <optional>
#include <thread>

#include "core/channel.h"
#include "core/task.h"
#include "devserver/test_client.h"
#include "ruzodoz/frame_reader_testutil.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/model_testaccess.h"
#include "ruzodoz/remoteparticipant.h"
#include "ruzodoz/room_testutil.h"
#include "ruzodoz/transport.h"
#include "webrtc/codec/depacketizers.h"
#include "webrtc/pc/internal.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
namespace rtcp = webrtc::rtcp;

using devserver::testing::Eventually;

// A sending and a receiving peer connection, connected over loopback with one VP8 track.
struct MediaLink {
  std::shared_ptr<PCTransport> send, recv;
  std::shared_ptr<LocalTrack> track;
  using Arrival = std::pair<std::shared_ptr<webrtc::TrackRemote>, std::shared_ptr<webrtc::RTPReceiver>>;
  core::Channel<Arrival> arrived{4};
  std::atomic<int> plis{0};
  std::atomic<bool> stop{false};
  std::thread feeder;

  static std::shared_ptr<MediaLink> Make() {
    auto l = std::make_shared<MediaLink>();
    auto params = [](bool sender) {
      PCTransportParams p;
      p.IsSender = sender;
      p.LocalAddresses = {"127.0.0.1"};
      return p;
    };
    auto s = NewPCTransport(params(true));
    auto r = NewPCTransport(params(false));
    if (!s || !r) return nullptr;
    l->send = *s;
    l->recv = *r;
    std::weak_ptr<MediaLink> weak = l;
    auto trickle = [](std::shared_ptr<PCTransport> from, std::weak_ptr<PCTransport> to) {
      from->PeerConnection()->OnICECandidate([to](std::optional<webrtc::ICECandidate> c) {
        if (auto t = to.lock(); t && c) (void)t->AddICECandidate(c->ToJSON());
      });
    };
    trickle(l->send, l->recv);
    trickle(l->recv, l->send);
    l->recv->PeerConnection()->OnTrack([weak](auto track, auto receiver) {
      if (auto self = weak.lock()) self->arrived.TrySend({track, receiver});
    });
    auto track = NewLocalTrack(webrtc::RTPCodecCapability{"video/VP8", 90000},
                               WithRTCPHandler([weak](const rtcp::Packet& p) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 if (auto* pli = std::get_if<rtcp::PictureLossIndication>(&p)) {
                                   if (pli->mediaSSRC == self->track->SSRC()) ++self->plis;
                                 }
                               }));
    if (!track) return nullptr;
    l->track = *track;
    if (!l->send->PeerConnection()->AddTrack(l->track)) return nullptr;
    return l;
  }

  core::Error Negotiate() {
    auto offer = send->PeerConnection()->CreateOffer();
    if (!offer) return offer.error();
    if (auto err = send->PeerConnection()->SetLocalDescription(*offer)) return err;
    if (auto err = recv->SetRemoteDescription(*offer)) return err;
    auto answer = recv->PeerConnection()->CreateAnswer();
    if (!answer) return answer.error();
    if (auto err = recv->PeerConnection()->SetLocalDescription(*answer)) return err;
    return send->SetRemoteDescription(*answer);
  }

  // Frames until stopped, so the receiving side sees the track whenever it is ready.
  void Feed() {
    feeder = std::thread([this] {
      std::vector<uint8_t> frame(3000, 0x5A);
      frame[0] = 0x10;  // a key frame's first byte
      while (!stop) {
        (void)track->WriteSample(webrtc::media::Sample{.Data = frame, .Duration = 33ms});
        std::this_thread::sleep_for(33ms);
      }
    });
  }

  // Frames numbered from 0 (two bytes after the frame tag), a key frame first, until stopped.
  std::atomic<int> fed{0};
  void FeedNumbered(size_t size, std::chrono::milliseconds every) {
    feeder = std::thread([this, size, every] {
      std::vector<uint8_t> frame(size, 0x5A);
      for (uint16_t i = 0; !stop; ++i) {
        frame[0] = i == 0 ? 0x10 : 0x11;
        frame[1] = static_cast<uint8_t>(i >> 8);
        frame[2] = static_cast<uint8_t>(i);
        (void)track->WriteSample(webrtc::media::Sample{.Data = frame, .Duration = every});
        ++fed;
        std::this_thread::sleep_for(every);
      }
    });
  }

  // Negotiates, starts the frames and waits for the track to arrive on the receiving side.
  std::optional<Arrival> Connect() {
    if (Negotiate()) return std::nullopt;
    Feed();
    return arrived.ReceiveFor(20s);
  }

  ~MediaLink() {
    stop = true;
    if (feeder.joinable()) feeder.join();
    if (send) send->Close();
    if (recv) recv->Close();
  }
};

pb::ParticipantInfo Describe(uint32_t version, std::vector<std::string> tracks) {
  pb::ParticipantInfo pi;
  pi.set_sid("PA_1");
  pi.set_identity("alice");
  pi.set_version(version);
  for (const auto& sid : tracks) {
    auto* ti = pi.add_tracks();
    ti->set_sid(sid);
    ti->set_type(pb::VIDEO);
  }
  return pi;
}

TEST(MediaBinding, MediaBeforeItsDescriptionIsBoundWhenTheDescriptionArrives) {
  auto link = MediaLink::Make();
  ASSERT_TRUE(link);
  auto log = std::make_shared<testing::EventLog>();
  auto cb = std::make_shared<RoomCallback>(testing::RecordingRoomCallback(log));
  std::atomic<std::thread::id> subscribedOn{};
  cb->OnTrackSubscribed = [log, &subscribedOn](auto, auto pub, auto) {
    subscribedOn = std::this_thread::get_id();
    log->Add("room:subscribed(" + pub->SID() + ")");
  };
  auto engine = testing::RecordingEngine::Make();
  std::weak_ptr<PCTransport> recv = link->recv;
  auto rp = newRemoteParticipant(
      cb, engine.engine,
      [recv](uint32_t ssrc) {
        if (auto t = recv.lock()) (void)t->PeerConnection()->WriteRTCP({rtcp::PictureLossIndication{ssrc, ssrc}});
      },
      core::Logger());
  ModelTestAccess::UpdateInfo(*rp, Describe(1, {}));

  auto media = link->Connect();
  ASSERT_TRUE(media) << "no track arrived";
  auto [track, receiver] = *media;
  ModelTestAccess::AddMedia(*rp, track, "TR_x", receiver);
  EXPECT_TRUE(log->Lines().empty()) << "nothing to bind to yet";

  std::this_thread::sleep_for(200ms);
  ModelTestAccess::UpdateInfo(*rp, Describe(2, {"TR_x"}));
  ASSERT_TRUE(log->WaitFor("room:subscribed(TR_x)", 3s));
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"room:published(TR_x)", "room:subscribed(TR_x)"}));
  EXPECT_NE(subscribedOn.load(), std::this_thread::get_id()) << "a delayed binding reports on its waiting task";

  auto pub = ModelTestAccess::RemotePublication(*rp, "TR_x");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->TrackRemote(), track);
  EXPECT_EQ(pub->Receiver(), receiver);
  EXPECT_TRUE(pub->IsSubscribed());

  // A key-frame request reaches the sending track as RTCP.
  rp->WritePLI(track->SSRC());
  EXPECT_TRUE(Eventually([&] { return link->plis > 0; })) << "no PLI reached the sender";

  // Having asked the server to stop, the publication no longer counts as subscribed.
  ASSERT_FALSE(pub->SetSubscribed(false));
  EXPECT_FALSE(pub->IsSubscribed());

  log->Clear();
  ModelTestAccess::UpdateInfo(*rp, Describe(3, {}));
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"room:unsubscribed(TR_x)", "room:unpublished(TR_x)"}));
}

// Waiting media binds only once its publication has been announced, even while the
// announcement of another track of the same description is still running.
TEST(MediaBinding, SubscribedNeverComesBeforePublished) {
  auto link = MediaLink::Make();
  ASSERT_TRUE(link);
  auto log = std::make_shared<testing::EventLog>();
  auto cb = std::make_shared<RoomCallback>(testing::RecordingRoomCallback(log));
  cb->OnTrackPublished = [log](auto pub, auto) {
    log->Add("room:published(" + pub->SID() + ")");
    // Several of the binder's polls go by meanwhile.
    if (pub->SID() == "TR_a") std::this_thread::sleep_for(4 * RemoteParticipant::kBindPoll);
  };
  auto engine = testing::RecordingEngine::Make();
  auto rp = newRemoteParticipant(cb, engine.engine, nullptr, core::Logger());
  ModelTestAccess::UpdateInfo(*rp, Describe(1, {}));

  auto media = link->Connect();
  ASSERT_TRUE(media) << "no track arrived";
  auto [track, receiver] = *media;
  ModelTestAccess::AddMedia(*rp, track, "TR_x", receiver);
  ModelTestAccess::UpdateInfo(*rp, Describe(2, {"TR_a", "TR_x"}));
  ASSERT_TRUE(log->WaitFor("room:subscribed(TR_x)", 3s));
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"room:published(TR_a)", "room:published(TR_x)",
                                                    "room:subscribed(TR_x)"}));
}

// Media that waits for its publication is handed over whole: however much arrives meanwhile
// (here far more than a reader is allowed to fall behind), the application reads it from the
// sender's first frame, the key frame it needs to start decoding.
TEST(MediaBinding, MediaWaitingForItsPublicationIsHandedOverWhole) {
  auto link = MediaLink::Make();
  ASSERT_TRUE(link);
  auto reader = std::make_shared<testing::FrameReader>();
  auto cb = std::make_shared<RoomCallback>(NewRoomCallback());
  cb->OnTrackSubscribed = [reader](auto track, auto, auto) { reader->Start(track); };
  auto engine = testing::RecordingEngine::Make();
  auto rp = newRemoteParticipant(cb, engine.engine, nullptr, core::Logger());
  ModelTestAccess::UpdateInfo(*rp, Describe(1, {}));

  ASSERT_FALSE(link->Negotiate());
  // About 11 packets a frame: 80 frames are well past the 512 packets of a reading track's queue.
  constexpr int kFrames = 80;
  link->FeedNumbered(12000, 10ms);
  auto media = link->arrived.ReceiveFor(20s);
  ASSERT_TRUE(media) << "no track arrived";
  ModelTestAccess::AddMedia(*rp, media->first, "TR_x", media->second);
  ASSERT_TRUE(Eventually([&] { return link->fed >= kFrames; }, 4s)) << "the sender fell behind the binding's wait";
  ModelTestAccess::UpdateInfo(*rp, Describe(2, {"TR_x"}));

  ASSERT_TRUE(Eventually([&] { return reader->Count() >= kFrames; }, 10s));
  // Each frame carries its number in its second and third bytes.
  std::vector<int> numbers;
  for (const auto& f : reader->Frames()) {
    if (f.data.size() > 2) numbers.push_back(f.data[1] << 8 | f.data[2]);
  }
  numbers.resize(kFrames);
  std::vector<int> want(kFrames);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(numbers, want);
}

TEST(MediaBinding, RTCPReachesTheApplicationAndAMalformedBatchDoesNotEndIt) {
  auto link = MediaLink::Make();
  ASSERT_TRUE(link);
  auto engine = testing::RecordingEngine::Make();
  auto rp = newRemoteParticipant(std::make_shared<RoomCallback>(NewRoomCallback()), engine.engine, nullptr,
                                 core::Logger());
  ModelTestAccess::UpdateInfo(*rp, Describe(1, {"TR_x"}));
  auto pub = ModelTestAccess::RemotePublication(*rp, "TR_x");
  ASSERT_TRUE(pub);
  std::atomic<int> reports{0};
  std::atomic<int> byes{0};
  pub->OnRTCP([&](const rtcp::Packet& p) {
    if (std::holds_alternative<rtcp::SenderReport>(p)) ++reports;
    if (std::holds_alternative<rtcp::Goodbye>(p)) ++byes;
  });

  auto media = link->Connect();
  ASSERT_TRUE(media) << "no track arrived";
  ModelTestAccess::AddMedia(*rp, media->first, "TR_x", media->second);
  EXPECT_TRUE(Eventually([&] { return reports > 0; })) << "the sender's reports reach OnRTCP";

  // Garbage, then a valid goodbye, straight into the receiver's queue.
  media->second->state()->rtcp.Push({0x81, 0xCA, 0xFF, 0xFF, 0x01});
  rtcp::Goodbye bye;
  bye.sources = {0x1234};
  auto raw = rtcp::Marshal({rtcp::Packet(bye)});
  ASSERT_TRUE(raw);
  media->second->state()->rtcp.Push(*raw);
  EXPECT_TRUE(Eventually([&] { return byes > 0; })) << "reading stopped at the malformed batch";
}

}  // namespace
}  // namespace ruzodoz
