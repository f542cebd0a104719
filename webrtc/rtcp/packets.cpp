/*
 * Converts RTCP packets between wire bytes and typed structs, and joins or splits compound
 * packets. Incoming data goes through Unmarshal, which uses ParseFrame to cut off one packet at a
 * time and UnmarshalOne to pick its parser; that parser frames the same bytes again, so it also
 * works alone. Outgoing data is sized with MarshalSize, then written by MarshalTo into a buffer of
 * at least that size. The two must agree byte for byte, because the header's length comes from the
 * computed size. No state is kept between calls.
 */
#include "webrtc/rtcp/packets.h"

#include <algorithm>
#include <cstring>

#include "webrtc/rtcp/internal.h"

namespace webrtc::rtcp {

// Used in both directions: for input that ends before its declared content, and for an output
// buffer smaller than the packet.
const core::Error ErrPacketTooShort = core::Error::New("rtcp: packet too short");
const core::Error ErrBadVersion = core::Error::New("rtcp: invalid packet version");
const core::Error ErrWrongType = core::Error::New("rtcp: wrong packet type");
const core::Error ErrBadLength = core::Error::New("rtcp: packet length does not match its content");
const core::Error ErrInvalidPadding = core::Error::New("rtcp: invalid padding");
const core::Error ErrTooManyReports = core::Error::New("rtcp: too many reports");
const core::Error ErrTooManySources = core::Error::New("rtcp: too many sources");
const core::Error ErrSDESTextTooLong = core::Error::New("rtcp: text too long");
// Covers two cases: on marshal an item typed kEnd, which would end the chunk early, and on parse a
// chunk that runs out before its END byte.
const core::Error ErrSDESMissingType = core::Error::New("rtcp: SDES item missing type");
const core::Error ErrPacketTooLong = core::Error::New("rtcp: packet too long");
const core::Error ErrInvalidChunk = core::Error::New("rtcp: invalid packet status chunk");
const core::Error ErrDeltaExceedLimit = core::Error::New("rtcp: delta exceeds limit");
const core::Error ErrEmptyCompound = core::Error::New("rtcp: empty compound packet");

using bytes::Get16;
using bytes::Get32;
using bytes::Get64;
using bytes::Put16;
using bytes::Put32;
using bytes::Put64;

namespace internal {

// Reads the header and cuts `buf` to that one packet; bytes after it are left for the caller, who
// advances by `size`. `body` points into `buf` and must not outlive it.
core::Result<Frame> ParseFrame(std::span<const uint8_t> buf) {
  auto h = Header::Unmarshal(buf);
  if (!h) return core::Fail(h.error());
  Frame f;
  f.header = *h;
  // The length field counts 32-bit words less one: 0 is a bare 4-byte header, 6 is (6 + 1) * 4 =
  // 28 bytes.
  f.size = (size_t{h->length} + 1) * 4;
  if (buf.size() < f.size) return core::Fail(ErrPacketTooShort);
  f.body = buf.subspan(kHeaderLength, f.size - kHeaderLength);
  if (h->padding) {
    if (f.body.empty()) return core::Fail(ErrInvalidPadding);
    // The last padding byte holds how many bytes to drop, itself included, so 0 is invalid and so
    // is more than the body holds. A 12-byte body ending in 4 leaves 8 bytes.
    const uint8_t pad = f.body.back();
    if (pad == 0 || pad > f.body.size()) return core::Fail(ErrInvalidPadding);
    f.body = f.body.first(f.body.size() - pad);
  }
  return f;
}

core::Result<Frame> ParseFrameOfType(std::span<const uint8_t> buf, PacketType type) {
  auto f = ParseFrame(buf);
  if (f && f->header.type != type) return core::Fail(ErrWrongType);
  return f;
}

// `buf` must hold at least 4 bytes. `count` is cut to five bits, so 32 would be written as 0; that
// is why the report and source lists are limited to 31 beforehand. 0x80 sets version 2 in the top
// two bits.
void WriteHeader(std::span<uint8_t> buf, bool padding, uint8_t count, PacketType type, size_t size) {
  buf[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  buf[1] = static_cast<uint8_t>(type);
  Put16(buf, 2, static_cast<uint16_t>(size / 4 - 1));
}

}  // namespace internal

using internal::Frame;
using internal::ParseFrameOfType;
using internal::WriteHeader;

namespace {

constexpr size_t kReportBlockLength = 24;
// The largest size the 16-bit length can express: 65536 words, or 262144 bytes. One word more
// would wrap the field to 0.
constexpr size_t kMaxPacketSize = (size_t{0xFFFF} + 1) * 4;

// Allocates `size` bytes, lets the packet's own MarshalTo fill them, then trims to what it reports
// as written. The checks stay in MarshalTo, so both ways of marshalling refuse the same packets.
core::Result<std::vector<uint8_t>> MarshalVia(size_t size, auto&& marshalTo) {
  std::vector<uint8_t> out(size);
  auto n = marshalTo(std::span<uint8_t>(out));
  if (!n) return core::Fail(n.error());
  out.resize(*n);
  return out;
}

// Reads a fixed 24 bytes with no length check, so callers compare the body with kReportBlockLength
// * count first.
ReceptionReport ParseReport(std::span<const uint8_t> b) {
  ReceptionReport r;
  r.ssrc = Get32(b, 0);
  r.fractionLost = b[4];
  r.totalLost = bytes::Get24(b, 5);
  r.lastSequenceNumber = Get32(b, 8);
  r.jitter = Get32(b, 12);
  r.lastSenderReport = Get32(b, 16);
  r.delay = Get32(b, 20);
  return r;
}

void WriteReport(std::span<uint8_t> b, const ReceptionReport& r) {
  Put32(b, 0, r.ssrc);
  b[4] = r.fractionLost;
  bytes::Put24(b, 5, r.totalLost & 0xFFFFFF);
  Put32(b, 8, r.lastSequenceNumber);
  Put32(b, 12, r.jitter);
  Put32(b, 16, r.lastSenderReport);
  Put32(b, 20, r.delay);
}

// Shared by sender and receiver reports, and run before anything is written. 31 is the largest
// five-bit count. The extension has to be whole words because the length field cannot express
// anything else: 6 bytes fail, 8 pass.
core::Error CheckReports(const std::vector<ReceptionReport>& reports, const std::vector<uint8_t>& ext) {
  if (reports.size() > 31) return ErrTooManyReports;
  for (const auto& r : reports) {
    if (r.totalLost > 0xFFFFFF) return ErrBadLength;
  }
  if (ext.size() % 4 != 0) return ErrBadLength;
  return {};
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
size_t Pad4(size_t n) { return (n + 3) / 4 * 4; }

}  // namespace

// ---- Header ----

std::vector<uint8_t> Header::Marshal() const {
  std::vector<uint8_t> out(kHeaderLength);
  out[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  out[1] = static_cast<uint8_t>(type);
  Put16(out, 2, length);
  return out;
}

core::Result<Header> Header::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < kHeaderLength) return core::Fail(ErrPacketTooShort);
  if ((buf[0] >> 6) != 2) return core::Fail(ErrBadVersion);
  Header h;
  h.padding = (buf[0] & 0x20) != 0;
  h.count = buf[0] & 0x1F;
  // The byte is cast without a check, so `type` may hold a value with no enumerator; the default
  // case of UnmarshalOne takes those.
  h.type = static_cast<PacketType>(buf[1]);
  h.length = Get16(buf, 2);
  return h;
}

// ---- Sender report ----

size_t SenderReport::MarshalSize() const {
  // 24 is the fixed sender part: SSRC 4, NTP time 8, RTP time 4, packet count 4, octet count 4.
  // Two reports and no extension give 4 + 24 + 48 = 76.
  return kHeaderLength + 24 + kReportBlockLength * reports.size() + profileExtensions.size();
}

// Nothing is written until the checks have passed, so a failure leaves `buf` untouched. A larger
// buffer is fine; the return value says how much was used.
core::Result<size_t> SenderReport::MarshalTo(std::span<uint8_t> buf) const {
  if (auto err = CheckReports(reports, profileExtensions)) return core::Fail(err);
  const size_t size = MarshalSize();
  if (size > kMaxPacketSize) return core::Fail(ErrPacketTooLong);
  if (buf.size() < size) return core::Fail(ErrPacketTooShort);
  WriteHeader(buf, false, static_cast<uint8_t>(reports.size()), PacketType::kSenderReport, size);
  Put32(buf, 4, ssrc);
  Put64(buf, 8, ntpTime);
  Put32(buf, 16, rtpTime);
  Put32(buf, 20, packetCount);
  Put32(buf, 24, octetCount);
  size_t off = 28;
  for (const auto& r : reports) {
    WriteReport(buf.subspan(off), r);
    off += kReportBlockLength;
  }
  if (!profileExtensions.empty()) std::memcpy(buf.data() + off, profileExtensions.data(), profileExtensions.size());
  return size;
}

core::Result<std::vector<uint8_t>> SenderReport::Marshal() const {
  return MarshalVia(MarshalSize(), [this](std::span<uint8_t> b) { return MarshalTo(b); });
}

core::Result<SenderReport> SenderReport::Unmarshal(std::span<const uint8_t> buf) {
  auto f = ParseFrameOfType(buf, PacketType::kSenderReport);
  if (!f) return core::Fail(f.error());
  const auto b = f->body;
  const size_t count = f->header.count;
  // One check up front covers the fixed part and the declared reports, so the reads below stay in
  // bounds. With count 1 the body needs 24 + 24 = 48 bytes.
  if (b.size() < 24 + kReportBlockLength * count) return core::Fail(ErrPacketTooShort);
  SenderReport sr;
  sr.ssrc = Get32(b, 0);
  sr.ntpTime = Get64(b, 4);
  sr.rtpTime = Get32(b, 12);
  sr.packetCount = Get32(b, 16);
  sr.octetCount = Get32(b, 20);
  size_t off = 24;
  for (size_t i = 0; i < count; ++i, off += kReportBlockLength) sr.reports.push_back(ParseReport(b.subspan(off)));
  // Whatever follows the last report becomes the extension, so trailing bytes are kept and not
  // refused.
  sr.profileExtensions.assign(b.begin() + off, b.end());
  return sr;
}

// Lists the sources the reports are about, then the sender's own SSRC last. ReceiverReport leaves
// its own out.
std::vector<uint32_t> SenderReport::DestinationSSRC() const {
  std::vector<uint32_t> out;
  for (const auto& r : reports) out.push_back(r.ssrc);
  out.push_back(ssrc);
  return out;
}

// ---- Receiver report ----

size_t ReceiverReport::MarshalSize() const {
  // Only the SSRC precedes the reports here, so a receiver report with none is 8 bytes and its
  // length field is 1.
  return kHeaderLength + 4 + kReportBlockLength * reports.size() + profileExtensions.size();
}

core::Result<size_t> ReceiverReport::MarshalTo(std::span<uint8_t> buf) const {
  if (auto err = CheckReports(reports, profileExtensions)) return core::Fail(err);
  const size_t size = MarshalSize();
  if (size > kMaxPacketSize) return core::Fail(ErrPacketTooLong);
  if (buf.size() < size) return core::Fail(ErrPacketTooShort);
  WriteHeader(buf, false, static_cast<uint8_t>(reports.size()), PacketType::kReceiverReport, size);
  Put32(buf, 4, ssrc);
  size_t off = 8;
  for (const auto& r : reports) {
    WriteReport(buf.subspan(off), r);
    off += kReportBlockLength;
  }
  if (!profileExtensions.empty()) std::memcpy(buf.data() + off, profileExtensions.data(), profileExtensions.size());
  return size;
}

core::Result<std::vector<uint8_t>> ReceiverReport::Marshal() const {
  return MarshalVia(MarshalSize(), [this](std::span<uint8_t> b) { return MarshalTo(b); });
}

core::Result<ReceiverReport> ReceiverReport::Unmarshal(std::span<const uint8_t> buf) {
  auto f = ParseFrameOfType(buf, PacketType::kReceiverReport);
  if (!f) return core::Fail(f.error());
  const auto b = f->body;
  const size_t count = f->header.count;
  if (b.size() < 4 + kReportBlockLength * count) return core::Fail(ErrPacketTooShort);
  ReceiverReport rr;
  rr.ssrc = Get32(b, 0);
  size_t off = 4;
  for (size_t i = 0; i < count; ++i, off += kReportBlockLength) rr.reports.push_back(ParseReport(b.subspan(off)));
  rr.profileExtensions.assign(b.begin() + off, b.end());
  return rr;
}

std::vector<uint32_t> ReceiverReport::DestinationSSRC() const {
  std::vector<uint32_t> out;
  for (const auto& r : reports) out.push_back(r.ssrc);
  return out;
}

// ---- Source description ----

namespace {
// One chunk: 4 bytes of source, then type, length and text per item. A single 5-byte text makes 4
// + 2 + 5 = 11, and the END byte fills the word at 12; a 6-byte text makes 13 with END and is
// padded to 16. A chunk with no items still takes 8.
size_t ChunkSize(const SourceDescriptionChunk& c) {
  size_t n = 4;
  for (const auto& it : c.items) n += 2 + it.text.size();
  return Pad4(n + 1);  // the END item, then padding to a word
}
}  // namespace

size_t SourceDescription::MarshalSize() const {
  size_t n = kHeaderLength;
  for (const auto& c : chunks) n += ChunkSize(c);
  return n;
}

core::Result<size_t> SourceDescription::MarshalTo(std::span<uint8_t> buf) const {
  if (chunks.size() > 31) return core::Fail(ErrTooManySources);
  for (const auto& c : chunks) {
    for (const auto& it : c.items) {
      // The length is one byte on the wire: 256 would be written as 0 and the text then read as
      // further items.
      if (it.text.size() > 255) return core::Fail(ErrSDESTextTooLong);
      if (it.type == SDESType::kEnd) return core::Fail(ErrSDESMissingType);
    }
  }
  const size_t size = MarshalSize();
  if (size > kMaxPacketSize) return core::Fail(ErrPacketTooLong);
  if (buf.size() < size) return core::Fail(ErrPacketTooShort);
  // Clearing first supplies the END byte and padding of each chunk; without it, old bytes in a
  // reused buffer could be read as more items.
  std::fill(buf.begin(), buf.begin() + size, uint8_t{0});
  WriteHeader(buf, false, static_cast<uint8_t>(chunks.size()), PacketType::kSourceDescription, size);
  size_t off = kHeaderLength;
  for (const auto& c : chunks) {
    const size_t start = off;
    Put32(buf, off, c.source);
    off += 4;
    for (const auto& it : c.items) {
      buf[off++] = static_cast<uint8_t>(it.type);
      buf[off++] = static_cast<uint8_t>(it.text.size());
      std::memcpy(buf.data() + off, it.text.data(), it.text.size());
      off += it.text.size();
    }
    off = start + ChunkSize(c);  // END and padding are the zeros already there
  }
  return size;
}

core::Result<std::vector<uint8_t>> SourceDescription::Marshal() const {
  return MarshalVia(MarshalSize(), [this](std::span<uint8_t> b) { return MarshalTo(b); });
}

core::Result<SourceDescription> SourceDescription::Unmarshal(std::span<const uint8_t> buf) {
  auto f = ParseFrameOfType(buf, PacketType::kSourceDescription);
  if (!f) return core::Fail(f.error());
  const auto b = f->body;
  SourceDescription sd;
  size_t off = 0;
  for (size_t i = 0; i < f->header.count; ++i) {
    if (off + 4 > b.size()) return core::Fail(ErrPacketTooShort);
    SourceDescriptionChunk c;
    c.source = Get32(b, off);
    off += 4;
    for (;;) {
      // Tested before each type byte: a chunk has to close with END, and running out of body does
      // not count as an end.
      if (off >= b.size()) return core::Fail(ErrSDESMissingType);
      const uint8_t type = b[off];
      if (type == 0) {
        off = Pad4(off + 1);  // chunks start on word boundaries, as does the body
        break;
      }
      if (off + 2 > b.size()) return core::Fail(ErrPacketTooShort);
      const size_t len = b[off + 1];
      if (off + 2 + len > b.size()) return core::Fail(ErrPacketTooShort);
      c.items.push_back({static_cast<SDESType>(type),
                         std::string(reinterpret_cast<const char*>(b.data() + off + 2), len)});
      off += 2 + len;
    }
    // Rounding up can step past the body when removed padding left it at an uneven size: END at
    // offset 8 of a 10-byte body gives 12.
    if (off > b.size()) return core::Fail(ErrPacketTooShort);
    sd.chunks.push_back(std::move(c));
  }
  // Leftover bytes mean that count and content disagree; the report types instead keep theirs as
  // an extension.
  if (off != b.size()) return core::Fail(ErrBadLength);
  return sd;
}

std::vector<uint32_t> SourceDescription::DestinationSSRC() const {
  std::vector<uint32_t> out;
  for (const auto& c : chunks) out.push_back(c.source);
  return out;
}

// ---- Goodbye ----

size_t Goodbye::MarshalSize() const {
  size_t n = kHeaderLength + 4 * sources.size();
  // The reason is a length byte plus text, padded to a word; an empty reason takes no bytes at
  // all. One source and "bye" give 4 + 4 + 4 = 12.
  if (!reason.empty()) n += Pad4(1 + reason.size());
  return n;
}

core::Result<size_t> Goodbye::MarshalTo(std::span<uint8_t> buf) const {
  // These two limits also bound the whole packet at 4 + 124 + 256 = 384 bytes, so it needs no test
  // against kMaxPacketSize.
  if (sources.size() > 31) return core::Fail(ErrTooManySources);
  if (reason.size() > 255) return core::Fail(ErrSDESTextTooLong);
  const size_t size = MarshalSize();
  if (buf.size() < size) return core::Fail(ErrPacketTooShort);
  std::fill(buf.begin(), buf.begin() + size, uint8_t{0});
  WriteHeader(buf, false, static_cast<uint8_t>(sources.size()), PacketType::kGoodbye, size);
  size_t off = kHeaderLength;
  for (uint32_t s : sources) {
    Put32(buf, off, s);
    off += 4;
  }
  if (!reason.empty()) {
    buf[off] = static_cast<uint8_t>(reason.size());
    std::memcpy(buf.data() + off + 1, reason.data(), reason.size());
  }
  return size;
}

core::Result<std::vector<uint8_t>> Goodbye::Marshal() const {
  return MarshalVia(MarshalSize(), [this](std::span<uint8_t> b) { return MarshalTo(b); });
}

core::Result<Goodbye> Goodbye::Unmarshal(std::span<const uint8_t> buf) {
  auto f = ParseFrameOfType(buf, PacketType::kGoodbye);
  if (!f) return core::Fail(f.error());
  const auto b = f->body;
  const size_t count = f->header.count;
  if (b.size() < 4 * count) return core::Fail(ErrPacketTooShort);
  Goodbye bye;
  for (size_t i = 0; i < count; ++i) bye.sources.push_back(Get32(b, 4 * i));
  const size_t off = 4 * count;
  // The reason is absent when the sources fill the body. A length byte of 0 reads the same as no
  // reason, and bytes after the text are ignored as padding.
  if (off < b.size()) {
    const size_t len = b[off];
    if (off + 1 + len > b.size()) return core::Fail(ErrPacketTooShort);
    bye.reason.assign(reinterpret_cast<const char*>(b.data() + off + 1), len);
  }
  return bye;
}

std::vector<uint32_t> Goodbye::DestinationSSRC() const { return sources; }

// ---- Generic NACK ----

std::vector<uint16_t> NackPair::PacketList() const {
  // packetID itself counts as lost, and bit i stands for packetID + i + 1. With packetID 100 and
  // lostPackets 0b101 the list is 100, 101, 103. The cast wraps past 65535, so 65535 with bit 0
  // set adds 0.
  std::vector<uint16_t> out{packetID};
  for (int i = 0; i < 16; ++i) {
    if (lostPackets & (1u << i)) out.push_back(static_cast<uint16_t>(packetID + i + 1));
  }
  return out;
}

// Greedy packing: a pair takes its first number as packetID and sets bits for later ones up to 16
// ahead; the first that does not fit opens a new pair. 10, 11, 13, 40 give {10, 0b101} and {40,
// 0}. Ascending input packs best, since a number just behind packetID has a distance near 65536
// and starts a pair of its own.
std::vector<NackPair> NackPairsFromSequenceNumbers(std::span<const uint16_t> seqs) {
  std::vector<NackPair> out;
  if (seqs.empty()) return out;
  NackPair cur{seqs[0], 0};
  for (size_t i = 1; i < seqs.size(); ++i) {
    // The unsigned 16-bit difference handles wraparound: 1 after 65535 gives 2 and sets bit 1. A
    // repeat of packetID gives 0 and is skipped; a repeat of a later number in the same pair sets
    // its bit again.
    const uint16_t d = static_cast<uint16_t>(seqs[i] - cur.packetID);
    if (d == 0) continue;
    if (d <= 16) {
      cur.lostPackets |= static_cast<uint16_t>(1u << (d - 1));
    } else {
      out.push_back(cur);
      cur = {seqs[i], 0};
    }
  }
  out.push_back(cur);
  return out;
}

size_t TransportLayerNack::MarshalSize() const { return kHeaderLength + 8 + 4 * nacks.size(); }

core::Result<size_t> TransportLayerNack::MarshalTo(std::span<uint8_t> buf) const {
  const size_t size = MarshalSize();
  if (size > kMaxPacketSize) return core::Fail(ErrPacketTooLong);
  if (buf.size() < size) return core::Fail(ErrPacketTooShort);
  WriteHeader(buf, false, kFormatNack, PacketType::kTransportSpecificFeedback, size);
  Put32(buf, 4, senderSSRC);
  Put32(buf, 8, mediaSSRC);
  size_t off = 12;
  for (const auto& n : nacks) {
    Put16(buf, off, n.packetID);
    Put16(buf, off + 2, n.lostPackets);
    off += 4;
  }
  return size;
}

core::Result<std::vector<uint8_t>> TransportLayerNack::Marshal() const {
  return MarshalVia(MarshalSize(), [this](std::span<uint8_t> b) { return MarshalTo(b); });
}

core::Result<TransportLayerNack> TransportLayerNack::Unmarshal(std::span<const uint8_t> buf) {
  auto f = ParseFrameOfType(buf, PacketType::kTransportSpecificFeedback);
  if (!f) return core::Fail(f.error());
  // In feedback packets the five-bit count field carries the format, and several formats share
  // this packet type, so both have to match.
  if (f->header.count != kFormatNack) return core::Fail(ErrWrongType);
  const auto b = f->body;
  if (b.size() < 8) return core::Fail(ErrPacketTooShort);
  if ((b.size() - 8) % 4 != 0) return core::Fail(ErrBadLength);
  TransportLayerNack n;
  n.senderSSRC = Get32(b, 0);
  n.mediaSSRC = Get32(b, 4);
  for (size_t off = 8; off < b.size(); off += 4) n.nacks.push_back({Get16(b, off), Get16(b, off + 2)});
  return n;
}

std::vector<uint32_t> TransportLayerNack::DestinationSSRC() const { return {mediaSSRC}; }

// ---- Picture loss indication ----

size_t PictureLossIndication::MarshalSize() const { return kHeaderLength + 8; }

core::Result<size_t> PictureLossIndication::MarshalTo(std::span<uint8_t> buf) const {
  if (buf.size() < MarshalSize()) return core::Fail(ErrPacketTooShort);
  WriteHeader(buf, false, kFormatPLI, PacketType::kPayloadSpecificFeedback, MarshalSize());
  Put32(buf, 4, senderSSRC);
  Put32(buf, 8, mediaSSRC);
  return MarshalSize();
}

core::Result<std::vector<uint8_t>> PictureLossIndication::Marshal() const {
  return MarshalVia(MarshalSize(), [this](std::span<uint8_t> b) { return MarshalTo(b); });
}

core::Result<PictureLossIndication> PictureLossIndication::Unmarshal(std::span<const uint8_t> buf) {
  auto f = ParseFrameOfType(buf, PacketType::kPayloadSpecificFeedback);
  if (!f) return core::Fail(f.error());
  if (f->header.count != kFormatPLI) return core::Fail(ErrWrongType);
  if (f->body.size() < 8) return core::Fail(ErrPacketTooShort);
  return PictureLossIndication{Get32(f->body, 0), Get32(f->body, 4)};
}

std::vector<uint32_t> PictureLossIndication::DestinationSSRC() const { return {mediaSSRC}; }

// ---- Extended report ----

namespace {
// Size of one block with its 4-byte block header. Each branch gives a multiple of 4, as the block
// length is written in words too. Two DLRR entries take 4 + 24 = 28; an unknown block with 5 body
// bytes takes 4 + 8 = 12.
size_t BlockSize(const ReportBlock& b) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ReceiverReferenceTimeReportBlock>) {
          return 12;
        } else if constexpr (std::is_same_v<T, DLRRReportBlock>) {
          return 4 + 12 * v.reports.size();
        } else {
          return 4 + Pad4(v.body.size());
        }
      },
      b);
}
}  // namespace

size_t ExtendedReport::MarshalSize() const {
  size_t n = kHeaderLength + 4;
  for (const auto& r : reports) n += BlockSize(r);
  return n;
}

core::Result<size_t> ExtendedReport::MarshalTo(std::span<uint8_t> buf) const {
  const size_t size = MarshalSize();
  if (size > kMaxPacketSize) return core::Fail(ErrPacketTooLong);
  if (buf.size() < size) return core::Fail(ErrPacketTooShort);
  // The count stays 0 because blocks are not counted; the parser reads on until the body ends.
  WriteHeader(buf, false, 0, PacketType::kExtendedReport, size);
  Put32(buf, 4, senderSSRC);
  size_t off = 8;
  for (const auto& block : reports) {
    const size_t bs = BlockSize(block);
    if (bs / 4 - 1 > 0xFFFF) return core::Fail(ErrPacketTooLong);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ReceiverReferenceTimeReportBlock>) {
            buf[off] = kBlockTypeRRTR;
            buf[off + 1] = 0;
            Put64(buf, off + 4, v.ntpTimestamp);
          } else if constexpr (std::is_same_v<T, DLRRReportBlock>) {
            buf[off] = kBlockTypeDLRR;
            buf[off + 1] = 0;
            size_t o = off + 4;
            for (const auto& r : v.reports) {
              Put32(buf, o, r.ssrc);
              Put32(buf, o + 4, r.lastRR);
              Put32(buf, o + 8, r.dlrr);
              o += 12;
            }
          } else {
            buf[off] = v.blockType;
            buf[off + 1] = v.typeSpecific;
            // Makes the bytes that pad the body to a word zero instead of leftovers from the
            // caller's buffer. Parsing returns the padded body, so 5 bytes come back as 8.
            std::fill(buf.begin() + off + 4, buf.begin() + off + bs, uint8_t{0});
            if (!v.body.empty()) std::memcpy(buf.data() + off + 4, v.body.data(), v.body.size());
          }
        },
        block);
    // Block length in words without the block header: 12 bytes give 2, 28 give 6.
    Put16(buf, off + 2, static_cast<uint16_t>(bs / 4 - 1));
    off += bs;
  }
  return size;
}

core::Result<std::vector<uint8_t>> ExtendedReport::Marshal() const {
  return MarshalVia(MarshalSize(), [this](std::span<uint8_t> b) { return MarshalTo(b); });
}

core::Result<ExtendedReport> ExtendedReport::Unmarshal(std::span<const uint8_t> buf) {
  auto f = ParseFrameOfType(buf, PacketType::kExtendedReport);
  if (!f) return core::Fail(f.error());
  const auto b = f->body;
  if (b.size() < 4) return core::Fail(ErrPacketTooShort);
  ExtendedReport xr;
  xr.senderSSRC = Get32(b, 0);
  size_t off = 4;
  // `off` grows by at least 4 a turn, so the loop ends even on blocks with no content. A body
  // holding only the SSRC gives no reports.
  while (off < b.size()) {
    if (off + 4 > b.size()) return core::Fail(ErrPacketTooShort);
    const uint8_t bt = b[off];
    const uint8_t ts = b[off + 1];
    const size_t len = size_t{Get16(b, off + 2)} * 4;
    if (off + 4 + len > b.size()) return core::Fail(ErrPacketTooShort);
    const auto body = b.subspan(off + 4, len);
    if (bt == kBlockTypeRRTR) {
      if (len != 8) return core::Fail(ErrBadLength);
      xr.reports.emplace_back(ReceiverReferenceTimeReportBlock{Get64(body, 0)});
    } else if (bt == kBlockTypeDLRR) {
      // An entry is three words: 24 bytes give two entries, 0 an empty block, and 16 fail.
      if (len % 12 != 0) return core::Fail(ErrBadLength);
      DLRRReportBlock d;
      for (size_t o = 0; o < len; o += 12) d.reports.push_back({Get32(body, o), Get32(body, o + 4), Get32(body, o + 8)});
      xr.reports.emplace_back(std::move(d));
    } else {
      // Other block types are copied with their type-specific byte, so they can be marshalled
      // again. For the two known types that byte is dropped on parse and written as 0.
      xr.reports.emplace_back(UnknownReportBlock{bt, ts, std::vector<uint8_t>(body.begin(), body.end())});
    }
    off += 4 + len;
  }
  return xr;
}

std::vector<uint32_t> ExtendedReport::DestinationSSRC() const {
  std::vector<uint32_t> out;
  for (const auto& r : reports) {
    if (const auto* d = std::get_if<DLRRReportBlock>(&r)) {
      for (const auto& s : d->reports) out.push_back(s.ssrc);
    }
  }
  return out;
}

// ---- Raw ----

core::Result<size_t> RawPacket::MarshalTo(std::span<uint8_t> buf) const {
  // The bytes go out as they are, header included. Only the size is checked: at least a header,
  // and whole words so that a following packet starts aligned.
  if (data.size() < kHeaderLength || data.size() % 4 != 0) return core::Fail(ErrBadLength);
  if (buf.size() < data.size()) return core::Fail(ErrPacketTooShort);
  std::memcpy(buf.data(), data.data(), data.size());
  return data.size();
}

core::Result<std::vector<uint8_t>> RawPacket::Marshal() const {
  return MarshalVia(MarshalSize(), [this](std::span<uint8_t> b) { return MarshalTo(b); });
}

core::Result<RawPacket> RawPacket::Unmarshal(std::span<const uint8_t> buf) {
  auto f = internal::ParseFrame(buf);
  if (!f) return core::Fail(f.error());
  // Copies the whole packet from `buf`, not the frame's body, so header and padding survive and
  // marshalling gives the same bytes.
  return RawPacket{std::vector<uint8_t>(buf.begin(), buf.begin() + f->size)};
}

core::Result<Header> RawPacket::GetHeader() const { return Header::Unmarshal(data); }

// ---- Compound ----

namespace {

template <typename T>
core::Result<Packet> As(std::span<const uint8_t> b) {
  auto p = T::Unmarshal(b);
  if (!p) return core::Fail(p.error());
  return Packet(std::move(*p));
}

// `b` must be exactly one packet and `h` its header. Feedback types branch again on count, which
// holds the format. A type or format with no case here is kept as a RawPacket, so an unfamiliar
// packet does not cost the rest of the compound.
core::Result<Packet> UnmarshalOne(std::span<const uint8_t> b, const Header& h) {
  switch (h.type) {
    case PacketType::kSenderReport:
      return As<SenderReport>(b);
    case PacketType::kReceiverReport:
      return As<ReceiverReport>(b);
    case PacketType::kSourceDescription:
      return As<SourceDescription>(b);
    case PacketType::kGoodbye:
      return As<Goodbye>(b);
    case PacketType::kTransportSpecificFeedback:
      if (h.count == kFormatNack) return As<TransportLayerNack>(b);
      if (h.count == kFormatTWCC) return As<TransportLayerCC>(b);
      return As<RawPacket>(b);
    case PacketType::kPayloadSpecificFeedback:
      if (h.count == kFormatPLI) return As<PictureLossIndication>(b);
      return As<RawPacket>(b);
    case PacketType::kExtendedReport:
      return As<ExtendedReport>(b);
    default:
      return As<RawPacket>(b);
  }
}

}  // namespace

// All or nothing: one malformed packet fails the call and the ones already parsed are dropped.
// Empty input is an error too.
core::Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> buf) {
  if (buf.empty()) return core::Fail(ErrEmptyCompound);
  std::vector<Packet> out;
  while (!buf.empty()) {
    auto f = internal::ParseFrame(buf);
    if (!f) return core::Fail(f.error());
    const auto one = buf.first(f->size);
    auto p = UnmarshalOne(one, f->header);
    if (!p) return core::Fail(p.error());
    out.push_back(std::move(*p));
    // ParseFrame has made sure that size is at least 4 and within `buf`, so each turn shortens it
    // and the loop ends.
    buf = buf.subspan(f->size);
  }
  return out;
}

size_t MarshalSize(const Packet& packet) {
  return std::visit([](const auto& p) { return p.MarshalSize(); }, packet);
}

// Sizes the whole compound first, then lets each packet write at the running offset into one
// allocation. The first failure discards the lot. An empty list gives an empty vector, not
// ErrEmptyCompound.
core::Result<std::vector<uint8_t>> Marshal(std::span<const Packet> packets) {
  size_t total = 0;
  for (const auto& p : packets) total += MarshalSize(p);
  std::vector<uint8_t> out(total);
  size_t off = 0;
  for (const auto& p : packets) {
    auto n = std::visit([&](const auto& v) { return v.MarshalTo(std::span<uint8_t>(out).subspan(off)); }, p);
    if (!n) return core::Fail(n.error());
    off += *n;
  }
  out.resize(off);
  return out;
}

core::Result<std::vector<uint8_t>> Marshal(const std::vector<Packet>& packets) {
  return Marshal(std::span<const Packet>(packets));
}

core::Result<std::vector<uint8_t>> MarshalPacket(const Packet& packet) {
  // Views the single packet as a span of one, so it is not copied.
  return Marshal(std::span<const Packet>(&packet, 1));
}

std::vector<uint32_t> DestinationSSRC(const Packet& packet) {
  return std::visit([](const auto& p) { return p.DestinationSSRC(); }, packet);
}

}  // namespace webrtc::rtcp
