/*
 * Feeds Classify packets made of two chosen leading bytes and zeros, and compares the kind it
 * returns. The table goes through edges of the first-byte ranges and the shortest length accepted
 * for several kinds, so a changed bound there shows up as a failed row.
 */
#include "webrtc/srtp/demux.h"

#include <gtest/gtest.h>

#include <vector>

namespace webrtc::srtp {
namespace {

// The length checks let a packet of 0 or 1 bytes be built without writing past its end.
std::vector<uint8_t> Packet(uint8_t first, uint8_t second, size_t len) {
  std::vector<uint8_t> p(len, 0);
  if (len > 0) p[0] = first;
  if (len > 1) p[1] = second;
  return p;
}

TEST(Classify, FirstByteRangesAndRtcpPayloadTypes) {
  struct Case {
    uint8_t first, second;
    size_t len;
    PacketKind want;
  };
  // Rows around a bound belong together: 0x80 with second byte 191 is RTP and 192 is RTCP, 223 is
  // RTCP and 224 is RTP again. 224 is also 96 | 0x80, which is why payload type 96 with the marker
  // set stays RTP.
  const Case cases[] = {
      {0x00, 0x01, 20, PacketKind::kStun},
      {0x03, 0x00, 20, PacketKind::kStun},
      {0x00, 0x01, 19, PacketKind::kUnknown},  // shorter than a STUN header
      {0x04, 0x00, 40, PacketKind::kUnknown},
      {15, 0x00, 40, PacketKind::kUnknown},
      {16, 0x00, 40, PacketKind::kZrtp},
      {19, 0x00, 40, PacketKind::kZrtp},
      {20, 0xfe, 13, PacketKind::kDtls},  // change_cipher_spec
      {22, 0xfe, 13, PacketKind::kDtls},  // handshake
      {23, 0xfe, 40, PacketKind::kDtls},  // application data
      {63, 0xfe, 40, PacketKind::kDtls},
      {22, 0xfe, 12, PacketKind::kUnknown},  // shorter than a record header
      {64, 0x00, 8, PacketKind::kTurnChannel},
      {79, 0x00, 8, PacketKind::kTurnChannel},
      {80, 0x00, 40, PacketKind::kUnknown},
      {127, 0x00, 40, PacketKind::kUnknown},
      {0x80, 96, 12, PacketKind::kRtp},
      {0x80, 96 | 0x80, 12, PacketKind::kRtp},  // marker set, PT 96
      {0x90, 111, 40, PacketKind::kRtp},
      {0x80, 96, 11, PacketKind::kUnknown},
      {0x80, 191, 12, PacketKind::kRtp},
      {0x80, 192, 8, PacketKind::kRtcp},
      {0x80, 200, 28, PacketKind::kRtcp},  // SR
      {0x81, 201, 32, PacketKind::kRtcp},  // RR
      {0x81, 205, 16, PacketKind::kRtcp},  // RTPFB
      {0x81, 206, 12, PacketKind::kRtcp},  // PSFB
      {0x80, 207, 8, PacketKind::kRtcp},   // XR
      {0x80, 223, 8, PacketKind::kRtcp},
      {0x80, 224, 12, PacketKind::kRtp},
      {0x80, 200, 7, PacketKind::kUnknown},
      {0xbf, 200, 8, PacketKind::kRtcp},
      {0xc0, 200, 40, PacketKind::kUnknown},  // version 3
      {0xff, 0xff, 40, PacketKind::kUnknown},
  };
  for (const auto& c : cases) {
    auto p = Packet(c.first, c.second, c.len);
    EXPECT_EQ(Classify(p), c.want) << "first=" << int(c.first) << " second=" << int(c.second)
                                   << " len=" << c.len << " got " << PacketKindName(Classify(p));
  }
  // An empty packet has no first byte to look at and must be turned away before any is read.
  EXPECT_EQ(Classify({}), PacketKind::kUnknown);
}

}  // namespace
}  // namespace webrtc::srtp
