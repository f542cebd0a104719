// VP9 over RTP: the payload descriptor and the frame header fields a receiver needs.
#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/picture_id.h"

namespace webrtc::codec {

// Reads the descriptor front to back with i as the cursor, checking the length before each read,
// because every optional field shifts those after it.
core::Result<VP9Packet> VP9Packet::Unmarshal(std::span<const uint8_t> b) {
  VP9Packet p;
  size_t i = 0;
  auto need = [&](size_t n) { return i + n <= b.size(); };
  if (!need(1)) return core::Fail(ErrShortPacket);
  p.i = (b[i] & 0x80) != 0;
  p.p = (b[i] & 0x40) != 0;
  p.l = (b[i] & 0x20) != 0;
  p.f = (b[i] & 0x10) != 0;
  p.b = (b[i] & 0x08) != 0;
  p.e = (b[i] & 0x04) != 0;
  p.v = (b[i] & 0x02) != 0;
  p.z = (b[i] & 0x01) != 0;
  ++i;
  if (p.i && !ReadPictureID(b, i, p.pictureID, p.pictureID15)) return core::Fail(ErrShortPacket);
  if (p.l) {
    if (!need(1)) return core::Fail(ErrShortPacket);
    p.tid = b[i] >> 5;
    p.u = (b[i] & 0x10) != 0;
    p.sid = (b[i] >> 1) & 0x07;
    p.d = (b[i] & 0x01) != 0;
    ++i;
    // Only non-flexible mode carries this byte after the layer indices.
    if (!p.f) {
      if (!need(1)) return core::Fail(ErrShortPacket);
      p.tl0PicIdx = b[i++];
    }
  }
  if (p.f && p.p) {
    // Up to three references, each byte saying whether another follows.
    for (;;) {
      // A fourth reference fails just as a truncated list does.
      if (!need(1) || p.pDiffs.size() == 3) return core::Fail(ErrShortPacket);
      p.pDiffs.push_back(b[i] >> 1);
      if ((b[i++] & 0x01) == 0) break;
    }
  }
  if (p.v) {
    // The scalability structure is skipped: one spatial layer is all a receiver here decodes.
    if (!need(1)) return core::Fail(ErrShortPacket);
    const size_t layers = (b[i] >> 5) + 1;
    const bool sizes = (b[i] & 0x10) != 0, groups = (b[i] & 0x08) != 0;
    ++i;
    if (sizes) {
      // Each layer has a 16-bit width and height, so 1 to 8 layers take 4 to 32 bytes.
      if (!need(4 * layers)) return core::Fail(ErrShortPacket);
      i += 4 * layers;
    }
    if (groups) {
      if (!need(1)) return core::Fail(ErrShortPacket);
      const size_t n = b[i++];
      for (size_t g = 0; g < n; ++g) {
        if (!need(1)) return core::Fail(ErrShortPacket);
        // Bits 2 and 3 give the number of reference bytes that follow, 0 to 3.
        const size_t refs = (b[i++] >> 2) & 0x03;
        if (!need(refs)) return core::Fail(ErrShortPacket);
        i += refs;
      }
    }
  }
  // A descriptor with no frame data behind it is an error, so a returned payload is never empty.
  if (i >= b.size()) return core::Fail(ErrShortPacket);
  p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
  return p;
}

std::optional<VP9FrameHeader> ParseVP9FrameHeader(std::span<const uint8_t> f) {
  size_t bit = 0;
  bool short_ = false;
  auto read = [&](int n) -> uint32_t {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k, ++bit) {
      // Running out of bits sets a flag that stays set, so callers can check once after several
      // reads.
      if (bit / 8 >= f.size()) {
        short_ = true;
        return 0;
      }
      v = (v << 1) | ((f[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
  };
  if (read(2) != 2) return std::nullopt;  // frame_marker
  // The low profile bit comes first: 0xA0 reads as lo 1, hi 0, profile 1.
  const uint32_t lo = read(1), hi = read(1);
  const uint32_t profile = (hi << 1) | lo;
  if (profile == 3 && read(1) != 0) return std::nullopt;
  if (read(1) != 0) return short_ ? std::nullopt : std::optional(VP9FrameHeader{});  // show_existing_frame
  VP9FrameHeader h;
  h.keyFrame = read(1) == 0;
  (void)read(2);  // show_frame, error_resilient_mode
  if (short_) return std::nullopt;
  if (!h.keyFrame) return h;
  // A key frame with a wrong or cut-off sync code is still reported as one, but without
  // dimensions.
  if (read(24) != 0x498342) return h;  // frame_sync_code
  if (profile >= 2) (void)read(1);     // ten_or_twelve_bit
  const uint32_t colorSpace = read(3);
  if (colorSpace != 7) {  // not CS_RGB
    (void)read(1);        // color_range
    if (profile == 1 || profile == 3) (void)read(3);  // subsampling, reserved
  } else if (profile == 1 || profile == 3) {
    (void)read(1);
  }
  const uint32_t w = read(16), hh = read(16);
  if (!short_) {
    // The stream stores each dimension less one: 639 means 640.
    h.width = static_cast<uint16_t>(w + 1);
    h.height = static_cast<uint16_t>(hh + 1);
  }
  return h;
}

// A header that cannot be parsed counts as no key frame.
bool IsVP9KeyFrame(std::span<const uint8_t> f) {
  auto h = ParseVP9FrameHeader(f);
  return h && h->keyFrame;
}

}  // namespace webrtc::codec
