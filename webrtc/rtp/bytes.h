// Big-endian reads and writes shared by the packet code of the stack. Callers check bounds.
#pragma once

#include <cstdint>
#include <span>

namespace webrtc::bytes {

inline uint16_t Get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
// The top byte of the result stays zero, so it never exceeds 0xFFFFFF.
inline uint32_t Get24(std::span<const uint8_t> b, size_t off) {
  return (uint32_t{b[off]} << 16) | (uint32_t{b[off + 1]} << 8) | b[off + 2];
}
// Each shifted byte is widened to unsigned first, since a byte of 0x80 or more shifted by 24 as an
// int would reach the sign bit.
inline uint32_t Get32(std::span<const uint8_t> b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}
// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
inline uint64_t Get64(std::span<const uint8_t> b, size_t off) {
  return (uint64_t{Get32(b, off)} << 32) | Get32(b, off + 4);
}
inline void Put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
// Bits above the low 24 are dropped without notice, so a caller must range-check or mask the
// value.
inline void Put24(std::span<uint8_t> b, size_t off, uint32_t v) {
  b[off] = static_cast<uint8_t>(v >> 16);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
  b[off + 2] = static_cast<uint8_t>(v);
}
inline void Put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  b[off] = static_cast<uint8_t>(v >> 24);
  b[off + 1] = static_cast<uint8_t>(v >> 16);
  b[off + 2] = static_cast<uint8_t>(v >> 8);
  b[off + 3] = static_cast<uint8_t>(v);
}
inline void Put64(std::span<uint8_t> b, size_t off, uint64_t v) {
  Put32(b, off, static_cast<uint32_t>(v >> 32));
  Put32(b, off + 4, static_cast<uint32_t>(v));
}

}  // namespace webrtc::bytes
