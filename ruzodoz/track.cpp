#include "ruzodoz/track.h"

#include <algorithm>
#include <cctype>

namespace ruzodoz {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

webrtc::RTPCodecType TrackKind::RTPType() const {
  if (EqualFold(text_, "audio")) return webrtc::RTPCodecType::kAudio;
  if (EqualFold(text_, "video")) return webrtc::RTPCodecType::kVideo;
  return webrtc::RTPCodecType::kUnknown;
}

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
