/*
 * Checks RTCP parsing and building against packets written out byte by byte. The same arrays are
 * parse input, expected build output and raw material for the compound, malformed and fuzz tests,
 * so editing one shifts expectations in several places. Typed Unmarshal calls take a single
 * packet, while the free Unmarshal and Marshal go through the Packet variant and handle compounds.
 * The fuzz tests use fixed seeds and require that whatever parses and can be built again parses
 * back to an equal value.
 */
#include "webrtc/rtcp/packets.h"

#include <gtest/gtest.h>

#include <random>

namespace webrtc::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in list order with nothing between them, which is how a compound lies on the
// wire.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Hand-assembled packets.
const Bytes kSR = {0x81, 0xC8, 0x00, 0x0C,                          // SR, 1 report, 13 words
                   0x01, 0x02, 0x03, 0x04,                          // SSRC
                   0xE0, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00,  // NTP
                   0x00, 0x00, 0x10, 0x00,                          // RTP time
                   0x00, 0x00, 0x00, 0x05,                          // packets
                   0x00, 0x00, 0x01, 0x2C,                          // octets
                   0x0A, 0x0B, 0x0C, 0x0D,                          // report: SSRC
                   0x40, 0x00, 0x00, 0x07,                          // fraction 64, lost 7
                   0x00, 0x01, 0x00, 0x10,                          // ext. highest seq
                   0x00, 0x00, 0x00, 0x20,                          // jitter
                   0x11, 0x22, 0x33, 0x44,                          // LSR
                   0x00, 0x00, 0x80, 0x00};                         // DLSR
// The length field 7 means 8 words, 32 bytes. The word FF FF FF FF holds the loss fraction (8
// bits) and total lost (24 bits), both at their maximum.
const Bytes kRR = {0x81, 0xC9, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF,
                   0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
// The item takes 5 bytes (type, length 3, text). The first zero ends the item list and the other
// two fill the chunk up to a 32-bit boundary: 4 + 5 + 3 = 12 bytes after the header.
const Bytes kSDES = {0x81, 0xCA, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x01, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00};
// The reason is a length byte plus 3 characters, exactly one word, so it needs no fill bytes.
const Bytes kBYE = {0x81, 0xCB, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 0x03, 'b', 'y', 'e'};
// The low five bits of the first byte are the feedback format here, not a count. The first entry
// is base 0x64 = 100 with mask 0x0011, bits 0 and 4, so 100, 101 and 105 are lost.
const Bytes kNACK = {0x81, 0xCD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                     0x00, 0x64, 0x00, 0x11, 0x00, 0xC8, 0x00, 0x00};
const Bytes kPLI = {0x81, 0xCE, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
// Each block has its own length in words, not counting its 4-byte header: 2, 1 and 3 give blocks
// of 12, 8 and 16 bytes. With 8 bytes of header and sender SSRC that makes 44, the 11 words
// announced.
const Bytes kXR = {0x80, 0xCF, 0x00, 0x0A,                                      // XR, 11 words
                   0x00, 0x00, 0x00, 0x33,                                      // sender
                   0x04, 0x00, 0x00, 0x02, 0xE0, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00,  // RRTR
                   0x2A, 0x01, 0x00, 0x01, 0xDE, 0xAD, 0xBE, 0xEF,              // unknown block 42
                   0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x44, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00};
const Bytes kAPP = {0x80, 0xCC, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 'n', 'a', 'm', 'e'};
// Shares packet type 206 with kPLI but has format 15 instead of 1, so only the format field tells
// the two apart.
const Bytes kREMB = {0x8F, 0xCE, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                     'R', 'E', 'M', 'B', 0x01, 0x0A, 0xBC, 0xDE, 0x00, 0x00, 0x00, 0x07};

TEST(RTCP, ParsesEachKnownPacket) {
  auto sr = SenderReport::Unmarshal(kSR);
  ASSERT_TRUE(sr) << sr.error().Text();
  EXPECT_EQ(sr->ssrc, 0x01020304u);
  EXPECT_EQ(sr->ntpTime, 0xE000000180000000ull);
  EXPECT_EQ(sr->rtpTime, 0x1000u);
  EXPECT_EQ(sr->packetCount, 5u);
  EXPECT_EQ(sr->octetCount, 300u);
  ASSERT_EQ(sr->reports.size(), 1u);
  // The wire word 40 00 00 07 splits into fraction 0x40 = 64 and a 24-bit loss count of 7.
  EXPECT_EQ(sr->reports[0], (ReceptionReport{0x0A0B0C0D, 64, 7, 0x00010010, 0x20, 0x11223344, 0x8000}));

  auto rr = ReceiverReport::Unmarshal(kRR);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->ssrc, 9u);
  ASSERT_EQ(rr->reports.size(), 1u);
  // Total lost is kept as an unsigned 24-bit value, so FF FF FF must come out as 0xFFFFFF without
  // sign extension.
  EXPECT_EQ(rr->reports[0], (ReceptionReport{10, 0xFF, 0xFFFFFF, 0xFFFF, 0, 1, 2}));

  auto sd = SourceDescription::Unmarshal(kSDES);
  ASSERT_TRUE(sd);
  ASSERT_EQ(sd->chunks.size(), 1u);
  EXPECT_EQ(sd->chunks[0].source, 0x01020304u);
  EXPECT_EQ(sd->chunks[0].items, (std::vector<SourceDescriptionItem>{{SDESType::kCNAME, "abc"}}));

  auto bye = Goodbye::Unmarshal(kBYE);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->sources, (std::vector<uint32_t>{0x11111111}));
  EXPECT_EQ(bye->reason, "bye");

  auto nack = TransportLayerNack::Unmarshal(kNACK);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->senderSSRC, 1u);
  EXPECT_EQ(nack->mediaSSRC, 2u);
  EXPECT_EQ(nack->nacks, (std::vector<NackPair>{{100, 0x11}, {200, 0}}));

  auto pli = PictureLossIndication::Unmarshal(kPLI);
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->senderSSRC, 1u);
  EXPECT_EQ(pli->mediaSSRC, 2u);

  auto xr = ExtendedReport::Unmarshal(kXR);
  ASSERT_TRUE(xr) << xr.error().Text();
  EXPECT_EQ(xr->senderSSRC, 0x33u);
  ASSERT_EQ(xr->reports.size(), 3u);
  EXPECT_EQ(std::get<ReceiverReferenceTimeReportBlock>(xr->reports[0]).ntpTimestamp, 0xE000000200010000ull);
  // The type-specific byte and the body must both survive, or the block could not be written back
  // unchanged.
  EXPECT_EQ(std::get<UnknownReportBlock>(xr->reports[1]), (UnknownReportBlock{42, 1, {0xDE, 0xAD, 0xBE, 0xEF}}));
  EXPECT_EQ(std::get<DLRRReportBlock>(xr->reports[2]).reports,
            (std::vector<DLRRReport>{{0x44, 0x00020001, 0x1000}}));
}

TEST(RTCP, BuildsTheSameBytes) {
  struct Case {
    const char* name;
    Packet packet;
    Bytes want;
  };
  // The values mirror those in ParsesEachKnownPacket and are given in field declaration order, so
  // reordering a struct's fields breaks these initializers. The trailing {} in SR and RR is an
  // empty profileExtensions.
  const Case cases[] = {
      {"SR", SenderReport{0x01020304, 0xE000000180000000ull, 0x1000, 5, 300,
                          {{0x0A0B0C0D, 64, 7, 0x00010010, 0x20, 0x11223344, 0x8000}}, {}}, kSR},
      {"RR", ReceiverReport{9, {{10, 0xFF, 0xFFFFFF, 0xFFFF, 0, 1, 2}}, {}}, kRR},
      {"SDES", SourceDescription{{{0x01020304, {{SDESType::kCNAME, "abc"}}}}}, kSDES},
      {"BYE", Goodbye{{0x11111111}, "bye"}, kBYE},
      {"NACK", TransportLayerNack{1, 2, {{100, 0x11}, {200, 0}}}, kNACK},
      {"PLI", PictureLossIndication{1, 2}, kPLI},
      {"XR", ExtendedReport{0x33, {ReceiverReferenceTimeReportBlock{0xE000000200010000ull},
                                   UnknownReportBlock{42, 1, {0xDE, 0xAD, 0xBE, 0xEF}},
                                   DLRRReportBlock{{{0x44, 0x00020001, 0x1000}}}}}, kXR},
      {"APP kept raw", RawPacket{kAPP}, kAPP},
  };
  for (const auto& c : cases) {
    auto m = MarshalPacket(c.packet);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ(*m, c.want) << c.name;
    // MarshalSize has to agree with the bytes really written, since a caller sizes the buffer for
    // MarshalTo with it.
    EXPECT_EQ(MarshalSize(c.packet), c.want.size()) << c.name;
    // Parsing the output through the free function also checks that the type and format select the
    // right variant alternative.
    auto back = Unmarshal(*m);
    ASSERT_TRUE(back) << c.name;
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), c.packet) << c.name;
  }
}

TEST(RTCP, CompoundKeepsOrderAndUnknownsRaw) {
  const Bytes compound = Cat({kRR, kSDES, kAPP, kREMB, kNACK, kXR, kBYE});
  auto pkts = Unmarshal(compound);
  ASSERT_TRUE(pkts) << pkts.error().Text();
  ASSERT_EQ(pkts->size(), 7u);
  EXPECT_TRUE(std::holds_alternative<ReceiverReport>((*pkts)[0]));
  EXPECT_TRUE(std::holds_alternative<SourceDescription>((*pkts)[1]));
  EXPECT_EQ(std::get<RawPacket>((*pkts)[2]).data, kAPP);
  // REMB has a payload-specific feedback type like PLI, yet must stay raw because its format is
  // not kFormatPLI.
  EXPECT_EQ(std::get<RawPacket>((*pkts)[3]).data, kREMB);
  EXPECT_EQ(std::get<RawPacket>((*pkts)[3]).GetHeader()->count, 15);
  EXPECT_TRUE(std::holds_alternative<TransportLayerNack>((*pkts)[4]));
  EXPECT_TRUE(std::holds_alternative<ExtendedReport>((*pkts)[5]));
  EXPECT_TRUE(std::holds_alternative<Goodbye>((*pkts)[6]));
  auto again = Marshal(*pkts);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, compound);
  // A list built in place, as an interceptor writes one.
  auto two = Marshal({PictureLossIndication{1, 2}, TransportLayerNack{1, 2, {{100, 0x11}, {200, 0}}}});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, Cat({kPLI, kNACK}));
}

TEST(RTCP, DestinationSSRC) {
  struct Case {
    const char* name;
    Packet packet;
    std::vector<uint32_t> want;
  };
  // Order matters in these comparisons: a sender report lists its blocks' SSRCs first and its own
  // last, while a receiver report leaves its own out.
  const Case cases[] = {
      {"SR", SenderReport{1, 0, 0, 0, 0, {{5, 0, 0, 0, 0, 0, 0}, {6, 0, 0, 0, 0, 0, 0}}, {}}, {5, 6, 1}},
      {"RR", ReceiverReport{1, {{5, 0, 0, 0, 0, 0, 0}}, {}}, {5}},
      {"SDES", SourceDescription{{{7, {}}, {8, {}}}}, {7, 8}},
      {"BYE", Goodbye{{3, 4}, ""}, {3, 4}},
      {"NACK", TransportLayerNack{1, 2, {}}, {2}},
      {"PLI", PictureLossIndication{1, 2}, {2}},
      {"TWCC", TransportLayerCC{1, 2}, {2}},
      {"XR", ExtendedReport{1, {ReceiverReferenceTimeReportBlock{}, DLRRReportBlock{{{9, 0, 0}, {10, 0, 0}}}}}, {9, 10}},
      {"raw", RawPacket{kAPP}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(DestinationSSRC(c.packet), c.want) << c.name;
}

TEST(RTCP, NackPairPacking) {
  struct Case {
    std::vector<uint16_t> seqs;
    std::vector<NackPair> want;
  };
  // A number d ahead of the base, modulo 65536, sets bit d - 1 when d is 1 to 16. From 65534, the
  // numbers 65535, 0 and 3 are 1, 2 and 5 ahead, giving bits 0, 1 and 4, or 0x0013. Going from 20
  // back to 10 is 65526 ahead, so it opens a new pair.
  const Case cases[] = {
      {{}, {}},
      {{100, 101, 105, 118, 200}, {{100, 0x0011}, {118, 0}, {200, 0}}},
      {{10, 26}, {{10, 0x8000}}},            // 16 ahead is the last bit
      {{10, 27}, {{10, 0}, {27, 0}}},        // 17 ahead needs a new pair
      {{65534, 65535, 0, 3}, {{65534, 0x0013}}},  // across the wrap
      {{5, 5, 6}, {{5, 0x0001}}},            // the base repeated
      {{20, 10}, {{20, 0}, {10, 0}}},        // backwards starts a new pair
  };
  for (const auto& c : cases) {
    auto pairs = NackPairsFromSequenceNumbers(c.seqs);
    EXPECT_EQ(pairs, c.want);
    std::vector<uint16_t> back;
    for (const auto& p : pairs) {
      auto l = p.PacketList();
      back.insert(back.end(), l.begin(), l.end());
    }
    // Drops repeats but keeps first-seen order. Sorting would not do, as the wrap-around and
    // backwards cases are not in numeric order.
    std::vector<uint16_t> uniq;
    for (auto s : c.seqs) {
      if (std::find(uniq.begin(), uniq.end(), s) == uniq.end()) uniq.push_back(s);
    }
    EXPECT_EQ(back, uniq);
  }
  // Bits 0 and 15 stand for base + 1 and base + 16; from 0xFFFF these wrap to 0 and 15.
  EXPECT_EQ((NackPair{0xFFFF, 0x8001}.PacketList()), (std::vector<uint16_t>{0xFFFF, 0, 15}));
}

TEST(RTCP, RejectsMalformed) {
  struct Case {
    const char* name;
    Bytes raw;
    core::Error want;
  };
  // Takes the packet by value, so the shared constant stays intact and each case differs from a
  // valid packet in one byte.
  auto with = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  // Most cases set a count or length against the bytes present. RR with first byte 0x82 claims two
  // reports, 8 + 48 = 56 bytes, in a 32-byte packet. Index 11 of kXR is the first block's length:
  // 9 asks for 40 bytes where 36 remain. First byte 0xA0 sets the padding bit, making the last
  // byte the padding count, which 0 and 9 both break in an 8-byte packet.
  const Case cases[] = {
      {"empty", {}, ErrEmptyCompound},
      {"3 bytes", {0x80, 0xC9, 0x00}, ErrPacketTooShort},
      {"version 1", with(kRR, 0, 0x41), ErrBadVersion},
      {"length beyond buffer", with(kPLI, 3, 0x03), ErrPacketTooShort},
      {"report count beyond body", with(kRR, 0, 0x82), ErrPacketTooShort},
      {"SR too short", {0x80, 0xC8, 0x00, 0x01, 0, 0, 0, 1}, ErrPacketTooShort},
      {"SDES chunk without end", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x02, 'a', 'b'}, ErrSDESMissingType},
      {"SDES item beyond body", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0x01, 0x09, 'a', 'b'}, ErrPacketTooShort},
      {"SDES fewer chunks than count", with(kSDES, 0, 0x82), ErrPacketTooShort},
      {"BYE reason beyond body", with(kBYE, 8, 0x04), ErrPacketTooShort},
      {"BYE sources beyond body", with(kBYE, 0, 0x83), ErrPacketTooShort},
      {"NACK without SSRCs", {0x81, 0xCD, 0x00, 0x01, 0, 0, 0, 1}, ErrPacketTooShort},
      {"PLI without media SSRC", {0x81, 0xCE, 0x00, 0x01, 0, 0, 0, 1}, ErrPacketTooShort},
      {"XR block beyond body", with(kXR, 11, 0x09), ErrPacketTooShort},
      {"XR RRTR wrong size", {0x80, 0xCF, 0x00, 0x03, 0, 0, 0, 1, 0x04, 0x00, 0x00, 0x01, 1, 2, 3, 4}, ErrBadLength},
      {"XR DLRR not 12-byte subs", {0x80, 0xCF, 0x00, 0x03, 0, 0, 0, 1, 0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4},
       ErrBadLength},
      {"padding count zero", {0xA0, 0xCC, 0x00, 0x01, 0, 0, 0, 0}, ErrInvalidPadding},
      {"padding past packet", {0xA0, 0xCC, 0x00, 0x01, 0, 0, 0, 9}, ErrInvalidPadding},
      {"second packet cut", Cat({kPLI, {0x81, 0xCE, 0x00, 0x02, 0, 0}}), ErrPacketTooShort},
  };
  for (const auto& c : cases) {
    auto p = Unmarshal(c.raw);
    // Must be fatal, because the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(core::Is(p.error(), c.want)) << c.name << ": " << p.error().Text();
  }
}

TEST(RTCP, TypedUnmarshalChecksType) {
  EXPECT_TRUE(core::Is(SenderReport::Unmarshal(kRR).error(), ErrWrongType));
  // kREMB has the right packet type and the wrong format, and kPLI below has the NACK format under
  // another type, so a typed Unmarshal has to check both fields.
  EXPECT_TRUE(core::Is(PictureLossIndication::Unmarshal(kREMB).error(), ErrWrongType));
  EXPECT_TRUE(core::Is(TransportLayerNack::Unmarshal(kPLI).error(), ErrWrongType));
}

TEST(RTCP, PaddedPacketParses) {
  // An RR with no blocks and 4 bytes of padding.
  const Bytes raw = {0xA0, 0xC9, 0x00, 0x02, 0, 0, 0, 7, 0, 0, 0, 4};
  // The last byte, 4, counts the padding including itself. Unless those bytes are removed first,
  // they would turn up as profile extensions.
  auto p = ReceiverReport::Unmarshal(raw);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->ssrc, 7u);
  EXPECT_TRUE(p->reports.empty());
  EXPECT_TRUE(p->profileExtensions.empty());
}

TEST(RTCP, MarshalRejectsWhatTheWireCannotCarry) {
  ReceiverReport rr;
  // The count field has 5 bits, so 31 is the most it can hold.
  rr.reports.resize(32);
  EXPECT_TRUE(core::Is(rr.Marshal().error(), ErrTooManyReports));
  // Back to a legal report count, so that the next error can come only from totalLost, set to
  // 2^24, one above the 24-bit maximum.
  rr.reports.resize(1);
  rr.reports[0].totalLost = 0x1000000;
  EXPECT_TRUE(core::Is(rr.Marshal().error(), ErrBadLength));
  // An item's length is a single byte, so 256 characters is the first size that does not fit.
  SourceDescription sd{{{1, {{SDESType::kCNAME, std::string(256, 'x')}}}}};
  EXPECT_TRUE(core::Is(sd.Marshal().error(), ErrSDESTextTooLong));
  Goodbye bye{std::vector<uint32_t>(32, 1), ""};
  EXPECT_TRUE(core::Is(bye.Marshal().error(), ErrTooManySources));
  // Room for the common header but not for the 12 bytes of a PLI.
  std::vector<uint8_t> small(4);
  EXPECT_TRUE(core::Is(PictureLossIndication{}.MarshalTo(small).error(), ErrPacketTooShort));
  TransportLayerNack big;
  // Each entry is one word, so 70000 of them exceed what the 16-bit length field can express.
  big.nacks.resize(70000);
  EXPECT_TRUE(core::Is(big.Marshal().error(), ErrPacketTooLong));
}

TEST(RTCP, SDESManyItemsAndEmptyChunk) {
  // The first chunk is 4 + 6 + 257 bytes plus the end byte, 268, already a multiple of 4. The
  // second has no items and still needs its terminator, filled up to a whole word. A 255-byte text
  // is the longest allowed.
  SourceDescription sd{{{1, {{SDESType::kCNAME, "host"}, {SDESType::kTool, std::string(255, 't')}}}, {2, {}}}};
  auto m = sd.Marshal();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size() % 4, 0u);
  auto back = SourceDescription::Unmarshal(*m);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, sd);
}

// Must stay below the packet constants, because objects in one source file are initialized in
// order of definition.
const Bytes kAll = Cat({kSR, kRR, kSDES, kBYE, kNACK, kPLI, kXR, kAPP, kREMB});

TEST(RTCPFuzz, EveryTruncationFailsOrStopsAtABoundary) {
  std::vector<size_t> boundaries{0};
  // Running end offsets: 0, 52, 84, 100 and so on. The list must match the order in kAll, or the
  // offsets point into the middle of packets.
  for (const auto& b : {kSR, kRR, kSDES, kBYE, kNACK, kPLI, kXR, kAPP, kREMB}) boundaries.push_back(boundaries.back() + b.size());
  for (size_t n = 1; n < kAll.size(); ++n) {
    auto p = Unmarshal(std::span<const uint8_t>(kAll.data(), n));
    const bool atBoundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
    // A cut at 52 leaves a complete SR and must parse; a cut at 53 leaves one stray byte, which
    // must fail the whole compound rather than return the SR alone.
    EXPECT_EQ(bool(p), atBoundary) << n;
  }
}

// Compares parsed values, not bytes, because padding in the input has no field in the packet
// structs and so cannot be reproduced. A fatal assertion here ends only this call, and the
// caller's loop goes on; iter identifies the failing input.
void CheckRoundTrip(std::span<const uint8_t> buf, int iter) {
  auto p = Unmarshal(buf);
  if (!p) return;
  auto m = Marshal(*p);
  if (!m) return;  // e.g. a profile extension that is not whole words
  auto again = Unmarshal(*m);
  ASSERT_TRUE(again) << iter << ": " << again.error().Text();
  EXPECT_EQ(*again, *p) << iter;
}

TEST(RTCPFuzz, RandomBytes) {
  std::mt19937 rng(4242);
  for (int iter = 0; iter < 30000; ++iter) {
    Bytes buf(rng() % 96);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Shapes the first header so that many inputs get past the version and type checks: version 2
    // with random padding bit and count, and a type from 200 to 207. For 40 bytes the length field
    // is 0 to 11, where 9 fits exactly, smaller values leave bytes to be read as another packet,
    // and 10 and 11 overrun.
    if (buf.size() >= 4) {
      buf[0] = static_cast<uint8_t>(0x80 | (buf[0] & 0x3F));
      buf[1] = static_cast<uint8_t>(200 + rng() % 8);
      buf[2] = 0;
      buf[3] = static_cast<uint8_t>(rng() % (buf.size() / 4 + 2));
    }
    CheckRoundTrip(buf, iter);
  }
}

TEST(RTCPFuzz, MutatedValidCompound) {
  std::mt19937 rng(777);
  for (int iter = 0; iter < 30000; ++iter) {
    Bytes buf = kAll;
    const int flips = 1 + rng() % 4;
    // Flips one bit per round, 1 to 4 rounds; hitting the same bit twice restores it.
    for (int i = 0; i < flips; ++i) buf[rng() % buf.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // About a third of the inputs are also cut, possibly down to zero bytes, to combine damaged
    // fields with missing data.
    if (rng() % 3 == 0) buf.resize(rng() % buf.size());
    CheckRoundTrip(buf, iter);
  }
}

}  // namespace
}  // namespace webrtc::rtcp
