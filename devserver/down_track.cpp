/*
 * Decides packet by packet when a subscriber's copy may start. Pass holds packets until the copy
 * is ready and a key frame starts, the codec cannot be checked, or the requests run out. OpenAt
 * then opens the gate once and for good, and moves the held packets that follow into released_ for
 * TakeReleased to hand over.
 */
#include "devserver/down_track.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <utility>

#include "webrtc/codec/depacketizers.h"

namespace ruzodoz::devserver {

std::optional<bool> StartsKeyFrame(std::string_view mimeType, const webrtc::rtp::Packet& p) {
  namespace codec = webrtc::codec;
  if (boost::algorithm::iequals(mimeType, "video/vp8")) {
    auto vp8 = codec::VP8Packet::Unmarshal(p.payload);
    // A payload that does not parse yields false, not nullopt, so it is held like any packet that
    // starts no key frame.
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
  while (!kept_.empty() && now - kept_.front().at >= kKeepFor) kept_.pop_front();
  if (!ready) return Hold(p, now);
  auto key = StartsKeyFrame(mime_, p);
  if (!key) {
    if (video_) {
      ++requests_;
      requestKeyFrame();
    }
    return OpenAt(p);
  }
  if (*key) return OpenAt(p);
  // The first request goes out at once. With packets flowing, the tenth comes at about 4.5 s, and
  // the gate gives up at about 5 s.
  if (!lastRequest_ || now - *lastRequest_ >= kRequestInterval) {
    if (requests_ >= kMaxRequests) {
      gaveUp_ = true;
      return OpenAt(p);
    }
    lastRequest_ = now;
    ++requests_;
    requestKeyFrame();
  }
  return Hold(p, now);
}

std::vector<webrtc::rtp::Packet> DownTrackGate::TakeReleased() { return std::exchange(released_, {}); }

bool DownTrackGate::Hold(const webrtc::rtp::Packet& p, core::SteadyTime now) {
  ++held_;
  if (kept_.size() == kKeep) kept_.pop_front();
  kept_.push_back({p, now});
  return false;
}

bool DownTrackGate::OpenAt(const webrtc::rtp::Packet& p) {
  open_ = true;
  const uint16_t start = p.header.sequenceNumber;
  // Distance ahead of the start, modulo 65536: from 65534, packet 1 is 3 ahead, while the older
  // 65530 comes out as 65532 and fails the kKeep test below.
  auto after = [start](const webrtc::rtp::Packet& q) { return uint16_t(q.header.sequenceNumber - start); };
  for (auto& k : kept_) {
    const uint16_t d = after(k.packet);
    if (d > 0 && d <= kKeep) released_.push_back(std::move(k.packet));
  }
  kept_ = {};
  // Sorted by distance, not by raw number, so that 65535 goes before 0; unique needs equal ones
  // side by side.
  std::ranges::sort(released_, {}, after);
  auto dup = std::ranges::unique(released_, {}, after);
  released_.erase(dup.begin(), dup.end());
  // Released packets no longer count as held; dropped duplicates still do.
  held_ -= released_.size();
  return true;
}

}  // namespace ruzodoz::devserver
