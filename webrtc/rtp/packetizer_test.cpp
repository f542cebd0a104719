/*
 * Runs the packetizer and sequencers with a simple payloader whose cuts are easy to predict, so
 * packet counts, header fields and payload bytes can be checked exactly. Starting numbers and
 * timestamps are mostly fixed, and often sit just below their wrap points so that a few packets
 * cross them. The last two tests use the random starts and check only their range and spread.
 */
#include "webrtc/rtp/packetizer.h"

#include <gtest/gtest.h>

#include <set>

namespace webrtc::rtp {
namespace {

// Cuts the frame into MTU-sized pieces, nothing more.
class CutPayloader : public Payloader {
 public:
  std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> p) override {
    lastMTU = mtu;
    std::vector<std::vector<uint8_t>> out;
    // The step is mtu, so mtu must be above 0 or the loop would not end; the min clips the last
    // piece to the end of the frame.
    for (size_t off = 0; off < p.size(); off += mtu) {
      out.emplace_back(p.begin() + off, p.begin() + std::min(p.size(), off + mtu));
    }
    return out;
  }
  // Keeps the size the packetizer passed in, so a test can see that the header was subtracted.
  uint16_t lastMTU = 0;
};

TEST(Packetizer, SplitsMarksAndAdvances) {
  struct Case {
    uint16_t mtu;
    size_t frame;
    size_t wantPackets;
  };
  // An mtu of 1200 leaves 1188 payload bytes: 1188 fits in one packet, 1189 spills one byte into a
  // second, and 20000 takes 16 full packets and one of 992. With 100 the room is 88, and 880
  // divides into exactly 10 with no empty tail.
  const Case cases[] = {{1200, 1, 1}, {1200, 1188, 1}, {1200, 1189, 2}, {1200, 20000, 17}, {100, 880, 10}};
  for (const auto& c : cases) {
    auto payloader = std::make_shared<CutPayloader>();
    // Starting at 65530, the 17-packet case uses 65530 to 65535 and then 0 to 10.
    auto pk = NewPacketizerWithTimestamp(c.mtu, 96, 0x1234, payloader, NewFixedSequencer(65530), 90000, 0xFFFFFF00);
    std::vector<uint8_t> frame(c.frame);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    auto pkts = pk->Packetize(frame, 3000);
    EXPECT_EQ(payloader->lastMTU, c.mtu - 12);
    ASSERT_EQ(pkts.size(), c.wantPackets) << c.frame;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pkts.size(); ++i) {
      const auto& p = pkts[i];
      EXPECT_LE(p.payload.size(), c.mtu - 12u);
      EXPECT_LE(p.MarshalSize(), c.mtu);
      EXPECT_EQ(p.header.marker, i + 1 == pkts.size());
      EXPECT_EQ(p.header.sequenceNumber, static_cast<uint16_t>(65530 + i));
      EXPECT_EQ(p.header.timestamp, 0xFFFFFF00u);
      EXPECT_EQ(p.header.payloadType, 96);
      EXPECT_EQ(p.header.ssrc, 0x1234u);
      EXPECT_EQ(p.header.version, 2);
      joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(joined, frame);
    EXPECT_EQ(pk->Timestamp(), static_cast<uint32_t>(0xFFFFFF00u + 3000));  // wraps
    auto next = pk->Packetize(frame, 3000);
    EXPECT_EQ(next.front().header.timestamp, static_cast<uint32_t>(0xFFFFFF00u + 3000));
    // Numbering carries on across frames: after 17 packets the next number is 65547 - 65536 = 11.
    EXPECT_EQ(next.front().header.sequenceNumber, static_cast<uint16_t>(65530 + c.wantPackets));
  }
}

TEST(Packetizer, EmptyPayloadStillAdvancesTimestamp) {
  auto pk = NewPacketizerWithTimestamp(1200, 0, 0, std::make_shared<CutPayloader>(), NewFixedSequencer(1), 48000, 100);
  EXPECT_TRUE(pk->Packetize({}, 960).empty());
  EXPECT_EQ(pk->Timestamp(), 1060u);
  pk->SkipSamples(40);
  EXPECT_EQ(pk->Timestamp(), 1100u);
  pk->SetTimestamp(7);
  const uint8_t b[] = {1};
  auto pkts = pk->Packetize(b, 960);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(pkts[0].header.timestamp, 7u);
  EXPECT_EQ(pkts[0].header.sequenceNumber, 1);  // the empty payload took no number
  EXPECT_EQ(pk->ClockRate(), 48000u);
}

// An mtu of 12 is all header. The payloader must not be called here, as a step of 0 would keep it
// looping, yet the timestamp still advances.
TEST(Packetizer, TinyMTUGivesNothing) {
  auto pk = NewPacketizerWithTimestamp(12, 0, 0, std::make_shared<CutPayloader>(), NewFixedSequencer(1), 90000, 0);
  const uint8_t b[] = {1, 2, 3};
  EXPECT_TRUE(pk->Packetize(b, 10).empty());
  EXPECT_EQ(pk->Timestamp(), 10u);
}

TEST(Packetizer, AbsSendTime) {
  auto pk = NewPacketizerWithTimestamp(1200, 0, 0, std::make_shared<CutPayloader>(), NewFixedSequencer(1), 90000, 0);
  pk->EnableAbsSendTime(3);
  // Splits into 1188 and 812 bytes, so the extension is checked on a packet with the marker and on
  // one without.
  std::vector<uint8_t> frame(2000);
  auto pkts = pk->Packetize(frame, 1);
  ASSERT_EQ(pkts.size(), 2u);
  for (const auto& p : pkts) {
    auto e = p.header.GetExtension(3);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), 3u);
    // The 8 bytes are a 4-byte extension header, one byte of id and length, and the 3-byte value.
    EXPECT_LE(p.MarshalSize(), 1200u + 8);  // header grew by the extension block
  }
}

TEST(Sequencer, WrapsAndCountsRollOvers) {
  auto s = NewFixedSequencer(65534);
  EXPECT_EQ(s->NextSequenceNumber(), 65534);
  EXPECT_EQ(s->RollOverCount(), 0u);
  EXPECT_EQ(s->NextSequenceNumber(), 65535);
  EXPECT_EQ(s->RollOverCount(), 1u);
  EXPECT_EQ(s->NextSequenceNumber(), 0);
  EXPECT_EQ(s->NextSequenceNumber(), 1);
  EXPECT_EQ(s->RollOverCount(), 1u);
}

TEST(Sequencer, RandomStartBelow32767) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint16_t first = NewRandomSequencer()->NextSequenceNumber();
    EXPECT_LT(first, 32767);
    seen.insert(first);
  }
  // About 0.6 colliding pairs are expected (200 * 199 / 2 / 32767), so the bound leaves ample
  // slack against chance failures.
  EXPECT_GT(seen.size(), 150u);  // 200 draws from 32767 values rarely collide much
}

TEST(Packetizer, RandomInitialTimestamps) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 50; ++i) {
    seen.insert(NewPacketizer(1200, 0, 0, std::make_shared<CutPayloader>(), NewFixedSequencer(0), 90000)->Timestamp());
  }
  EXPECT_GT(seen.size(), 45u);
}

}  // namespace
}  // namespace webrtc::rtp
