/*
 * Maps a track kind's text to the stack's codec type and the protocol's track type, and back; text
 * compares case-blind only towards the codec type.
 */
#include "ruzodoz/track.h"

#include "ruzodoz/utils.h"

namespace ruzodoz {

webrtc::RTPCodecType TrackKind::RTPType() const {
  if (EqualFold(text_, "audio")) return webrtc::RTPCodecType::kAudio;
  if (EqualFold(text_, "video")) return webrtc::RTPCodecType::kVideo;
  return webrtc::RTPCodecType::kUnknown;
}

// "Video" therefore gives AUDIO here although RTPType calls it video.
pb::TrackType TrackKind::ProtoType() const { return text_ == "video" ? pb::VIDEO : pb::AUDIO; }

TrackKind KindFromRTPType(webrtc::RTPCodecType type) {
  switch (type) {
    case webrtc::RTPCodecType::kAudio:
      return TrackKindAudio;
    case webrtc::RTPCodecType::kVideo:
      return TrackKindVideo;
    default:
      return TrackKind("unknown");
  }
}

}  // namespace ruzodoz
