// RTP payload formats: cut an encoded frame into packet payloads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "webrtc/rtp/packetizer.h"

namespace webrtc::codec {

using Payloader = rtp::Payloader;

extern const core::Error ErrNoPayloader;  // "the requested codec does not have a payloader"

// By MIME type, ignoring case: video/VP8 (picture IDs on), video/VP9, video/H264, video/H265,
// video/AV1, audio/opus, audio/G722, audio/PCMU, audio/PCMA.
core::Result<std::shared_ptr<Payloader>> NewPayloader(std::string_view mimeType);

// VP8 (RFC 7741). With picture IDs, each frame carries a 15-bit picture ID (M bit set), starting
// at a random value and wrapping at 0x7FFF.
class VP8Payloader : public Payloader {
 public:
  explicit VP8Payloader(bool enablePictureID = true);
  VP8Payloader(bool enablePictureID, uint16_t firstPictureID);
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) override;
  uint16_t PictureID() const { return pictureID_; }  // the ID of the next frame

 private:
  bool enablePictureID_;
  uint16_t pictureID_;
};

// VP9 in flexible mode (I=1, F=1, 15-bit picture ID); B and E mark the frame's first and last
// packet; a key frame (P=0) has no reference indices.
class VP9Payloader : public Payloader {
 public:
  VP9Payloader();
  explicit VP9Payloader(uint16_t firstPictureID);
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) override;

 private:
  uint16_t pictureID_;
};

// H.264 (RFC 6184, packetization mode 1) from Annex-B input: a NAL unit that fits goes alone;
// SPS and PPS are held and sent as one STAP-A before the next NAL unit; larger NAL units are cut
// into FU-A fragments. AUD and filler NAL units are dropped.
class H264Payloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) override;

 private:
  std::vector<uint8_t> sps_, pps_;
};

// H.265 (RFC 7798) from Annex-B input: single NAL units, aggregation packets (AP) for runs of
// small NAL units, fragmentation units (FU) for large ones. No DONL.
class H265Payloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) override;
};

// AV1 (AV1 RTP payload format) from a low-overhead OBU stream: temporal delimiters and tile-list
// OBUs dropped, OBUs aggregated with length fields (W=0), fragments continued across packets
// with Z/Y; N set on the packet that starts a new coded video sequence.
class AV1Payloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) override;
};

// Opus (RFC 7587): one frame per packet, as it is.
class OpusPayloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) override;
};

// G.722 and G.711: the samples cut into MTU-sized pieces.
class G722Payloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) override;
};
class G711Payloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) override;
};

// Splits an Annex-B byte stream at its start codes (3 or 4 bytes); the NAL units without them.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> stream);

}  // namespace webrtc::codec
