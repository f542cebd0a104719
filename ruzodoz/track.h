// The track contract that every publication holds (the stack's local and remote tracks both
// meet it), and TrackKind, the kind of a published track as text.
//
//   TrackKind k = KindFromRTPType(track->Kind());   // "audio", "video" or "unknown"
//   req.set_type(k.ProtoType());
//
// Lifetime: plain values.
// Threads: any.
#pragma once

#include <string>
#include <string_view>

#include "proto/ruzodoz_models.pb.h"
#include "webrtc/media/codec.h"
#include "webrtc/pc/track_local.h"

namespace ruzodoz {

// One operation, ID(): LocalTrack and the stack's TrackRemote both meet it.
using Track = webrtc::Track;

class TrackKind {
 public:
  TrackKind() = default;
  explicit TrackKind(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // Audio or video, compared without regard to case; unknown for any other text.
  webrtc::RTPCodecType RTPType() const;
  // VIDEO for exactly "video", AUDIO for every other text.
  pb::TrackType ProtoType() const;

  bool operator==(const TrackKind&) const = default;

 private:
  std::string text_;
};

inline const TrackKind TrackKindAudio{"audio"};
inline const TrackKind TrackKindVideo{"video"};

// "audio", "video", or "unknown" for a codec type that is neither.
TrackKind KindFromRTPType(webrtc::RTPCodecType type);

}  // namespace ruzodoz
