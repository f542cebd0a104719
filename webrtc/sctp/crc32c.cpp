/*
 * Computes CRC-32C by one of two routes picked at run time, and seals or checks SCTP packets with
 * it. Both packet functions zero the checksum field before summing, because the sum is defined
 * over the packet with that field empty.
 */
#include "webrtc/sctp/crc32c.h"

#include <usrsctp.h>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace webrtc::sctp {

namespace {

constexpr size_t kChecksumOffset = 8;
constexpr size_t kCommonHeaderSize = 12;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t HardwareCrc32c(const uint8_t* p, size_t n) {
  uint64_t crc = 0xffffffffu;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    // The copy allows any alignment of p.
    std::memcpy(&v, p, 8);
    crc = _mm_crc32_u64(crc, v);
  }
  auto c = static_cast<uint32_t>(crc);
  for (; n > 0; ++p, --n) c = _mm_crc32_u8(c, *p);
  return ~c;
}

bool HaveSse42() {
  // The CPU is asked once; later calls reuse the answer.
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> data) {
#if defined(__x86_64__)
  if (HaveSse42()) return HardwareCrc32c(data.data(), data.size());
#endif
  return usrsctp_crc32c(const_cast<uint8_t*>(data.data()), data.size());
}

void SetChecksum(std::span<uint8_t> packet) {
  if (packet.size() < kCommonHeaderSize) return;
  std::memset(packet.data() + kChecksumOffset, 0, 4);
  uint32_t crc = Crc32c(packet);
  std::memcpy(packet.data() + kChecksumOffset, &crc, 4);
}

bool ChecksumOk(std::span<uint8_t> packet) {
  if (packet.size() < kCommonHeaderSize) return false;
  uint32_t carried;
  std::memcpy(&carried, packet.data() + kChecksumOffset, 4);
  std::memset(packet.data() + kChecksumOffset, 0, 4);
  uint32_t crc = Crc32c(packet);
  // Puts the field back. The packet is briefly altered during the check, so no other thread may
  // use the buffer meanwhile.
  std::memcpy(packet.data() + kChecksumOffset, &carried, 4);
  return crc == carried;
}

}  // namespace webrtc::sctp
