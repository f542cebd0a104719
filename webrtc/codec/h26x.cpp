// H.264 (RFC 6184) and H.265 (RFC 7798) payloaders.
#include <algorithm>

#include "webrtc/codec/payloaders.h"

namespace webrtc::codec {

// The returned spans point into s and are valid only as long as its bytes. Only the three-byte
// start code is searched for; the extra zero of a four-byte one falls at the end of the preceding
// unit and is trimmed there. Thus 00 00 00 01 67 finds the code at 1, trims the single byte before
// it to nothing and yields just 67.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> nals;
  // Position just past each 00 00 01.
  auto nextStart = [&](size_t from) -> std::pair<size_t, size_t> {  // {start code pos, nal pos}
    for (size_t i = from; i + 3 <= s.size(); ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return {i, i + 3};
    }
    // Both positions at the end make the last unit run to the end of the input and then stop the
    // loop.
    return {s.size(), s.size()};
  };
  auto push = [&](size_t b, size_t e) {
    while (e > b && s[e - 1] == 0) --e;  // zero bytes before a start code are not NAL data
    // Empty units are left out, which lets callers read nal[0] without a check.
    if (e > b) nals.push_back(s.subspan(b, e - b));
  };
  auto [code, nal] = nextStart(0);
  // Without any start code, code equals s.size(), so the whole input becomes one unit.
  if (code != 0) push(0, code);  // data before the first start code
  while (nal < s.size()) {
    auto [nextCode, nextNal] = nextStart(nal);
    push(nal, nextCode);
    nal = nextNal;
  }
  return nals;
}

// ---- H.264 ----

namespace {

constexpr uint8_t kH264SPS = 7, kH264PPS = 8, kH264AUD = 9, kH264Filler = 12, kH264STAPA = 24,
                  kH264FUA = 28;

void H264Emit(uint16_t mtu, std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) {
  if (nal.size() <= mtu) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  // Two bytes go to the FU headers, so a smaller mtu leaves no room for data and nothing is
  // emitted.
  if (mtu <= 2 || nal.size() < 2) return;
  // The indicator keeps the top three bits of the NAL header, and the real type moves to the
  // second byte. For 0x65 the indicator is 0x7C, and the second byte is 0x85 in the first
  // fragment, 0x05 in between and 0x45 in the last.
  const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kH264FUA);
  const uint8_t type = nal[0] & 0x1F;
  // The NAL header is left out because a receiver rebuilds it from those two bytes.
  const auto data = nal.subspan(1);
  const size_t maxFragment = mtu - 2;
  for (size_t off = 0; off < data.size(); off += maxFragment) {
    const size_t n = std::min(maxFragment, data.size() - off);
    std::vector<uint8_t> pkt(2 + n);
    pkt[0] = indicator;
    pkt[1] = type;
    if (off == 0) pkt[1] |= 0x80;
    // Start and end never meet in one fragment: the unit is larger than mtu, so its data needs at
    // least two.
    if (off + n == data.size()) pkt[1] |= 0x40;
    std::copy_n(data.begin() + off, n, pkt.begin() + 2);
    out.push_back(std::move(pkt));
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> H264Payloader::Payload(uint16_t mtu, std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> out;
  if (payload.empty() || mtu == 0) return out;
  for (auto nal : SplitAnnexB(payload)) {
    const uint8_t type = nal[0] & 0x1F;
    // Skipped before the parameter sets are looked at, so these units do not release them.
    if (type == kH264AUD || type == kH264Filler) continue;
    if (type == kH264SPS) {
      // Held in a member, so a set at the end of one call goes out with the next call's first
      // other unit. A newer one replaces it.
      sps_.assign(nal.begin(), nal.end());
      continue;
    }
    if (type == kH264PPS) {
      pps_.assign(nal.begin(), nal.end());
      continue;
    }
    if (!sps_.empty() && !pps_.empty()) {
      // One header byte, then a two-byte length before each set: 10 and 4 bytes make 19.
      const size_t stapSize = 1 + 2 + sps_.size() + 2 + pps_.size();
      if (stapSize <= mtu && sps_.size() <= 0xFFFF && pps_.size() <= 0xFFFF) {
        std::vector<uint8_t> stap;
        stap.reserve(stapSize);
        // The packet takes the higher importance of the two sets.
        const uint8_t nri = std::max(sps_[0] & 0x60, pps_[0] & 0x60);
        stap.push_back(static_cast<uint8_t>(nri | kH264STAPA));
        for (const auto* p : {&sps_, &pps_}) {
          stap.push_back(static_cast<uint8_t>(p->size() >> 8));
          stap.push_back(static_cast<uint8_t>(p->size()));
          stap.insert(stap.end(), p->begin(), p->end());
        }
        out.push_back(std::move(stap));
      } else {
        // Too large to aggregate: send them as they are rather than lose them.
        H264Emit(mtu, sps_, out);
        H264Emit(mtu, pps_, out);
      }
    } else if (!sps_.empty()) {
      H264Emit(mtu, sps_, out);
    } else if (!pps_.empty()) {
      H264Emit(mtu, pps_, out);
    }
    // Sent once, the sets must not be repeated before the next unit.
    sps_.clear();
    pps_.clear();
    H264Emit(mtu, nal, out);
  }
  return out;
}

// ---- H.265 ----

namespace {

constexpr uint8_t kH265AP = 48, kH265FU = 49, kH265AUD = 35;

uint8_t H265Type(std::span<const uint8_t> nal) { return (nal[0] >> 1) & 0x3F; }

void H265Fragment(uint16_t mtu, std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) {
  if (mtu <= 3 || nal.size() < 3) return;
  const uint8_t type = H265Type(nal);
  // PayloadHdr keeps F, LayerId and TID of the NAL unit with the type set to FU.
  const uint8_t h0 = static_cast<uint8_t>((nal[0] & 0x81) | (kH265FU << 1));
  // The second header byte is copied unchanged. In the first, only the type is replaced: 0x26
  // (type 19) becomes 0x62, and the third byte carries 19 with the start or end flag.
  const uint8_t h1 = nal[1];
  const auto data = nal.subspan(2);
  const size_t maxFragment = mtu - 3;
  for (size_t off = 0; off < data.size(); off += maxFragment) {
    const size_t n = std::min(maxFragment, data.size() - off);
    std::vector<uint8_t> pkt(3 + n);
    pkt[0] = h0;
    pkt[1] = h1;
    pkt[2] = type;
    if (off == 0) pkt[2] |= 0x80;
    if (off + n == data.size()) pkt[2] |= 0x40;
    std::copy_n(data.begin() + off, n, pkt.begin() + 3);
    out.push_back(std::move(pkt));
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> H265Payloader::Payload(uint16_t mtu, std::span<const uint8_t> payload) {
  std::vector<std::vector<uint8_t>> out;
  if (payload.empty() || mtu == 0) return out;
  std::vector<std::span<const uint8_t>> agg;
  size_t aggSize = 2;  // PayloadHdr
  auto flush = [&] {
    // A lone unit goes out as it is, without the aggregation header and length.
    if (agg.size() == 1) {
      out.emplace_back(agg[0].begin(), agg[0].end());
    } else if (agg.size() > 1) {
      std::vector<uint8_t> ap;
      ap.reserve(aggSize);
      // F is the OR, LayerId and TID the lowest of the aggregated units.
      uint8_t f = 0, layer = 0x3F, tid = 7;
      for (auto n : agg) {
        f |= n[0] & 0x80;
        // The layer number has six bits, split between the lowest bit of the first byte and the
        // top five of the second.
        layer = std::min<uint8_t>(layer, static_cast<uint8_t>(((n[0] & 1) << 5) | (n[1] >> 3)));
        tid = std::min<uint8_t>(tid, n[1] & 7);
      }
      ap.push_back(static_cast<uint8_t>(f | (kH265AP << 1) | (layer >> 5)));
      ap.push_back(static_cast<uint8_t>(((layer & 0x1F) << 3) | tid));
      for (auto n : agg) {
        ap.push_back(static_cast<uint8_t>(n.size() >> 8));
        ap.push_back(static_cast<uint8_t>(n.size()));
        ap.insert(ap.end(), n.begin(), n.end());
      }
      out.push_back(std::move(ap));
    }
    agg.clear();
    aggSize = 2;
  };
  for (auto nal : SplitAnnexB(payload)) {
    if (nal.size() < 2) continue;  // not even a NAL unit header
    if (H265Type(nal) == kH265AUD) continue;
    if (nal.size() > mtu) {
      // What is waiting must leave first, or the fragments would overtake earlier units.
      flush();
      H265Fragment(mtu, nal, out);
      continue;
    }
    // With mtu 1200 and a 600-byte unit waiting, aggSize is 604, so 594 more bytes just fit and
    // 595 force a flush. A unit within mtu but too large to aggregate waits alone until the next
    // flush sends it whole.
    if (aggSize + 2 + nal.size() > mtu) flush();
    agg.push_back(nal);
    aggSize += 2 + nal.size();
  }
  // Nothing is kept for the next call.
  flush();
  return out;
}

}  // namespace webrtc::codec
