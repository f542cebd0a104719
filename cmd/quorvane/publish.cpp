/*
 * Turns the frame rate into an option run on the sample provider, and the track's kind into its
 * publication settings.
 */
#include "cmd/quorvane/publish.h"

#include <chrono>
#include <string_view>

namespace quorvane {

ruzodoz::ReaderSampleProviderOption PaceVideoAt(int64_t fps) {
  // Needs fps from 1 to kMaxFps, which ParseFlags ensures; the division drops the fraction, so 15
  // gives 66666666 ns.
  const std::chrono::nanoseconds duration(1000000000 / fps);
  return [duration](ruzodoz::ReaderSampleProvider& p) {
    // The provider's type is known when its options are applied.
    if (std::string_view(p.Mime).starts_with("video/")) p.FrameDuration = duration;
  };
}

ruzodoz::TrackPublicationOptions PublicationFor(webrtc::RTPCodecType kind) {
  ruzodoz::TrackPublicationOptions opts{.Name = "test-pattern"};
  if (kind == webrtc::RTPCodecType::kAudio) {
    opts.Source = ruzodoz::pb::MICROPHONE;
  } else {
    opts.Source = ruzodoz::pb::CAMERA;
    opts.VideoWidth = 320;
    opts.VideoHeight = 240;
  }
  return opts;
}

}  // namespace quorvane
