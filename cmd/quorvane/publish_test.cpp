/*
 * Checks the pacing option on real providers and the publication settings for both kinds of track,
 * without a room or a media file.
 */
#include "cmd/quorvane/publish.h"

#include <gtest/gtest.h>

#include "pkg/media/mediaio/byte_source.h"

namespace quorvane {
namespace {

TEST(Publish, VideoIsPacedAtTheFrameRateAudioAtItsOwnDurations) {
  struct Case {
    const char* mime;
    int64_t fps;
    std::chrono::nanoseconds want;
  };
  // Durations are whole nanoseconds, rounded down: 1000000000 / 30 is 33333333. The audio rows
  // expect 0, as the option leaves their FrameDuration untouched.
  const Case cases[] = {
      {"video/VP8", 15, std::chrono::nanoseconds(66666666)},
      {"video/H264", 30, std::chrono::nanoseconds(33333333)},
      {"audio/opus", 15, std::chrono::nanoseconds(0)},
      {"audio/PCMU", 15, std::chrono::nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    // The source can be empty because only the option's effect is looked at.
    auto p = ruzodoz::NewReaderSampleProvider(ruzodoz::mediaio::NewMemorySource({}), c.mime, {PaceVideoAt(c.fps)});
    EXPECT_EQ(p->FrameDuration, c.want);
  }
}

TEST(Publish, VideoIsTheCameraAudioTheMicrophone) {
  auto video = PublicationFor(webrtc::RTPCodecType::kVideo);
  EXPECT_EQ(video.Name, "test-pattern");
  EXPECT_EQ(video.Source, ruzodoz::pb::CAMERA);
  EXPECT_EQ(video.VideoWidth, 320);
  EXPECT_EQ(video.VideoHeight, 240);
  auto audio = PublicationFor(webrtc::RTPCodecType::kAudio);
  EXPECT_EQ(audio.Name, "test-pattern");
  EXPECT_EQ(audio.Source, ruzodoz::pb::MICROPHONE);
  // PublicationFor sets a size for video only, so audio keeps zero.
  EXPECT_EQ(audio.VideoWidth, 0);
  EXPECT_EQ(audio.VideoHeight, 0);
}

}  // namespace
}  // namespace quorvane
