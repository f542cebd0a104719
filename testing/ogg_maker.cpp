#include "testing/ogg_maker.h"

#include <algorithm>
#include <string_view>

#include "testing/little_endian.h"

namespace ruzodoz::testmedia {

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The Ogg CRC-32: polynomial 0x04C11DB7, not reflected, no initial or final inversion.
std::uint32_t Checksum(const Bytes& data) {
  std::uint32_t crc = 0;
  for (std::uint8_t v : data) {
    crc ^= std::uint32_t{v} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// One page; every packet is shorter than 255 bytes, so each is one segment.
void AppendPage(Bytes& out, std::uint8_t type, std::uint64_t granule, std::uint32_t seq,
                const std::vector<Bytes>& packets) {
  Bytes b;
  Put(b, "OggS");
  b.push_back(0);
  b.push_back(type);
  PutLE(b, granule, 8);
  PutLE(b, 0x0ddba11, 4);
  PutLE(b, seq, 4);
  PutLE(b, 0, 4);
  b.push_back(static_cast<std::uint8_t>(packets.size()));
  for (const auto& p : packets) b.push_back(static_cast<std::uint8_t>(p.size()));
  for (const auto& p : packets) b.insert(b.end(), p.begin(), p.end());
  const std::uint32_t crc = Checksum(b);
  for (int i = 0; i < 4; ++i) b[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

std::vector<std::uint8_t> MakeOggOpus(const OggOpusOptions& opts) {
  Bytes head;
  Put(head, "OpusHead");
  head.push_back(1);       // version
  head.push_back(1);       // channels
  PutLE(head, 312, 2);     // pre-skip
  PutLE(head, 48000, 4);   // input sample rate
  PutLE(head, 0, 2);       // output gain
  head.push_back(0);       // mapping family
  Bytes tags;
  Put(tags, "OpusTags");
  PutLE(tags, 0, 4);
  PutLE(tags, 0, 4);

  Bytes out;
  std::uint32_t seq = 0;
  AppendPage(out, 0x02, 0, seq++, {head});
  AppendPage(out, 0x00, 0, seq++, {tags});
  // TOC 0xF8: configuration 31 (CELT fullband, 20 ms), one frame; then a silent frame's bytes.
  const Bytes packet = {0xF8, 0xFF, 0xFE};
  const int perPage = std::max(1, opts.PacketsPerPage);
  std::uint64_t granule = 0;
  for (int sent = 0; sent < opts.Packets;) {
    const int n = std::min(perPage, opts.Packets - sent);
    sent += n;
    granule += static_cast<std::uint64_t>(n) * 960;
    AppendPage(out, sent == opts.Packets ? 0x04 : 0x00, granule, seq++, std::vector<Bytes>(n, packet));
  }
  return out;
}

}  // namespace ruzodoz::testmedia
