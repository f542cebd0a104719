/*
 * Takes an Ogg stream apart into Opus packets. Opening a reader checks the identification page and
 * skips the comment header, in that order, after which each ReadPacket call returns one packet.
 * Pages are read whole, and the current one is kept between calls with a position in its segment
 * table and one in its payload, since a page can hold several packets and a packet can run over
 * several pages. A separate function works out how long a packet plays from its first one or two
 * bytes.
 */
#include "pkg/media/mediaio/byte_source.h"
#include "pkg/oggreader/oggreader.h"

#include <algorithm>
#include <cstring>

namespace ruzodoz::oggreader {

const core::Error errNilStream = core::Error::New("stream is nil");
const core::Error errBadIDPageSignature = core::Error::New("bad header signature");
const core::Error errBadIDPageType = core::Error::New("wrong header, expected beginning of stream");
const core::Error errBadIDPageLength = core::Error::New("payload for id page must be 19 bytes");
const core::Error errBadIDPagePayloadSignature = core::Error::New("bad payload signature");
const core::Error errChecksumMismatch =
    core::Error::New("expected and actual checksum do not match");
const core::Error ErrInvalidPacket = core::Error::New("invalid opus packet");
const core::Error ErrPacketTooLarge = core::Error::New("ogg packet too large");

namespace {

// Signature 8, version 1, channels 1, pre-skip 2, sample rate 4, output gain 2 and channel map 1
// add up to 19.
constexpr std::size_t kIDPagePayloadSize = 19;

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t U64(const std::uint8_t* p) {
  // The low word comes first. Both halves are widened before the shift, because shifting a 32-bit
  // value by 32 is undefined.
  return std::uint64_t{U32(p)} | (std::uint64_t{U32(p + 4)} << 32);
}

}  // namespace

OggReader::OggReader(mediaio::ByteSourcePtr stream, bool doChecksum)
    : stream_(std::move(stream)), doChecksum_(doChecksum) {
  constexpr std::uint32_t kPoly = 0x04c11db7;
  // Entry i is the CRC of the single byte i, highest bit first. For i = 1 the bit moves up seven
  // times and leaves at the eighth shift, so entry 1 is the polynomial itself, 0x04c11db7.
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
    checksumTable_[i] = r;
  }
}

std::uint32_t OggReader::checksum(const std::uint8_t* header, const OggPage& page) const {
  std::uint32_t crc = 0;
  auto update = [&](std::uint8_t b) { crc = (crc << 8) ^ checksumTable_[((crc >> 24) ^ b) & 0xff]; };
  // Bytes 22 to 25 hold the stored checksum and count as zero, because the sum was made before it
  // was filled in. The order must be header, segment table, payload, as in the stream.
  for (std::size_t i = 0; i < kPageHeaderSize; ++i) update(i >= 22 && i < 26 ? 0 : header[i]);
  for (std::uint8_t b : page.segmentsTable) update(b);
  for (std::uint8_t b : page.payload) update(b);
  return crc;
}

// Reads the fixed header, then as many lacing values as its last byte says, then a payload as long
// as their sum. Each size comes from the part before it, so the order is fixed. Errors of the
// source go up unchanged, which lets ReadPacket recognise ErrEOF.
core::Result<OggPage> OggReader::readPage() {
  std::array<std::uint8_t, kPageHeaderSize> h;
  if (auto err = mediaio::ReadFull(*stream_, h)) return core::Fail(err);
  OggPage page;
  page.segmentsTable.resize(h[26]);
  if (auto err = mediaio::ReadFull(*stream_, page.segmentsTable)) return core::Fail(err);
  std::size_t payloadSize = 0;
  for (std::uint8_t len : page.segmentsTable) payloadSize += len;  // at most 255 * 255
  page.payload.resize(payloadSize);
  if (auto err = mediaio::ReadFull(*stream_, page.payload)) return core::Fail(err);

  std::copy_n(h.begin(), 4, page.sig.begin());
  page.version = h[4];
  page.headerType = h[5];
  page.GranulePosition = U64(h.data() + 6);
  page.serial = U32(h.data() + 14);
  page.index = U32(h.data() + 18);
  // Runs after the table and payload are in, as the sum covers both. A damaged first page
  // therefore gives errChecksumMismatch before readHeaders looks at its signature.
  if (doChecksum_ && checksum(h.data(), page) != U32(h.data() + 22))
    return core::Fail(errChecksumMismatch);
  return page;
}

core::Result<OggHeader> OggReader::readHeaders() {
  auto page = readPage();
  if (!page) return core::Fail(page.error());
  if (std::memcmp(page->sig.data(), "OggS", 4) != 0) return core::Fail(errBadIDPageSignature);
  // Compared for equality and not as a flag, so a first page with further flags set is refused
  // too.
  if (page->headerType != kHeaderTypeBeginningOfStream) return core::Fail(errBadIDPageType);
  // The exact size also makes the fixed offsets below valid, up to p[18]. An identification header
  // with a longer channel mapping is refused here.
  if (page->payload.size() != kIDPagePayloadSize) return core::Fail(errBadIDPageLength);
  const std::uint8_t* p = page->payload.data();
  if (std::memcmp(p, "OpusHead", 8) != 0) return core::Fail(errBadIDPagePayloadSignature);
  OggHeader h;
  h.Version = p[8];
  h.Channels = p[9];
  h.PreSkip = U16(p + 10);
  h.SampleRate = U32(p + 12);
  h.OutputGain = U16(p + 16);
  h.ChannelMap = p[18];
  return h;
}

void OggReader::skipCommentHeader() {
  // The comment header may span pages (large tags, cover art); it ends on the first page whose last
  // lacing value is below 255. A failure here is not the caller's concern: reading goes on after it.
  for (;;) {
    auto page = readPage();
    if (!page) return;
    // The empty check must come first, since back() on an empty table is undefined; such a page
    // does not end the header.
    if (!page->segmentsTable.empty() && page->segmentsTable.back() < 255) return;
  }
}

core::Result<std::pair<OggReader, OggHeader>> newWith(mediaio::ByteSourcePtr stream,
                                                      bool doChecksum) {
  if (!stream) return core::Fail(errNilStream);
  OggReader reader(std::move(stream), doChecksum);
  auto header = reader.readHeaders();
  if (!header) return core::Fail(header.error());
  // Must follow readHeaders, as the comment header comes right behind the identification page.
  // After it the first ReadPacket starts on a fresh page.
  reader.skipCommentHeader();
  return std::pair<OggReader, OggHeader>(std::move(reader), *header);
}

core::Result<std::pair<OggReader, OggHeader>> NewOggReader(mediaio::ByteSourcePtr stream) {
  return newWith(std::move(stream), true);
}

// Gathers lacing values until one is below 255, which ends the packet. 600 bytes are laced as 255,
// 255, 90, and 510 bytes as 255, 255, 0. If the page runs out on a 255, the loop fetches the next
// page and goes on.
core::Result<std::vector<std::uint8_t>> OggReader::ReadPacket() {
  std::vector<std::uint8_t> packet;
  bool continuing = false;  // the packet so far ended its page on a 255 lacing value
  for (;;) {
    if (!page_) {
      auto page = readPage();
      if (!page) {
        // A stream that ends right after a page ending in 255 gives what it has.
        if (continuing && core::Is(page.error(), mediaio::ErrEOF)) return packet;
        return core::Fail(page.error());
      }
      const bool continued = (page->headerType & kHeaderTypeContinued) != 0;
      page_ = std::move(*page);
      segment_ = 0;
      offset_ = 0;
      // The new page does not continue the old packet, so the packet is returned as far as it got.
      // The page is stored already, and the next call starts at its first segment.
      if (continuing && !continued) return packet;
    }
    const auto& table = page_->segmentsTable;
    if (table.empty()) {
      // A page without segments carries no data; a packet that is still open goes on with the page
      // after it.
      page_.reset();
      continue;
    }

    std::size_t len = 0;
    std::uint8_t last = 0;
    while (segment_ < table.size()) {
      last = table[segment_++];
      len += last;
      if (last < 255) break;
    }
    // Checked before the copy, so the packet never grows past the limit. The rest of this page is
    // dropped, and the next call starts with a new one.
    if (packet.size() + len > kMaxPacketSize) {
      page_.reset();
      return core::Fail(ErrPacketTooLarge);
    }
    // The payload is as long as the sum of all lacing values, so offset_ + len cannot pass its
    // end.
    packet.insert(packet.end(), page_->payload.begin() + static_cast<std::ptrdiff_t>(offset_),
                  page_->payload.begin() + static_cast<std::ptrdiff_t>(offset_ + len));
    offset_ += len;
    lastGranule_ = page_->GranulePosition;
    // From here table refers to a destroyed page; the test below uses last, which is a copy.
    if (segment_ == table.size()) page_.reset();
    if (last < 255) return packet;
    continuing = true;
  }
}

core::Result<std::chrono::nanoseconds> ParsePacketDuration(const std::vector<std::uint8_t>& packet) {
  if (packet.empty()) return core::Fail(ErrInvalidPacket);
  // The top five bits choose the frame length and the low two bits the frame count. A first byte
  // of 0xfc gives configuration 31 and code 0, which is one frame of 20 ms.
  const unsigned config = packet[0] >> 3;
  std::int64_t frameNs;
  if (config < 12) {
    static constexpr std::int64_t kSilk[] = {10000000, 20000000, 40000000, 60000000};
    frameNs = kSilk[config % 4];
  } else if (config < 16) {
    static constexpr std::int64_t kHybrid[] = {10000000, 20000000};
    // Configurations 12 and 14 are 10 ms, 13 and 15 are 20 ms.
    frameNs = kHybrid[config % 2];
  } else {
    static constexpr std::int64_t kCelt[] = {2500000, 5000000, 10000000, 20000000};
    frameNs = kCelt[config % 4];
  }
  std::int64_t frames;
  switch (packet[0] & 0x03) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      // Code 3 keeps its frame count in the low six bits of a second byte, so a packet of one byte
      // is invalid.
      if (packet.size() < 2) return core::Fail(ErrInvalidPacket);
      frames = packet[1] & 0x3f;
      break;
  }
  const std::int64_t ns = frames * frameNs;
  // 120 ms is the longest allowed: 12 frames of 10 ms pass, 13 do not.
  if (ns > 120000000) return core::Fail(ErrInvalidPacket);
  return std::chrono::nanoseconds(ns);
}

}  // namespace ruzodoz::oggreader
