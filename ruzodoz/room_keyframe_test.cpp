// A subscriber's video starts at a key frame, with a publisher that sends one only when asked
// (as a browser does), without the subscribing application asking for it.
#include <gtest/gtest.h>

#include <condition_variable>

#include "ruzodoz/frame_reader_testutil.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/room_devserver_testutil.h"
#include "webrtc/codec/depacketizers.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RoomServerTest;

constexpr auto kFrame = 33ms;

// VP8 frames, numbered, a key frame first and then only on request; the first `ignored`
// requests go unanswered.
class KeyFrameOnRequest final : public SampleProvider {
 public:
  explicit KeyFrameOnRequest(int ignored) : ignored_(ignored) {}
  core::Error Close() override { return {}; }
  core::Error OnBind() override { return {}; }
  core::Error OnUnbind() override { return {}; }
  core::Result<webrtc::media::Sample> NextSample(const core::Context&) override {
    const bool key = frames == 0 || wanted_.exchange(false);
    std::vector<uint8_t> f(key ? 12000 : 1500, 0x5A);
    f[0] = key ? 0x10 : 0x11;  // the frame tag's key-frame bit is 0
    ++frames;
    keyFrames += key;
    return webrtc::media::Sample{.Data = std::move(f), .Duration = kFrame};
  }
  void Request() {
    if (++requests > ignored_) wanted_ = true;
  }

  std::atomic<int> frames{0}, keyFrames{0}, requests{0};

 private:
  const int ignored_;
  std::atomic<bool> wanted_{false};
};

// Holds the task that calls Wait until Open.
class Latch {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using KeyFrameTest = RoomServerTest;

TEST_F(KeyFrameTest, ASubscribersVideoStartsAtAKeyFrameWithoutItsApplicationAsking) {
  struct Case {
    const char* name;
    bool subscriberFirst;
    // The subscriber's signal task is held until the publisher's first frames, and the answer
    // to a request made as the subscription is added, are out: its connection takes the track
    // only then.
    bool holdSubscriber;
    int ignoredRequests;
  };
  const Case cases[] = {
      {"a subscriber in the room first, its connection taking the track late", true, true, 0},
      {"a subscriber joining once the publisher has streamed for a while", false, false, 0},
      // Joining late, so that the publisher's first key frame has gone by and only a request
      // can bring the next one.
      {"a publisher that answers only the second request", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = std::string("kf") + std::to_string(&c - cases);
    auto frames = std::make_shared<testing::FrameReader>();
    auto latch = std::make_shared<Latch>();
    if (!c.holdSubscriber) latch->Open();
    struct OpenAtEnd {
      std::shared_ptr<Latch> l;
      ~OpenAtEnd() { l->Open(); }
    } openAtEnd{latch};

    auto& bobEvents = NewRecorder();
    auto bobCb = bobEvents.Callback();
    bobCb.OnTrackPublished = [latch](auto, auto) { latch->Wait(); };
    bobCb.OnTrackSubscribed = [frames, &bobEvents](auto track, auto pub, auto) {
      frames->Start(track);
      bobEvents.Add("subscribed(" + pub->Name() + ")");
    };
    auto connectBob = [&] {
      auto r = ConnectToRoom(server_->URL(), Info("bob", room), &bobCb, {}, Loopback());
      EXPECT_TRUE(r) << r.error().Text();
      if (r) rooms_.push_back(*r);
      return r.has_value();
    };
    if (c.subscriberFirst) {
      ASSERT_TRUE(connectBob());
    }

    auto& aliceEvents = NewRecorder();
    auto aliceCb = aliceEvents.Callback();
    auto alice = ConnectToRoom(server_->URL(), Info("alice", room), &aliceCb, {}, Loopback());
    ASSERT_TRUE(alice) << alice.error().Text();
    rooms_.push_back(*alice);
    auto provider = std::make_shared<KeyFrameOnRequest>(c.ignoredRequests);
    auto track = NewLocalTrack(webrtc::RTPCodecCapability{"video/VP8", 90000},
                               {WithRTCPHandler([provider](const webrtc::rtcp::Packet& p) {
                                 if (std::holds_alternative<webrtc::rtcp::PictureLossIndication>(p)) {
                                   provider->Request();
                                 }
                               })});
    ASSERT_TRUE(track);
    ASSERT_FALSE((*track)->StartWrite(provider, nullptr));
    TrackPublicationOptions opts{.Name = "cam", .VideoWidth = 320, .VideoHeight = 240};
    ASSERT_TRUE((*alice)->LocalParticipant()->PublishTrack(*track, &opts));

    if (c.holdSubscriber) {
      // The subscription is on the server; a key frame asked for right then goes out within a
      // frame or two of the request reaching the publisher.
      ASSERT_TRUE(aliceEvents.WaitFor("localSubscribed(cam)"));
      const int since = provider->frames;
      ASSERT_TRUE(Eventually([&] { return provider->keyFrames >= 2 || provider->frames >= since + 30; }, 10s));
      latch->Open();
    }
    if (!c.subscriberFirst) {
      ASSERT_TRUE(Eventually([&] { return provider->frames >= 30; }));
      ASSERT_TRUE(connectBob());
    }

    ASSERT_TRUE(bobEvents.WaitFor("subscribed(cam)", 15s));
    ASSERT_TRUE(Eventually([&] { return frames->Count() >= 30; }, 15s)) << "bob's video stopped";
    EXPECT_TRUE(frames->Frames().front().keyFrame) << "bob's first frame is no key frame; the publisher sent " << provider->keyFrames
                               << " for " << provider->requests << " requests";
    EXPECT_GE(provider->requests, c.ignoredRequests + 1);
    for (auto& r : rooms_) r->Disconnect();
    rooms_.clear();
  }
}

}  // namespace
}  // namespace ruzodoz
