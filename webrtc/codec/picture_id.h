// The picture ID that VP8 and VP9 payload descriptors share: 7 bits, or 15 when the first bit
// (M) is set.
//
//   size_t i = 1;
//   if (!ReadPictureID(payload, i, p.pictureID, p.pictureID15)) return core::Fail(ErrShortPacket);
//
// Lifetime: a function over the caller's bytes. Threads: any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc::codec {

// Reads the picture ID at b[i] and moves i past it; false when the bytes end first.
inline bool ReadPictureID(std::span<const uint8_t> b, size_t& i, uint16_t& id, bool& is15) {
  if (i >= b.size()) return false;
  is15 = (b[i] & 0x80) != 0;
  if (!is15) {
    id = b[i++] & 0x7F;
    return true;
  }
  if (i + 2 > b.size()) return false;
  id = static_cast<uint16_t>(((b[i] & 0x7F) << 8) | b[i + 1]);
  i += 2;
  return true;
}

}  // namespace webrtc::codec
