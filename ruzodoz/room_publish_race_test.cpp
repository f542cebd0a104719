// Publishing racing the server: a message about a new track right behind its confirmation, while
// the publishing call has not yet woken to it; and a published track's frames across a full
// reconnection.
#include <gtest/gtest.h>

#include <future>

#include "ruzodoz/localtrack.h"
#include "ruzodoz/readersampleprovider.h"
#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"
#include "testing/ivf_maker.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
using testing::Eventually;

class RoomPublishRaceTest : public testing::RoomServerTest {
 protected:
  std::shared_ptr<LocalTrack> ClipTrack(bool vp9, int frames) {
    testmedia::VP8IVFOptions o{.Frames = frames};
    auto made = vp9 ? testmedia::MakeVP9IVF(o) : testmedia::MakeVP8IVF(o);
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return nullptr;
    const auto path = (dir_ / ("race" + std::to_string(++clips_) + ".ivf")).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(made->File.data(), 1, made->File.size(), f);
    std::fclose(f);
    auto t = NewLocalFileTrack(path, ReaderTrackWithFrameDuration(1000000000ns / o.Fps));
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : nullptr;
  }

  std::vector<pb::AddTrackRequest> AdditionalCodecRequests(const std::string& identity) {
    std::vector<pb::AddTrackRequest> out;
    for (auto& r : server_->AddTrackRequests(identity)) {
      if (!r.sid().empty()) out.push_back(r);
    }
    return out;
  }

  // The SID the server gave the participant's first track, once it lists one; empty if it never does.
  std::string FirstTrackSID(const std::string& who) {
    std::string sid;
    (void)Eventually([&] {
      auto info = server_->Participant(who);
      if (!info || info->tracks_size() == 0) return false;
      sid = info->tracks(0).sid();
      return true;
    });
    return sid;
  }

  // Holds the first publishing call that wakes until Release, or until the latch goes.
  struct Latch {
    std::promise<void> woke;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> used{false}, done{false};
    std::function<void()> Hook() {
      return [this] {
        if (used.exchange(true)) return;
        woke.set_value();
        released.wait();
      };
    }
    void Release() {
      if (!done.exchange(true)) release.set_value();
    }
    ~Latch() { Release(); }
  };

  int clips_ = 0;
};

// A subscribed-quality or audio-codec update sent right after the confirmation reaches the
// publication, though the publishing call is held between its wake-up and its return: the backup
// codec the update asks for is published.
TEST_F(RoomPublishRaceTest, UpdateRightBehindTheConfirmationReachesTheNewTrack) {
  struct Case {
    const char* name;
    bool audio;
    bool withJoin;  // published with the join, on a single peer connection
  };
  const Case cases[] = {
      {"quality update after PublishTrack", false, false},
      {"audio codec update after PublishTrack", true, false},
      {"quality update after a publication with the join", false, true},
  };
  int n = 0;
  // One case's assertions end that case only.
  auto run = [&](const Case& c) {
    // A room each: nobody else subscribes to the track.
    const std::string who = "alice" + std::to_string(++n);
    auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
    std::shared_ptr<LocalTrack> main, backup;
    if (c.audio) {
      main = NewLocalTrack(webrtc::RTPCodecCapability{"audio/opus", 48000, 2}).value();
      backup = NewLocalTrack(webrtc::RTPCodecCapability{"audio/PCMU", 8000, 1}).value();
    } else {
      main = ClipTrack(false, 150);
      backup = ClipTrack(true, 15);
    }
    ASSERT_TRUE(main && backup);
    const TrackPublicationOptions opts{.Name = "cam"};

    auto room = NewRoom(nullptr, Loopback());
    rooms_.push_back(room);
    std::future<core::Result<std::shared_ptr<LocalTrackPublication>>> published;
    Latch latch;  // released before `published` waits for its task
    RoomTestAccess::SetAfterPublishWake(*room, latch.Hook());
    if (c.withJoin) {
      server_->HoldTrackPublishedOnJoin(who);
      published = std::async(std::launch::async, [&]() -> core::Result<std::shared_ptr<LocalTrackPublication>> {
        auto err = room->Join(server_->URL(), Info(who, who),
                              {WithLogger(core::Logger(log)), WithSinglePeerConnection(),
                               WithTrack(main, opts, {WithBackupCodec(backup)})});
        if (err) return core::Fail(err);
        auto pubs = room->LocalParticipant()->TrackPublications();
        if (pubs.size() != 1) return core::Fail(core::Error::New("not one publication"));
        return std::dynamic_pointer_cast<LocalTrackPublication>(pubs[0]);
      });
    } else {
      ASSERT_FALSE(room->Join(server_->URL(), Info(who, who), {WithLogger(core::Logger(log))}));
      ASSERT_FALSE(server_->HoldTrackPublished(who, true));
      published = std::async(std::launch::async, [&, o = opts]() mutable {
        return room->LocalParticipant()->PublishTrack(main, &o, {WithBackupCodec(backup)});
      });
    }
    const std::string sid = FirstTrackSID(who);
    ASSERT_FALSE(sid.empty()) << "the server never listed the track";

    // The confirmation and the update leave back to back; the call wakes to the first only
    // once the second has been handled.
    ASSERT_FALSE(server_->HoldTrackPublished(who, false));
    if (c.audio) {
      pb::SignalResponse res;
      auto* u = res.mutable_subscribed_audio_codec_update();
      u->set_track_sid(sid);
      auto* codec = u->add_subscribed_audio_codecs();
      codec->set_codec("pcmu");
      codec->set_enabled(true);
      ASSERT_FALSE(server_->SendResponse(who, res));
    } else {
      pb::SubscribedCodec wanted;
      wanted.set_codec("vp9");
      auto* q = wanted.add_qualities();
      q->set_quality(pb::HIGH);
      q->set_enabled(true);
      ASSERT_FALSE(server_->SendSubscribedQualityUpdate(who, sid, {wanted}));
    }
    ASSERT_EQ(latch.woke.get_future().wait_for(20s), std::future_status::ready);
    const std::string handled =
        c.audio ? "handling subscribed audio codec update" : "handling subscribed quality update";
    const std::string unknown = c.audio ? "recieved subscribed audio codec update for unknown track"
                                        : "recieved subscribed quality update for unknown track";
    EXPECT_TRUE(Eventually([&] { return !log->Find(handled).empty() || !log->Find(unknown).empty(); }));
    latch.Release();

    auto pub = published.get();
    ASSERT_TRUE(pub) << pub.error().Text();
    EXPECT_EQ((*pub)->SID(), sid);
    EXPECT_TRUE(log->Find(unknown).empty());
    ASSERT_EQ(log->Find(handled).size(), 1u);
    EXPECT_EQ(log->Find(handled)[0].Field("trackID"), sid);
    ASSERT_TRUE(Eventually([&] { return !log->Find("published additional codec for track").empty(); }));
    auto extra = AdditionalCodecRequests(who);
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0].sid(), sid);
    EXPECT_EQ(extra[0].cid(), backup->ID());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// What the server says of a new track right behind its confirmation takes effect, and reaches
// the application after OnLocalTrackPublished, though the publishing call was held meanwhile.
TEST_F(RoomPublishRaceTest, MessagesAboutTheNewTrackComeAfterItsPublication) {
  struct Case {
    const char* name;
    std::function<pb::SignalResponse(const std::string& sid)> message;
    std::string event;  // its callback; "" for the participant's identity
    bool keptAfter;
  };
  const Case cases[] = {
      {"server mute",
       [](const std::string& sid) {
         pb::SignalResponse r;
         r.mutable_mute()->set_sid(sid);
         r.mutable_mute()->set_muted(true);
         return r;
       },
       "muted", true},
      {"subscriber subscribed",
       [](const std::string& sid) {
         pb::SignalResponse r;
         r.mutable_track_subscribed()->set_track_sid(sid);
         return r;
       },
       "localSubscribed(cam)", true},
      {"server unpublish",
       [](const std::string& sid) {
         pb::SignalResponse r;
         r.mutable_track_unpublished()->set_track_sid(sid);
         return r;
       },
       "localUnpublished(cam)", false},
  };
  int n = 0;
  auto run = [&](const Case& c) {
    // A room each: nobody else subscribes to the track.
    const std::string who = "bob" + std::to_string(++n);
    const std::string event = std::string(c.event) == "muted" ? "muted(" + who + ",cam)" : c.event;
    auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
    auto& events = NewRecorder();
    auto cb = events.Callback();
    auto track = ClipTrack(false, 150);
    ASSERT_TRUE(track);
    auto room = NewRoom(&cb, Loopback());
    rooms_.push_back(room);
    std::future<core::Result<std::shared_ptr<LocalTrackPublication>>> published;
    Latch latch;
    RoomTestAccess::SetAfterPublishWake(*room, latch.Hook());
    ASSERT_FALSE(room->Join(server_->URL(), Info(who, who), {WithLogger(core::Logger(log))}));
    ASSERT_FALSE(server_->HoldTrackPublished(who, true));
    published = std::async(std::launch::async, [&] {
      TrackPublicationOptions opts{.Name = "cam"};
      return room->LocalParticipant()->PublishTrack(track, &opts);
    });
    const std::string sid = FirstTrackSID(who);
    ASSERT_FALSE(sid.empty()) << "the server never listed the track";
    ASSERT_FALSE(server_->HoldTrackPublished(who, false));
    ASSERT_FALSE(server_->SendResponse(who, c.message(sid)));
    // Handled in order: once this one is, the message before it was too.
    ASSERT_FALSE(server_->SendSubscribedQualityUpdate(who, sid, {}));
    ASSERT_EQ(latch.woke.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(Eventually([&] {
      return !log->Find("handling subscribed quality update").empty() ||
             !log->Find("recieved subscribed quality update for unknown track").empty();
    }));
    EXPECT_EQ(events.Count(event), 0u) << "not before the publication is announced";
    latch.Release();

    auto pub = published.get();
    ASSERT_TRUE(pub) << pub.error().Text();
    ASSERT_TRUE(events.WaitFor(event)) << ::testing::PrintToString(events.Texts());
    EXPECT_LT(events.IndexOf("localPublished(cam)"), events.IndexOf(event));
    EXPECT_EQ(room->LocalParticipant()->TrackPublications().size(), c.keptAfter ? 1u : 0u);
    if (std::string(c.event) == "muted") {
      EXPECT_TRUE((*pub)->IsMuted());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A full reconnection while the old session's signal reader is held up in a callback, so that its
// close takes a while: the track sends nothing to the old session once the server has let it go,
// and the frame it was sending goes to the new one. The two sessions' recordings together are
// the file, frame by frame.
TEST_F(RoomPublishRaceTest, NoFrameIsLostAcrossAFullReconnect) {
  // Shared with the callback, which outlives this body until TearDown.
  struct Hold {
    std::atomic<bool> armed{false};
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto hold = std::make_shared<Hold>();
  auto& events = NewRecorder();
  auto cb = events.Callback();
  cb.OnMetadataChanged = [hold, recorded = cb.OnMetadataChanged](const std::string& old, auto p) {
    recorded(old, p);
    if (!hold->armed.exchange(false)) return;
    hold->entered.set_value();
    hold->released.wait();
  };
  auto alice = Connect("alice", &cb);
  auto bob = Connect("bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(events.WaitFor("participantConnected(bob)"));

  testmedia::IVFClip clip;
  auto track = FileTrack(75, &clip);
  TrackPublicationOptions opts{.Name = "cam"};
  auto pub = alice->LocalParticipant()->PublishTrack(track, &opts);
  ASSERT_TRUE(pub) << pub.error().Text();
  auto recordings = [&] {
    std::vector<devserver::RecordingInfo> out;
    for (auto& r : server_->Recordings()) {
      if (r.Identity == "alice") out.push_back(r);
    }
    return out;  // in the order the server made them
  };
  ASSERT_TRUE(Eventually([&] { return !recordings().empty() && recordings()[0].Frames >= 10; }));

  // Bob's new metadata holds alice's signal reader in the callback.
  auto bobInfo = server_->Participant("bob");
  ASSERT_TRUE(bobInfo);
  bobInfo->set_metadata("held");
  bobInfo->set_version(bobInfo->version() + 1);
  pb::SignalResponse update;
  *update.mutable_update()->add_participants() = *bobInfo;
  hold->armed = true;
  ASSERT_FALSE(server_->SendResponse("alice", update));
  ASSERT_EQ(hold->entered.get_future().wait_for(10s), std::future_status::ready);

  // The restart says goodbye to the old session, then waits for the held reader to end.
  alice->Simulate(SimulateSwitchCandidateTLS);
  ASSERT_TRUE(Eventually([&] { return !server_->Participant("alice"); })) << "the old session is gone";
  // Six frames are due meanwhile; sent now, they would go to a session the server let go.
  std::this_thread::sleep_for(400ms);
  hold->release.set_value();
  ASSERT_TRUE(events.WaitFor("reconnected", 20s));

  ASSERT_TRUE(Eventually([&] {
    uint32_t frames = 0;
    for (const auto& r : recordings()) frames += r.Frames;
    return frames >= clip.Frames.size();
  }, 20s)) << "recorded: " << [&] {
    std::string s;
    for (const auto& r : recordings()) s += std::to_string(r.Frames) + " ";
    return s;
  }();
  std::vector<std::vector<uint8_t>> joined;
  for (const auto& r : recordings()) {
    auto f = testmedia::ReadIVFFrames(r.Path);
    joined.insert(joined.end(), f.begin(), f.end());
  }
  EXPECT_EQ(recordings().size(), 2u);
  EXPECT_TRUE(joined == clip.Frames) << "recorded " << joined.size() << " of " << clip.Frames.size();
}

}  // namespace
}  // namespace ruzodoz
