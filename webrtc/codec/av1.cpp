// AV1 RTP payload format: OBU elements behind a one-byte aggregation header Z|Y|W|W|N|-|-|-.
#include <algorithm>

#include "webrtc/codec/payloaders.h"

namespace webrtc::codec {

namespace {

constexpr uint8_t kObuSequenceHeader = 1, kObuTemporalDelimiter = 2, kObuTileList = 8, kObuPadding = 15;

size_t LebSize(size_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void PutLeb(std::vector<uint8_t>& out, size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads a LEB128 value of at most 8 bytes; false when truncated or too long.
bool ReadLeb(std::span<const uint8_t> b, size_t& off, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 8; ++i) {
    if (off >= b.size()) return false;
    const uint8_t byte = b[off++];
    v |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The OBUs of a temporal unit, each rewritten without its size field.
std::vector<std::vector<uint8_t>> ParseObus(std::span<const uint8_t> data, bool& hasSequenceHeader) {
  std::vector<std::vector<uint8_t>> obus;
  size_t off = 0;
  while (off < data.size()) {
    const uint8_t header = data[off];
    const bool ext = (header & 0x04) != 0;
    const bool hasSize = (header & 0x02) != 0;
    const uint8_t type = (header >> 3) & 0x0F;
    size_t hdrLen = ext ? 2 : 1;
    if (off + hdrLen > data.size()) break;  // truncated: keep what came before
    size_t p = off + hdrLen;
    uint64_t size = data.size() - p;
    if (hasSize) {
      if (!ReadLeb(data, p, size)) break;
      if (size > data.size() - p) break;
    }
    if (type != kObuTemporalDelimiter && type != kObuTileList && type != kObuPadding) {
      if (type == kObuSequenceHeader) hasSequenceHeader = true;
      std::vector<uint8_t> obu;
      obu.reserve(hdrLen + size);
      obu.push_back(static_cast<uint8_t>(header & ~0x02));
      if (ext) obu.push_back(data[off + 1]);
      obu.insert(obu.end(), data.begin() + p, data.begin() + p + size);
      obus.push_back(std::move(obu));
    }
    off = p + size;
  }
  return obus;
}

}  // namespace

std::vector<std::vector<uint8_t>> AV1Payloader::Payload(uint16_t mtu, std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> out;
  if (payload.empty() || mtu < 3) return out;
  bool newSequence = false;
  const auto obus = ParseObus(payload, newSequence);
  if (obus.empty()) return out;

  std::vector<uint8_t> pkt{0};  // aggregation header, W = 0: every element has a length
  bool continues = false;        // the first element of this packet continues one before it
  auto finish = [&](bool fragmentOpen) {
    pkt[0] = static_cast<uint8_t>((continues ? 0x80 : 0) | (fragmentOpen ? 0x40 : 0));
    out.push_back(std::move(pkt));
    pkt = {0};
    continues = fragmentOpen;
  };
  for (const auto& obu : obus) {
    size_t off = 0;
    while (off < obu.size()) {
      const size_t room = mtu - pkt.size();
      const size_t left = obu.size() - off;
      if (LebSize(left) + left <= room) {
        PutLeb(pkt, left);
        pkt.insert(pkt.end(), obu.begin() + off, obu.end());
        off = obu.size();
        break;
      }
      // Largest fragment whose length field and data fit in the room left.
      size_t n = room > 1 ? room - LebSize(room) : 0;
      while (n > 0 && LebSize(n) + n > room) --n;
      if (n == 0) {
        finish(false);
        continue;
      }
      PutLeb(pkt, n);
      pkt.insert(pkt.end(), obu.begin() + off, obu.begin() + off + n);
      off += n;
      finish(true);
    }
  }
  if (pkt.size() > 1) finish(false);
  if (newSequence && !out.empty()) out.front()[0] |= 0x08;
  return out;
}

}  // namespace webrtc::codec
