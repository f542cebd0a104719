#include "webrtc/codec/depacketizers.h"

namespace webrtc::codec {

const core::Error ErrShortPacket = core::Error::New("packet is not large enough");

core::Result<VP8Packet> VP8Packet::Unmarshal(std::span<const uint8_t> b) {
  VP8Packet p;
  size_t i = 0;
  auto need = [&](size_t n) { return i + n <= b.size(); };
  if (!need(1)) return core::Fail(ErrShortPacket);
  p.x = (b[i] & 0x80) != 0;
  p.n = (b[i] & 0x20) != 0;
  p.s = (b[i] & 0x10) != 0;
  p.pid = b[i] & 0x07;
  ++i;
  if (p.x) {
    if (!need(1)) return core::Fail(ErrShortPacket);
    p.i = (b[i] & 0x80) != 0;
    p.l = (b[i] & 0x40) != 0;
    p.t = (b[i] & 0x20) != 0;
    p.k = (b[i] & 0x10) != 0;
    ++i;
    if (p.i) {
      if (!need(1)) return core::Fail(ErrShortPacket);
      if (b[i] & 0x80) {
        if (!need(2)) return core::Fail(ErrShortPacket);
        p.pictureID15 = true;
        p.pictureID = static_cast<uint16_t>(((b[i] & 0x7F) << 8) | b[i + 1]);
        i += 2;
      } else {
        p.pictureID = b[i] & 0x7F;
        ++i;
      }
    }
    if (p.l) {
      if (!need(1)) return core::Fail(ErrShortPacket);
      p.tl0PicIdx = b[i++];
    }
    if (p.t || p.k) {
      if (!need(1)) return core::Fail(ErrShortPacket);
      p.tid = b[i] >> 6;
      p.y = (b[i] & 0x20) != 0;
      p.keyIdx = b[i] & 0x1F;
      ++i;
    }
  }
  if (i >= b.size()) return core::Fail(ErrShortPacket);
  p.payload.assign(b.begin() + i, b.end());
  return p;
}

bool IsVP8KeyFrame(std::span<const uint8_t> d) { return !d.empty() && (d[0] & 0x01) == 0; }

void VP8FrameAssembler::Reset() {
  if (inFrame_) ++dropped_;
  inFrame_ = false;
  buf_.clear();
}

std::optional<VP8FrameAssembler::Frame> VP8FrameAssembler::Push(const rtp::Packet& packet) {
  auto vp8 = VP8Packet::Unmarshal(packet.payload);
  if (!vp8) {
    Reset();
    return std::nullopt;
  }
  const auto& h = packet.header;
  if (vp8->IsPartitionHead()) {
    Reset();
    inFrame_ = true;
    timestamp_ = h.timestamp;
  } else if (!inFrame_) {
    return std::nullopt;  // the frame's start was lost
  } else if (h.sequenceNumber != static_cast<uint16_t>(lastSeq_ + 1) || h.timestamp != timestamp_) {
    Reset();
    return std::nullopt;
  }
  lastSeq_ = h.sequenceNumber;
  if (buf_.size() + vp8->payload.size() > maxFrameSize_) {
    Reset();
    return std::nullopt;
  }
  buf_.insert(buf_.end(), vp8->payload.begin(), vp8->payload.end());
  if (!h.marker) return std::nullopt;
  Frame f;
  f.data = std::move(buf_);
  f.timestamp = timestamp_;
  f.keyFrame = IsVP8KeyFrame(f.data);
  buf_ = {};
  inFrame_ = false;
  return f;
}

core::Result<OpusPacket> OpusPacket::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.empty()) return core::Fail(ErrShortPacket);
  return OpusPacket{std::vector<uint8_t>(buf.begin(), buf.end())};
}

}  // namespace webrtc::codec
