/*
 * Checks the feedback code in both directions. One packet written out by hand fixes the wire
 * layout; elsewhere BuildTransportLayerCC turns arrivals into packets, Marshal and Unmarshal carry
 * them through bytes, and PacketResults gives back times to compare with the input. Other tests
 * feed values that have no encoding, cut-off input and random bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "webrtc/rtcp/packets.h"

namespace webrtc::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// base 5, four packets: small 1 ms, lost, large -1 ms, small 2 ms; one two-bit status vector;
// reference time 16 (1.024 s), feedback count 3; 2 bytes of padding.
const Bytes kTWCC = {0xAF, 0xCD, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                     0x00, 0x05, 0x00, 0x04, 0x00, 0x00, 0x10, 0x03, 0xD2, 0x40, 0x04, 0xFF,
                     0xFC, 0x08, 0x00, 0x02};

// The status word 0xD240 is 11 for a two-bit vector, then 01 00 10 01 for the four packets and
// three zero symbols of filler; all seven stay in the chunk.
TEST(TWCC, KnownPacket) {
  auto p = TransportLayerCC::Unmarshal(kTWCC);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->senderSSRC, 1u);
  EXPECT_EQ(p->mediaSSRC, 2u);
  EXPECT_EQ(p->baseSequenceNumber, 5);
  EXPECT_EQ(p->packetStatusCount, 4);
  EXPECT_EQ(p->referenceTime, 16u);
  EXPECT_EQ(p->fbPktCount, 3);
  ASSERT_EQ(p->packetChunks.size(), 1u);
  const auto& v = std::get<StatusVectorChunk>(p->packetChunks[0]);
  EXPECT_TRUE(v.twoBitSymbols);
  ASSERT_EQ(v.symbols.size(), 7u);
  EXPECT_EQ(v.symbols[2], SymbolType::kReceivedLargeDelta);
  EXPECT_EQ(p->recvDeltas, (std::vector<RecvDelta>{{SymbolType::kReceivedSmallDelta, 1000},
                                                  {SymbolType::kReceivedLargeDelta, -1000},
                                                  {SymbolType::kReceivedSmallDelta, 2000}}));
  // Times start at 16 * 64000 = 1024000 us: +1000 gives 1025000 for packet 5, -1000 gives 1024000
  // for 7 and +2000 gives 1026000 for 8. Lost packet 6 keeps time 0.
  EXPECT_EQ(p->PacketResults(), (std::vector<PacketResult>{{5, true, 1025000}, {6, false, 0}, {7, true, 1024000},
                                                          {8, true, 1026000}}));
  auto m = p->Marshal();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, kTWCC);
  auto c = Unmarshal(kTWCC);
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::holds_alternative<TransportLayerCC>(c->front()));
}

TEST(TWCC, RunLengthAndOneBitChunks) {
  TransportLayerCC p{7, 8, 65530, 30, 1, 0,
                     {RunLengthChunk{SymbolType::kNotReceived, 16},
                      StatusVectorChunk{false, std::vector<SymbolType>(14, SymbolType::kReceivedSmallDelta)}},
                     std::vector<RecvDelta>(14, {SymbolType::kReceivedSmallDelta, 250})};
  auto m = p.Marshal();
  ASSERT_TRUE(m);
  // Chunks: 0x0010 (run of 16 lost), 0xBFFF (one-bit vector, all received).
  EXPECT_EQ((*m)[20], 0x00);
  EXPECT_EQ((*m)[21], 0x10);
  EXPECT_EQ((*m)[22], 0xBF);
  EXPECT_EQ((*m)[23], 0xFF);
  auto back = TransportLayerCC::Unmarshal(*m);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  auto r = back->PacketResults();
  ASSERT_EQ(r.size(), 30u);
  EXPECT_FALSE(r[15].received);
  EXPECT_EQ(r[16].sequenceNumber, static_cast<uint16_t>(65530 + 16));  // wraps to 10
  EXPECT_TRUE(r[16].received);
  // Reference 1 is 64000 us, and this is the fourteenth delta of 250 us, which makes 67500.
  EXPECT_EQ(r[29].arrivalTimeUs, 64000 + 14 * 250);
}

TEST(TWCC, MarshalRejectsUnencodable) {
  TransportLayerCC p;
  p.packetStatusCount = 1;
  p.packetChunks = {RunLengthChunk{SymbolType::kReceivedSmallDelta, 1}};
  // 256 ticks is one more than the unsigned byte holds; the 40000 below is above the signed 16-bit
  // maximum of 32767.
  p.recvDeltas = {{SymbolType::kReceivedSmallDelta, 256 * 250}};
  EXPECT_TRUE(core::Is(p.Marshal().error(), ErrDeltaExceedLimit));
  p.recvDeltas = {{SymbolType::kReceivedLargeDelta, 40000 * 250}};
  EXPECT_TRUE(core::Is(p.Marshal().error(), ErrDeltaExceedLimit));
  p.recvDeltas = {};
  p.packetChunks = {StatusVectorChunk{false, {SymbolType::kReceivedLargeDelta}}};
  EXPECT_TRUE(core::Is(p.Marshal().error(), ErrInvalidChunk));
  // 8192 needs a fourteenth bit, which would spill into the symbol bits and read as a small-delta
  // run of length zero.
  p.packetChunks = {RunLengthChunk{SymbolType::kNotReceived, 0x2000}};
  EXPECT_TRUE(core::Is(p.Marshal().error(), ErrInvalidChunk));
}

TEST(TWCC, RejectsTruncated) {
  for (size_t n = 0; n < kTWCC.size(); ++n) {
    Bytes cut(kTWCC.begin(), kTWCC.begin() + n);
    EXPECT_FALSE(Unmarshal(cut)) << n;
  }
  // A status count that the chunks and deltas cannot cover.
  Bytes big = kTWCC;
  // The count becomes 64. After the vector's seven statuses, the delta bytes 0x04FF are read as a
  // run of 1279 lost packets, cut to the 57 still due. The two bytes left before the padding
  // cannot hold the four bytes of deltas the vector calls for.
  big[15] = 0x40;
  EXPECT_FALSE(Unmarshal(big));
}

struct BuildCase {
  const char* name;
  std::vector<PacketArrival> arrivals;
  size_t wantPackets;
};

// What the builder reports must be exactly the arrivals (times are multiples of 250 us), with
// the numbers in between reported lost.
TEST(TWCC, BuildThenParseGivesTheArrivals) {
  std::vector<PacketArrival> many;
  // Leaves out every seventh number, so runs of equal statuses stay at six or fewer and the
  // encoder has to use vectors. The numbers wrap at i = 136.
  for (uint16_t i = 0; i < 300; ++i) {
    if (i % 7 != 3) many.push_back({static_cast<uint16_t>(65400 + i), 5'000'000 + int64_t{i} * 2500});
  }
  // In the gap case 100 ms is 400 ticks, too many for a small delta, and the step back of 1 ms
  // needs a signed one. In the split case 9,000,000 us is 36000 ticks, beyond even a large delta,
  // so a second packet starts.
  const BuildCase cases[] = {
      {"one", {{10, 1'000'000}}, 1},
      {"consecutive", {{10, 1'000'000}, {11, 1'000'250}, {12, 1'010'000}}, 1},
      {"gap and large delta", {{10, 1'000'000}, {15, 1'100'000}, {16, 1'099'000}}, 1},
      {"long loss run", {{100, 64000}, {2000, 64000 + 250}}, 1},
      {"wrap", {{65534, 200'000}, {65535, 200'250}, {1, 200'500}}, 1},
      {"time jump splits", {{1, 1'000'000}, {2, 1'000'000 + 9'000'000}, {3, 1'000'000 + 9'000'250}}, 2},
      {"many with losses across the wrap", many, 1},
  };
  for (const auto& c : cases) {
    auto fb = BuildTransportLayerCC(0xAA, 0xBB, 250, c.arrivals);
    ASSERT_EQ(fb.size(), c.wantPackets) << c.name;
    std::vector<PacketResult> got;
    for (size_t i = 0; i < fb.size(); ++i) {
      EXPECT_EQ(fb[i].fbPktCount, static_cast<uint8_t>(250 + i)) << c.name;
      EXPECT_EQ(fb[i].mediaSSRC, 0xBBu);
      auto raw = fb[i].Marshal();
      ASSERT_TRUE(raw) << c.name << ": " << raw.error().Text();
      EXPECT_EQ(raw->size() % 4, 0u);
      auto back = Unmarshal(*raw);
      ASSERT_TRUE(back) << c.name;
      auto r = std::get<TransportLayerCC>(back->front()).PacketResults();
      got.insert(got.end(), r.begin(), r.end());
    }
    std::vector<PacketResult> received;
    for (const auto& r : got) {
      if (r.received) received.push_back(r);
    }
    ASSERT_EQ(received.size(), c.arrivals.size()) << c.name;
    for (size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].sequenceNumber, c.arrivals[i].sequenceNumber) << c.name << " " << i;
      EXPECT_EQ(received[i].arrivalTimeUs, c.arrivals[i].arrivalTimeUs) << c.name << " " << i;
    }
    // Every number from the first to the last is accounted for, once.
    const uint16_t span = static_cast<uint16_t>(c.arrivals.back().sequenceNumber - c.arrivals.front().sequenceNumber);
    // The 16-bit difference survives the wrap: from 65534 to 1 it is 3, so four results are due,
    // with 0 among them as lost.
    EXPECT_EQ(got.size(), size_t{span} + 1) << c.name;
  }
}

TEST(TWCC, BuildIgnoresRepeatsAndOlder) {
  // 11 and the second 12 come after 12 was taken, so both are dropped. 11 therefore stays reported
  // as lost, and 13 is timed from the first 12.
  auto fb = BuildTransportLayerCC(1, 2, 0, std::vector<PacketArrival>{{10, 0}, {12, 500}, {11, 600}, {12, 700}, {13, 750}});
  ASSERT_EQ(fb.size(), 1u);
  auto r = fb[0].PacketResults();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[1].received);
  EXPECT_EQ(r[3].arrivalTimeUs, 750);
  // Without arrivals no packet is opened, so Finish has nothing to emit.
  EXPECT_TRUE(BuildTransportLayerCC(1, 2, 0, {}).empty());
}

// The fixed seed makes a failing iteration repeatable. The header bytes are set to valid values so
// that random input can reach the chunk and delta parsing.
TEST(TWCCFuzz, RandomFeedback) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes buf(20 + rng() % 40);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    buf[0] = static_cast<uint8_t>(0x8F | (rng() % 2 ? 0x20 : 0));
    buf[1] = 205;
    buf[2] = 0;
    // The length is in words minus one; up to three bytes beyond the last whole word stay outside
    // the packet.
    buf[3] = static_cast<uint8_t>(buf.size() / 4 - 1);
    buf[14] = 0;
    buf[15] = static_cast<uint8_t>(rng() % 40);
    auto p = Unmarshal(buf);
    if (!p) continue;
    ASSERT_EQ(p->size(), 1u);
    if (auto* fb = std::get_if<TransportLayerCC>(&p->front())) {
      auto r = fb->PacketResults();
      EXPECT_EQ(r.size(), fb->packetStatusCount);
      auto m = fb->Marshal();
      // Whatever was parsed came from fields of the wire's own widths, so it must be encodable
      // again.
      ASSERT_TRUE(m) << iter << ": " << m.error().Text();
      auto again = TransportLayerCC::Unmarshal(*m);
      ASSERT_TRUE(again) << iter;
      // Results are compared rather than bytes, since the parse does not keep bytes left over
      // after the last delta.
      EXPECT_EQ(again->PacketResults(), r) << iter;
    }
  }
}

}  // namespace
}  // namespace webrtc::rtcp
