/*
 * Compares the checksum with a known value and with usrsctp's own code, then seals a packet and
 * damages it bit by bit.
 */
#include "webrtc/sctp/crc32c.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <random>
#include <string_view>
#include <vector>

namespace webrtc::sctp {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc32c, MatchesTheCheckValueAndUsrsctpAtEveryLengthAndAlignment) {
  EXPECT_EQ(Crc32c(Bytes("123456789")), 0xe3069283u);
  EXPECT_EQ(Crc32c({}), usrsctp_crc32c(nullptr, 0));
  std::mt19937 rng(7);
  // Large enough for the furthest slice, 7 + 1291 = 1298 bytes.
  std::vector<uint8_t> buf(1300);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t off = 0; off < 8; ++off) {
    // Lengths on either side of 8 and 16 cover the eight-byte loop, the single-byte tail and both
    // together.
    for (size_t len : {1u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 63u, 1200u, 1291u}) {
      SCOPED_TRACE(testing::Message() << "offset " << off << " length " << len);
      std::span<const uint8_t> s(buf.data() + off, len);
      EXPECT_EQ(Crc32c(s), usrsctp_crc32c(const_cast<uint8_t*>(s.data()), s.size()));
    }
  }
}

TEST(Crc32c, APacketCarriesItsChecksumAndAnyChangedBitBreaksIt) {
  std::vector<uint8_t> packet(300);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 37);
  SetChecksum(packet);
  const auto sealed = packet;
  ASSERT_TRUE(ChecksumOk(packet));
  EXPECT_EQ(packet, sealed) << "checking must leave the packet as it was";
  // Picks the first byte, both ends of the checksum field (bytes 8 and 11), the byte just after it
  // and the last byte.
  for (size_t bit : {0u, 8u * 8u, 8u * 11u + 7u, 8u * 12u, 8u * 299u + 3u}) {
    SCOPED_TRACE(bit);
    auto damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ChecksumOk(damaged));
  }
  // One byte short of the 12-byte common header.
  std::vector<uint8_t> runt(11, 0);
  EXPECT_FALSE(ChecksumOk(runt));
  SetChecksum(runt);
  EXPECT_EQ(runt, std::vector<uint8_t>(11, 0));
}

}  // namespace
}  // namespace webrtc::sctp
