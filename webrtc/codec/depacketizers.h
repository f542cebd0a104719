// RTP payload parsing and frame reassembly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "webrtc/rtp/packet.h"

namespace webrtc::codec {

extern const core::Error ErrShortPacket;  // payload shorter than its descriptor

// VP8 payload descriptor (RFC 7741 section 4.2) and the VP8 data behind it.
struct VP8Packet {
  bool x = false;   // extended control bits present
  bool n = false;   // non-reference frame
  bool s = false;   // start of a VP8 partition
  uint8_t pid = 0;  // partition index
  bool i = false, l = false, t = false, k = false;
  uint16_t pictureID = 0;  // 7 or 15 bits
  bool pictureID15 = false;
  uint8_t tl0PicIdx = 0;
  uint8_t tid = 0;
  bool y = false;
  uint8_t keyIdx = 0;
  std::vector<uint8_t> payload;

  static core::Result<VP8Packet> Unmarshal(std::span<const uint8_t> buf);
  // True when this packet starts a frame (S set and partition 0).
  bool IsPartitionHead() const { return s && pid == 0; }
};

// True when a VP8 frame (its first packet's VP8 data) is a key frame.
bool IsVP8KeyFrame(std::span<const uint8_t> vp8Data);

// Rebuilds VP8 frames from RTP packets in sequence order. A frame starts at a packet with S=1 and
// partition 0 and ends at the marker; a gap in sequence numbers, a timestamp change or a missing
// start drops the partial frame. Frames larger than `maxFrameSize` are dropped.
class VP8FrameAssembler {
 public:
  explicit VP8FrameAssembler(size_t maxFrameSize = 4 * 1024 * 1024) : maxFrameSize_(maxFrameSize) {}
  struct Frame {
    std::vector<uint8_t> data;
    uint32_t timestamp = 0;
    bool keyFrame = false;
  };
  // A complete frame when `packet` finishes one.
  std::optional<Frame> Push(const rtp::Packet& packet);
  // Partial frames dropped so far.
  uint64_t Dropped() const { return dropped_; }

 private:
  void Reset();
  size_t maxFrameSize_;
  std::vector<uint8_t> buf_;
  bool inFrame_ = false;
  uint16_t lastSeq_ = 0;
  uint32_t timestamp_ = 0;
  uint64_t dropped_ = 0;
};

// Opus (RFC 7587): the payload is one Opus packet.
struct OpusPacket {
  std::vector<uint8_t> payload;
  static core::Result<OpusPacket> Unmarshal(std::span<const uint8_t> buf);
};

}  // namespace webrtc::codec
