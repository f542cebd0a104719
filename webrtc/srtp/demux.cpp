/*
 * Sorts a received packet by its first byte, and in the RTP range also by its second, so that
 * several protocols can share one transport. It looks at the length and these leading bytes only
 * and keeps no state.
 */
#include "webrtc/srtp/demux.h"

namespace webrtc::srtp {

std::string_view PacketKindName(PacketKind k) {
  switch (k) {
    case PacketKind::kStun: return "stun";
    case PacketKind::kZrtp: return "zrtp";
    case PacketKind::kDtls: return "dtls";
    case PacketKind::kTurnChannel: return "turn-channel";
    case PacketKind::kRtp: return "rtp";
    case PacketKind::kRtcp: return "rtcp";
    case PacketKind::kUnknown: break;
  }
  return "unknown";
}

PacketKind Classify(std::span<const uint8_t> p) {
  if (p.empty()) return PacketKind::kUnknown;
  const uint8_t b = p[0];
  if (b <= 3) return p.size() >= 20 ? PacketKind::kStun : PacketKind::kUnknown;
  if (b >= 16 && b <= 19) return PacketKind::kZrtp;
  if (b >= 20 && b <= 63) return p.size() >= 13 ? PacketKind::kDtls : PacketKind::kUnknown;
  if (b >= 64 && b <= 79) return p.size() >= 4 ? PacketKind::kTurnChannel : PacketKind::kUnknown;
  if (b >= 128 && b <= 191) {
    if (p.size() < 2) return PacketKind::kUnknown;
    const uint8_t pt = p[1];
    // pt still holds the marker bit, so RTP with the marker set and payload type 64..95 reads as
    // 192..223 and counts as RTCP: 0x80 | 72 = 200.
    if (pt >= 192 && pt <= 223) return p.size() >= 8 ? PacketKind::kRtcp : PacketKind::kUnknown;
    return p.size() >= 12 ? PacketKind::kRtp : PacketKind::kUnknown;
  }
  return PacketKind::kUnknown;
}

}  // namespace webrtc::srtp
