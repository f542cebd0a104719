// Publishing racing the server: a message about a new track right behind its confirmation, while
// the publishing call has not yet woken to it.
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
    std::string sid;
    ASSERT_TRUE(Eventually([&] {
      auto info = server_->Participant(who);
      if (!info || info->tracks_size() == 0) return false;
      sid = info->tracks(0).sid();
      return true;
    }));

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
    const std::string handled = c.audio ? "handling subscribed audio codec update" : "handling subscribed quality update";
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
    std::string sid;
    ASSERT_TRUE(Eventually([&] {
      auto info = server_->Participant(who);
      if (!info || info->tracks_size() == 0) return false;
      sid = info->tracks(0).sid();
      return true;
    }));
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
    if (std::string(c.event) == "muted") EXPECT_TRUE((*pub)->IsMuted());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace
}  // namespace ruzodoz
