/*
 * Cuts encoded frames into RTP payloads and picks the payloader for a MIME type. The VP8 and VP9
 * payloaders put a descriptor before each fragment and keep a picture ID that moves on once per
 * frame, so one object must serve one stream and get its frames in order. The audio payloaders
 * hold no state: Opus passes its packet through whole, while G.722 and G.711 are cut by size
 * alone.
 */
#include "webrtc/codec/payloaders.h"

#include "webrtc/codec/depacketizers.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace webrtc::codec {

const core::Error ErrNoPayloader = core::Error::New("the requested codec does not have a payloader");

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters, since std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Cuts `payload` into pieces of at most `mtu` bytes.
std::vector<std::vector<uint8_t>> Cut(uint16_t mtu, std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> out;
  // A zero step would never end the loop below.
  if (mtu == 0) return out;
  for (size_t off = 0; off < payload.size(); off += mtu) {
    const size_t n = std::min<size_t>(mtu, payload.size() - off);
    out.emplace_back(payload.begin() + off, payload.begin() + off + n);
  }
  return out;
}

// Masked to the 15 bits that the descriptor can carry.
uint16_t RandomPictureID() { return static_cast<uint16_t>(rtp::RandomUint32() & 0x7FFF); }

}  // namespace

// Each call makes a new object, so picture IDs and held parameter sets are not shared between
// streams.
core::Result<std::shared_ptr<Payloader>> NewPayloader(std::string_view mimeType) {
  const std::string m = Lower(mimeType);
  if (m == "video/h264") return std::make_shared<H264Payloader>();
  if (m == "video/h265") return std::make_shared<H265Payloader>();
  if (m == "audio/opus") return std::make_shared<OpusPayloader>();
  if (m == "video/vp8") return std::make_shared<VP8Payloader>(true);
  if (m == "video/vp9") return std::make_shared<VP9Payloader>();
  if (m == "video/av1") return std::make_shared<AV1Payloader>();
  if (m == "audio/g722") return std::make_shared<G722Payloader>();
  if (m == "audio/pcmu" || m == "audio/pcma") return std::make_shared<G711Payloader>();
  return core::Fail(ErrNoPayloader);
}

// ---- VP8 ----

VP8Payloader::VP8Payloader(bool enablePictureID) : VP8Payloader(enablePictureID, RandomPictureID()) {}

VP8Payloader::VP8Payloader(bool enablePictureID, uint16_t firstPictureID)
    : enablePictureID_(enablePictureID), pictureID_(firstPictureID & 0x7FFF) {}

std::vector<std::vector<uint8_t>> VP8Payloader::Payload(uint16_t mtu, std::span<const uint8_t> payload) {
  // Descriptor: X|R|N|S|R|PID, then with picture IDs I|L|T|K|RSV and a 15-bit ID (M set).
  const size_t headerSize = enablePictureID_ ? 4 : 1;
  std::vector<std::vector<uint8_t>> out;
  // Also keeps the subtraction below from wrapping. An early return leaves the picture ID as it
  // was, because no frame was sent.
  if (payload.empty() || mtu <= headerSize) return out;
  const size_t maxFragment = mtu - headerSize;
  for (size_t off = 0; off < payload.size(); off += maxFragment) {
    const size_t n = std::min(maxFragment, payload.size() - off);
    std::vector<uint8_t> pkt(headerSize + n);
    // Only the first fragment has the start bit; the partition index stays 0 in all of them.
    pkt[0] = off == 0 ? 0x10 : 0x00;
    if (enablePictureID_) {
      pkt[0] |= 0x80;
      pkt[1] = 0x80;
      // The top bit announces the 15-bit form: ID 0x0123 is written as 0x81, 0x23.
      pkt[2] = static_cast<uint8_t>(0x80 | (pictureID_ >> 8));
      pkt[3] = static_cast<uint8_t>(pictureID_);
    }
    std::copy_n(payload.begin() + off, n, pkt.begin() + headerSize);
    out.push_back(std::move(pkt));
  }
  // Moved on after the loop, so all fragments of a frame share one ID; 0x7FFF is followed by 0.
  pictureID_ = (pictureID_ + 1) & 0x7FFF;
  return out;
}

// ---- VP9 ----

VP9Payloader::VP9Payloader() : VP9Payloader(RandomPictureID()) {}
VP9Payloader::VP9Payloader(uint16_t firstPictureID) : pictureID_(firstPictureID & 0x7FFF) {}

std::vector<std::vector<uint8_t>> VP9Payloader::Payload(uint16_t mtu, std::span<const uint8_t> payload) {
  // Flexible mode: I|P|L|F|B|E|V|Z, M + 15-bit picture ID, and for an inter frame one reference
  // index (the previous picture).
  std::vector<std::vector<uint8_t>> out;
  if (payload.empty()) return out;
  // Decided once on the whole frame, because later fragments do not contain the frame header.
  const bool key = IsVP9KeyFrame(payload);
  // An inter frame needs one more byte for its reference index.
  const size_t headerSize = key ? 3 : 4;
  if (mtu <= headerSize) return out;
  const size_t maxFragment = mtu - headerSize;
  for (size_t off = 0; off < payload.size(); off += maxFragment) {
    const size_t n = std::min(maxFragment, payload.size() - off);
    std::vector<uint8_t> pkt(headerSize + n);
    uint8_t flags = 0x80 | 0x10;  // I, F
    if (!key) flags |= 0x40;      // P
    if (off == 0) flags |= 0x08;  // B
    // A frame that fits one packet gets both B and E, so a key frame then has flags 0x9C.
    if (off + n == payload.size()) flags |= 0x04;  // E
    pkt[0] = flags;
    pkt[1] = static_cast<uint8_t>(0x80 | (pictureID_ >> 8));
    pkt[2] = static_cast<uint8_t>(pictureID_);
    // The difference of 1 names the previous picture because the ID grows by one for each frame
    // sent.
    if (!key) pkt[3] = 1 << 1;  // P_DIFF 1, N 0
    std::copy_n(payload.begin() + off, n, pkt.begin() + headerSize);
    out.push_back(std::move(pkt));
  }
  pictureID_ = (pictureID_ + 1) & 0x7FFF;
  return out;
}

// ---- Audio ----

std::vector<std::vector<uint8_t>> OpusPayloader::Payload(uint16_t, std::span<const uint8_t> payload) {
  // An Opus packet is never split; the payload-size limit further down refuses oversized ones.
  if (payload.empty()) return {};
  // The result may exceed the mtu, which is ignored here.
  return {std::vector<uint8_t>(payload.begin(), payload.end())};
}

std::vector<std::vector<uint8_t>> G722Payloader::Payload(uint16_t mtu, std::span<const uint8_t> payload) {
  // An mtu of 160 turns 400 bytes into pieces of 160, 160 and 80.
  return Cut(mtu, payload);
}

std::vector<std::vector<uint8_t>> G711Payloader::Payload(uint16_t mtu, std::span<const uint8_t> payload) {
  // Empty input gives no pieces, as does an mtu of 0.
  return Cut(mtu, payload);
}

}  // namespace webrtc::codec
