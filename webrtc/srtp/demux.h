// Demultiplexing of everything that shares the one bundled ICE component (RFC 7983, RFC 5761).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace webrtc::srtp {

enum class PacketKind { kUnknown, kStun, kZrtp, kDtls, kTurnChannel, kRtp, kRtcp };

std::string_view PacketKindName(PacketKind k);

// By the first byte: 0..3 STUN, 16..19 ZRTP, 20..63 DTLS, 64..79 TURN channel, 128..191
// RTP or RTCP, which RTCP when the second byte (the RTCP packet type) is 192..223. Packets too
// short for their kind, and anything else, are kUnknown and are to be dropped.
PacketKind Classify(std::span<const uint8_t> packet);

}  // namespace webrtc::srtp
