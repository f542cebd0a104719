// Transport-wide congestion control feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01).
#include <algorithm>
#include <cstring>

#include "webrtc/rtcp/internal.h"
#include "webrtc/rtcp/packets.h"

namespace webrtc::rtcp {

using bytes::Get16;
using bytes::Get32;
using bytes::Put16;
using bytes::Put32;

namespace {

constexpr size_t kFixedLength = 16;  // SSRCs, base, count, reference time, feedback count
// A run-length word has 13 bits left for the length after the type bit and two symbol bits, so
// 8191 is the longest run one chunk can carry.
constexpr uint16_t kMaxRunLength = 0x1FFF;

// The two-bit field can also hold the value 3. It is kept as a symbol but has no delta here, so
// PacketResults reports it as not received.
bool HasDelta(SymbolType s) {
  return s == SymbolType::kReceivedSmallDelta || s == SymbolType::kReceivedLargeDelta;
}

size_t DeltaSize(SymbolType s) { return s == SymbolType::kReceivedLargeDelta ? 2 : 1; }

// MarshalTo compares this with MarshalSize to decide on padding, so it must count exactly the
// bytes that MarshalTo writes.
size_t UnpaddedSize(const TransportLayerCC& p) {
  size_t n = kHeaderLength + kFixedLength + 2 * p.packetChunks.size();
  for (const auto& d : p.recvDeltas) n += DeltaSize(d.type);
  return n;
}

// Appends the statuses a chunk stands for.
void Expand(const PacketStatusChunk& chunk, std::vector<SymbolType>& out, size_t limit) {
  // The last chunk may stand for more packets than remain: a seven-symbol vector with four still
  // due adds four statuses, and its other three are filler.
  if (const auto* r = std::get_if<RunLengthChunk>(&chunk)) {
    for (uint16_t i = 0; i < r->runLength && out.size() < limit; ++i) out.push_back(r->symbol);
  } else {
    for (auto s : std::get<StatusVectorChunk>(chunk).symbols) {
      if (out.size() >= limit) break;
      out.push_back(s);
    }
  }
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 /
  // 64000 gives 0 and becomes -1. Start relies on this for a first delta that is not negative.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

size_t TransportLayerCC::MarshalSize() const { return (UnpaddedSize(*this) + 3) / 4 * 4; }

// Values are checked as they are written, so after an error in a chunk or delta the buffer already
// holds part of a packet and must be discarded. packetStatusCount is written as it stands; the
// chunks and deltas have to agree with it beforehand.
core::Result<size_t> TransportLayerCC::MarshalTo(std::span<uint8_t> buf) const {
  const size_t raw = UnpaddedSize(*this);
  const size_t size = MarshalSize();
  // The header's 16-bit length holds the number of words minus one, which allows 65536 words.
  if (size > (size_t{0xFFFF} + 1) * 4) return core::Fail(ErrPacketTooLong);
  if (buf.size() < size) return core::Fail(ErrPacketTooShort);
  if (referenceTime > 0xFFFFFF) return core::Fail(ErrBadLength);
  internal::WriteHeader(buf, size != raw, kFormatTWCC, PacketType::kTransportSpecificFeedback, size);
  Put32(buf, 4, senderSSRC);
  Put32(buf, 8, mediaSSRC);
  Put16(buf, 12, baseSequenceNumber);
  Put16(buf, 14, packetStatusCount);
  bytes::Put24(buf, 16, referenceTime);
  buf[19] = fbPktCount;
  size_t off = 20;
  for (const auto& chunk : packetChunks) {
    uint16_t word = 0;
    if (const auto* r = std::get_if<RunLengthChunk>(&chunk)) {
      if (r->runLength > kMaxRunLength) return core::Fail(ErrInvalidChunk);
      // Type bit 0, two symbol bits, then the length: a run of five small deltas is 1 << 13 | 5,
      // or 0x2005.
      word = static_cast<uint16_t>((static_cast<uint16_t>(r->symbol) & 0x3) << 13 | r->runLength);
    } else {
      const auto& v = std::get<StatusVectorChunk>(chunk);
      const size_t cap = v.twoBitSymbols ? 7 : 14;
      if (v.symbols.size() > cap) return core::Fail(ErrInvalidChunk);
      word = static_cast<uint16_t>(0x8000 | (v.twoBitSymbols ? 0x4000 : 0));
      for (size_t i = 0; i < v.symbols.size(); ++i) {
        const auto s = static_cast<uint16_t>(v.symbols[i]);
        if (v.twoBitSymbols) {
          // The first symbol takes bits 13 and 12, the seventh bits 1 and 0. Positions without a
          // symbol stay zero, and the status count tells a reader where to stop.
          word |= static_cast<uint16_t>((s & 0x3) << (12 - 2 * i));
        } else {
          // One bit can tell only not received from small delta; a large delta needs the two-bit
          // form.
          if (s > 1) return core::Fail(ErrInvalidChunk);
          word |= static_cast<uint16_t>(s << (13 - i));
        }
      }
    }
    Put16(buf, off, word);
    off += 2;
  }
  for (const auto& d : recvDeltas) {
    const int64_t ticks = d.deltaUs / kTWCCDeltaScaleUs;
    if (d.type == SymbolType::kReceivedSmallDelta) {
      if (ticks < 0 || ticks > 0xFF) return core::Fail(ErrDeltaExceedLimit);
      buf[off++] = static_cast<uint8_t>(ticks);
    } else if (d.type == SymbolType::kReceivedLargeDelta) {
      if (ticks < -32768 || ticks > 32767) return core::Fail(ErrDeltaExceedLimit);
      // Negative ticks go out in two's complement: -1000 us is -4 ticks, written as 0xFFFC.
      Put16(buf, off, static_cast<uint16_t>(static_cast<int16_t>(ticks)));
      off += 2;
    } else {
      return core::Fail(ErrInvalidChunk);
    }
  }
  if (size != raw) {
    std::fill(buf.begin() + off, buf.begin() + size, uint8_t{0});
    // RTCP padding ends with its own length, here 1 to 3, which a reader needs to strip it.
    buf[size - 1] = static_cast<uint8_t>(size - raw);
  }
  return size;
}

core::Result<std::vector<uint8_t>> TransportLayerCC::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out);
  if (!n) return core::Fail(n.error());
  return out;
}

// Reads chunks until they cover the status count, then the deltas. Those have no count of their
// own: their number and sizes follow only from the statuses. Offsets are into the body, so they
// are four less than in MarshalTo.
core::Result<TransportLayerCC> TransportLayerCC::Unmarshal(std::span<const uint8_t> buf) {
  auto f = internal::ParseFrameOfType(buf, PacketType::kTransportSpecificFeedback);
  if (!f) return core::Fail(f.error());
  if (f->header.count != kFormatTWCC) return core::Fail(ErrWrongType);
  const auto b = f->body;
  if (b.size() < kFixedLength) return core::Fail(ErrPacketTooShort);
  TransportLayerCC p;
  p.senderSSRC = Get32(b, 0);
  p.mediaSSRC = Get32(b, 4);
  p.baseSequenceNumber = Get16(b, 8);
  p.packetStatusCount = Get16(b, 10);
  p.referenceTime = bytes::Get24(b, 12);
  p.fbPktCount = b[15];

  size_t off = kFixedLength;
  std::vector<SymbolType> statuses;
  statuses.reserve(p.packetStatusCount);
  // A zero-length run adds no status but still consumes two bytes, so the loop ends at the bounds
  // check at the latest.
  while (statuses.size() < p.packetStatusCount) {
    if (off + 2 > b.size()) return core::Fail(ErrPacketTooShort);
    const uint16_t word = Get16(b, off);
    off += 2;
    PacketStatusChunk chunk;
    if ((word & 0x8000) == 0) {
      chunk = RunLengthChunk{static_cast<SymbolType>((word >> 13) & 0x3), static_cast<uint16_t>(word & kMaxRunLength)};
    } else {
      StatusVectorChunk v;
      v.twoBitSymbols = (word & 0x4000) != 0;
      if (v.twoBitSymbols) {
        for (int i = 0; i < 7; ++i) v.symbols.push_back(static_cast<SymbolType>((word >> (12 - 2 * i)) & 0x3));
      } else {
        for (int i = 0; i < 14; ++i) v.symbols.push_back(static_cast<SymbolType>((word >> (13 - i)) & 0x1));
      }
      chunk = std::move(v);
    }
    // The chunk keeps its filler symbols while the status list is cut at the count, so MarshalTo
    // can write the same chunk word again.
    Expand(chunk, statuses, p.packetStatusCount);
    p.packetChunks.push_back(std::move(chunk));
  }
  for (auto s : statuses) {
    if (!HasDelta(s)) continue;
    if (s == SymbolType::kReceivedSmallDelta) {
      if (off + 1 > b.size()) return core::Fail(ErrPacketTooShort);
      // A small delta is unsigned, 0 to 63750 us. The large one below is signed, so it can express
      // a packet that arrived before its predecessor.
      p.recvDeltas.push_back({s, int64_t{b[off]} * kTWCCDeltaScaleUs});
      off += 1;
    } else {
      if (off + 2 > b.size()) return core::Fail(ErrPacketTooShort);
      p.recvDeltas.push_back({s, int64_t{static_cast<int16_t>(Get16(b, off))} * kTWCCDeltaScaleUs});
      off += 2;
    }
  }
  return p;
}

std::vector<uint32_t> TransportLayerCC::DestinationSSRC() const { return {mediaSSRC}; }

// Replays the statuses in sequence order, adding each delta to a running time that begins at the
// reference time. A lost packet leaves that time alone, so the next delta is relative to the last
// received packet.
std::vector<PacketResult> TransportLayerCC::PacketResults() const {
  std::vector<SymbolType> statuses;
  statuses.reserve(packetStatusCount);
  for (const auto& c : packetChunks) Expand(c, statuses, packetStatusCount);
  std::vector<PacketResult> out;
  out.reserve(statuses.size());
  int64_t t = int64_t{referenceTime} * kTWCCReferenceScaleUs;
  size_t di = 0;
  for (size_t i = 0; i < statuses.size(); ++i) {
    PacketResult r;
    r.sequenceNumber = static_cast<uint16_t>(baseSequenceNumber + i);
    if (HasDelta(statuses[i]) && di < recvDeltas.size()) {
      t += recvDeltas[di++].deltaUs;
      r.received = true;
      r.arrivalTimeUs = t;
    }
    out.push_back(r);
  }
  return out;
}

namespace {

// Encodes statuses into chunks: runs where they pay, else status vectors.
std::vector<PacketStatusChunk> EncodeChunks(const std::vector<SymbolType>& s) {
  std::vector<PacketStatusChunk> chunks;
  size_t i = 0;
  while (i < s.size()) {
    size_t run = 1;
    while (i + run < s.size() && s[i + run] == s[i] && run < kMaxRunLength) ++run;
    const size_t left = s.size() - i;
    // A run of 14 or more covers at least as much as the widest vector in the same two bytes, and
    // a run that reaches the end finishes the list in one word.
    if (run >= 14 || run == left) {
      chunks.emplace_back(std::in_place_type<RunLengthChunk>, s[i], static_cast<uint16_t>(run));
      i += run;
      continue;
    }
    // Fewer than 14 are taken only at the end of the list. A short vector in the middle would have
    // its empty positions read as lost packets.
    const size_t n1 = std::min<size_t>(14, left);
    const bool oneBit = std::all_of(s.begin() + i, s.begin() + i + n1, [](SymbolType x) {
      return x == SymbolType::kNotReceived || x == SymbolType::kReceivedSmallDelta;
    });
    if (oneBit && n1 > run) {
      chunks.emplace_back(std::in_place_type<StatusVectorChunk>, false,
                          std::vector<SymbolType>(s.begin() + i, s.begin() + i + n1));
      i += n1;
    } else if (run >= 7) {
      // One bit per status is ruled out here and a two-bit vector holds only seven, so a run this
      // long covers at least as much.
      chunks.emplace_back(std::in_place_type<RunLengthChunk>, s[i], static_cast<uint16_t>(run));
      i += run;
    } else {
      const size_t n2 = std::min<size_t>(7, left);
      chunks.emplace_back(std::in_place_type<StatusVectorChunk>, true,
                          std::vector<SymbolType>(s.begin() + i, s.begin() + i + n2));
      i += n2;
    }
  }
  return chunks;
}

// Collects arrivals into one open feedback packet at a time. Start opens it, Add extends it and
// Finish encodes it into out. When Add returns false, Finish and then Start must follow with the
// same arrival.
struct Builder {
  uint32_t senderSSRC = 0, mediaSSRC = 0;
  uint8_t fbPktCount = 0;
  std::vector<TransportLayerCC> out;

  // State of the packet being built.
  bool open = false;
  int64_t baseSeq = 0;  // unwrapped
  int64_t lastSeq = 0;
  int64_t lastTicks = 0;  // arrival of the previous packet, in 250 us ticks
  uint32_t refTime = 0;
  std::vector<SymbolType> statuses;
  std::vector<RecvDelta> deltas;

  void Start(int64_t seq, int64_t arrivalUs) {
    open = true;
    baseSeq = lastSeq = seq;
    // Flooring the reference to 64 ms puts the first delta between 0 and 255 ticks, so the Add
    // below cannot refuse it. An arrival at 1,000,000 us gives reference 15 (960,000 us) and a
    // first delta of 160 ticks.
    const int64_t ref = FloorDiv(arrivalUs, kTWCCReferenceScaleUs);
    refTime = static_cast<uint32_t>(ref & 0xFFFFFF);
    lastTicks = ref * (kTWCCReferenceScaleUs / kTWCCDeltaScaleUs);
    statuses.clear();
    deltas.clear();
    Add(seq, arrivalUs);
  }

  // False when the packet cannot take this arrival.
  bool Add(int64_t seq, int64_t arrivalUs) {
    const int64_t ticks = FloorDiv(arrivalUs, kTWCCDeltaScaleUs);
    // Both ends are floored absolute ticks, so rounding errors do not add up along the packet.
    const int64_t d = ticks - lastTicks;
    // Both checks come before any change of state, so a refused arrival leaves the packet intact
    // for Finish.
    if (d < -32768 || d > 32767) return false;
    if (seq - baseSeq + 1 > 0xFFFF) return false;
    for (int64_t s = lastSeq + 1; s < seq; ++s) statuses.push_back(SymbolType::kNotReceived);
    const auto type = (d >= 0 && d <= 0xFF) ? SymbolType::kReceivedSmallDelta : SymbolType::kReceivedLargeDelta;
    statuses.push_back(type);
    deltas.push_back({type, d * kTWCCDeltaScaleUs});
    lastTicks = ticks;
    lastSeq = seq;
    return true;
  }

  void Finish() {
    if (!open) return;
    TransportLayerCC p;
    p.senderSSRC = senderSSRC;
    p.mediaSSRC = mediaSSRC;
    p.baseSequenceNumber = static_cast<uint16_t>(baseSeq);
    p.packetStatusCount = static_cast<uint16_t>(statuses.size());
    p.referenceTime = refTime;
    p.fbPktCount = fbPktCount++;
    p.packetChunks = EncodeChunks(statuses);
    p.recvDeltas = std::move(deltas);
    out.push_back(std::move(p));
    deltas = {};
    open = false;
  }
};

}  // namespace

std::vector<TransportLayerCC> BuildTransportLayerCC(uint32_t senderSSRC, uint32_t mediaSSRC, uint8_t fbPktCount,
                                                    std::span<const PacketArrival> arrivals) {
  Builder b;
  b.senderSSRC = senderSSRC;
  b.mediaSSRC = mediaSSRC;
  b.fbPktCount = fbPktCount;
  int64_t last = 0;
  bool any = false;
  for (const auto& a : arrivals) {
    int64_t seq;
    if (!any) {
      seq = a.sequenceNumber;
    } else {
      // Reading the 16-bit difference as signed picks the nearest unwrapped number: after 65535, a
      // 1 differs by 2 and becomes 65537, while a 65534 differs by -1 and is skipped.
      seq = last + static_cast<int16_t>(static_cast<uint16_t>(a.sequenceNumber - static_cast<uint16_t>(last)));
      if (seq <= last) continue;  // a repeat or older than what is already reported
    }
    if (!b.open) {
      b.Start(seq, a.arrivalTimeUs);
    } else if (!b.Add(seq, a.arrivalTimeUs)) {
      b.Finish();
      b.Start(seq, a.arrivalTimeUs);
    }
    last = seq;
    any = true;
  }
  b.Finish();
  // The vector is a member of b, so without the move the return would copy it.
  return std::move(b.out);
}

}  // namespace webrtc::rtcp
