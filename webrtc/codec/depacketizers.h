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

// One packet's share of a frame, as a depacketizer reads it.
struct FramePart {
  std::vector<uint8_t> payload;
  bool start = false;  // the frame's first packet
  bool end = false;    // the frame's last packet
};

// Rebuilds frames from RTP packets in sequence order. A frame starts at a packet that says so and
// ends at one that says so; a gap in sequence numbers, a timestamp change or a missing start drops
// the partial frame. Frames larger than `maxFrameSize` are dropped.
class FrameAssembler {
 public:
  using Parse = core::Result<FramePart> (*)(const rtp::Packet&);
  using IsKey = bool (*)(std::span<const uint8_t>);
  FrameAssembler(Parse parse, IsKey isKey, size_t maxFrameSize)
      : parse_(parse), isKey_(isKey), maxFrameSize_(maxFrameSize) {}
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
  Parse parse_;
  IsKey isKey_;
  size_t maxFrameSize_;
  std::vector<uint8_t> buf_;
  bool inFrame_ = false;
  uint16_t lastSeq_ = 0;
  uint32_t timestamp_ = 0;
  uint64_t dropped_ = 0;
};

// VP8: a frame starts at S=1 with partition 0 and ends at the marker.
class VP8FrameAssembler : public FrameAssembler {
 public:
  explicit VP8FrameAssembler(size_t maxFrameSize = 4 * 1024 * 1024);
};

// VP9 payload descriptor (draft-ietf-payload-vp9 section 4.2) and the VP9 data behind it.
struct VP9Packet {
  bool i = false, p = false, l = false, f = false, b = false, e = false, v = false, z = false;
  uint16_t pictureID = 0;  // 7 or 15 bits
  bool pictureID15 = false;
  uint8_t tid = 0, sid = 0;
  bool u = false, d = false;
  uint8_t tl0PicIdx = 0;          // non-flexible mode with layer indices
  std::vector<uint8_t> pDiffs;    // flexible mode, inter-picture references
  std::vector<uint8_t> payload;

  static core::Result<VP9Packet> Unmarshal(std::span<const uint8_t> buf);
};

// What the uncompressed header of a VP9 frame tells. The size only for a key frame whose header
// holds it, else 0.
struct VP9FrameHeader {
  bool keyFrame = false;
  uint16_t width = 0, height = 0;
};
// None when the bytes do not start a VP9 frame or end before its frame type.
std::optional<VP9FrameHeader> ParseVP9FrameHeader(std::span<const uint8_t> frame);
bool IsVP9KeyFrame(std::span<const uint8_t> frame);

// VP9 with one spatial layer: a frame runs from B to E.
class VP9FrameAssembler : public FrameAssembler {
 public:
  explicit VP9FrameAssembler(size_t maxFrameSize = 4 * 1024 * 1024);
};

// Opus (RFC 7587): the payload is one Opus packet.
struct OpusPacket {
  std::vector<uint8_t> payload;
  static core::Result<OpusPacket> Unmarshal(std::span<const uint8_t> buf);
};

}  // namespace webrtc::codec
