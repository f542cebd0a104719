/*
 * Turns received RTP payloads back into encoded frames. A parse function per codec reads one
 * packet's descriptor into a FramePart, and FrameAssembler::Push joins the parts until one carries
 * the end flag, then returns the bytes with their timestamp and key-frame flag. The buffer, the
 * last sequence number and the timestamp live on between calls, so an assembler serves one stream
 * and needs its packets in sequence order. Opus needs no assembly, and its payload is copied as it
 * is.
 */
#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/picture_id.h"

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
    if (p.i && !ReadPictureID(b, i, p.pictureID, p.pictureID15)) return core::Fail(ErrShortPacket);
    if (p.l) {
      if (!need(1)) return core::Fail(ErrShortPacket);
      p.tl0PicIdx = b[i++];
    }
    // T and K share one octet, so either flag makes it present: 0xA5 gives tid 2, y true and
    // keyIdx 5.
    if (p.t || p.k) {
      if (!need(1)) return core::Fail(ErrShortPacket);
      p.tid = b[i] >> 6;
      p.y = (b[i] & 0x20) != 0;
      p.keyIdx = b[i] & 0x1F;
      ++i;
    }
  }
  // A descriptor with no data behind it is an error too, so a parsed packet has at least one
  // payload byte.
  if (i >= b.size()) return core::Fail(ErrShortPacket);
  p.payload.assign(b.begin() + i, b.end());
  return p;
}

// The bit is inverted: clear means key frame.
bool IsVP8KeyFrame(std::span<const uint8_t> d) { return !d.empty() && (d[0] & 0x01) == 0; }

void FrameAssembler::Reset() {
  // Counts only when a frame was open, so stray packets after a drop do not raise the count again.
  if (inFrame_) ++dropped_;
  inFrame_ = false;
  buf_.clear();
}

std::optional<FrameAssembler::Frame> FrameAssembler::Push(const rtp::Packet& packet) {
  auto part = parse_(packet);
  if (!part) {
    Reset();
    return std::nullopt;
  }
  const auto& h = packet.header;
  if (part->start) {
    Reset();
    inFrame_ = true;
    timestamp_ = h.timestamp;
  } else if (!inFrame_) {
    return std::nullopt;  // the frame's start was lost
  } else if (h.sequenceNumber != static_cast<uint16_t>(lastSeq_ + 1) || h.timestamp != timestamp_) {
    // The expected number is cast back to 16 bits because lastSeq_ + 1 is an int: after 65535 it
    // must be 0, not 65536. A repeated packet fails the same test and also drops the frame.
    Reset();
    return std::nullopt;
  }
  lastSeq_ = h.sequenceNumber;
  // Checked before the copy, so buf_ stays within the limit; a frame of exactly maxFrameSize_
  // bytes still passes.
  if (buf_.size() + part->payload.size() > maxFrameSize_) {
    Reset();
    return std::nullopt;
  }
  buf_.insert(buf_.end(), part->payload.begin(), part->payload.end());
  if (!part->end) return std::nullopt;
  Frame f;
  f.data = std::move(buf_);
  f.timestamp = timestamp_;
  // Reads f.data because buf_ has just been moved from.
  f.keyFrame = isKey_(f.data);
  buf_ = {};
  inFrame_ = false;
  return f;
}

VP8FrameAssembler::VP8FrameAssembler(size_t maxFrameSize)
    : FrameAssembler(
          [](const rtp::Packet& p) -> core::Result<FramePart> {
            auto vp8 = VP8Packet::Unmarshal(p.payload);
            if (!vp8) return core::Fail(vp8.error());
            return FramePart{std::move(vp8->payload), vp8->IsPartitionHead(), p.header.marker};
          },
          IsVP8KeyFrame, maxFrameSize) {}

VP9FrameAssembler::VP9FrameAssembler(size_t maxFrameSize)
    : FrameAssembler(
          [](const rtp::Packet& p) -> core::Result<FramePart> {
            auto vp9 = VP9Packet::Unmarshal(p.payload);
            if (!vp9) return core::Fail(vp9.error());
            return FramePart{std::move(vp9->payload), vp9->b, vp9->e};
          },
          IsVP9KeyFrame, maxFrameSize) {}

core::Result<OpusPacket> OpusPacket::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.empty()) return core::Fail(ErrShortPacket);
  return OpusPacket{std::vector<uint8_t>(buf.begin(), buf.end())};
}

}  // namespace webrtc::codec
