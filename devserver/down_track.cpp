#include "devserver/down_track.h"

#include <boost/algorithm/string/predicate.hpp>

#include "webrtc/codec/depacketizers.h"

namespace ruzodoz::devserver {

std::optional<bool> StartsKeyFrame(std::string_view mimeType, const webrtc::rtp::Packet& p) {
  namespace codec = webrtc::codec;
  if (boost::algorithm::iequals(mimeType, "video/vp8")) {
    auto vp8 = codec::VP8Packet::Unmarshal(p.payload);
    return vp8 && vp8->IsPartitionHead() && codec::IsVP8KeyFrame(vp8->payload);
  }
  if (boost::algorithm::iequals(mimeType, "video/vp9")) {
    auto vp9 = codec::VP9Packet::Unmarshal(p.payload);
    return vp9 && vp9->b && codec::IsVP9KeyFrame(vp9->payload);
  }
  return std::nullopt;
}

DownTrackGate::DownTrackGate(std::string_view mimeType)
    : mime_(mimeType), video_(boost::algorithm::istarts_with(mimeType, "video/")) {}

bool DownTrackGate::Pass(const webrtc::rtp::Packet& p, bool ready, core::SteadyTime now,
                         const std::function<void()>& requestKeyFrame) {
  if (open_) return true;
  if (!ready) {
    ++held_;
    return false;
  }
  auto key = StartsKeyFrame(mime_, p);
  if (!key) {
    open_ = true;
    if (video_) {
      ++requests_;
      requestKeyFrame();
    }
    return true;
  }
  if (*key) {
    open_ = true;
    return true;
  }
  if (!lastRequest_ || now - *lastRequest_ >= kRequestInterval) {
    if (requests_ >= kMaxRequests) {
      open_ = gaveUp_ = true;
      return true;
    }
    lastRequest_ = now;
    ++requests_;
    requestKeyFrame();
  }
  ++held_;
  return false;
}

}  // namespace ruzodoz::devserver
