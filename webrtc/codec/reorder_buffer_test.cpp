#include "webrtc/codec/reorder_buffer.h"

#include <gtest/gtest.h>

#include <random>

#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/rtp/packetizer.h"

namespace webrtc::codec {
namespace {

using namespace std::chrono_literals;
using Clock = ReorderBuffer::Clock;

rtp::Packet Seq(uint16_t s) {
  rtp::Packet p;
  p.header.sequenceNumber = s;
  return p;
}

TEST(ReorderBuffer, PutsPacketsBackInSequenceOrder) {
  // One step of a script: a packet arriving at `atMs`, or (seq < 0) a read timeout at `atMs`.
  struct Step {
    int seq;
    int atMs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint16_t> want;  // what goes out, Flush() included
    uint64_t late, missing;
  };
  constexpr int kTimeout = -1;
  const Case cases[] = {
      {"in order", {{10, 0}, {11, 1}, {12, 2}}, {10, 11, 12}, 0, 0},
      {"neighbours swapped", {{10, 0}, {12, 1}, {11, 2}, {13, 3}}, {10, 11, 12, 13}, 0, 0},
      // The last packets on the old pair read after the first ones on the new.
      {"three behind four",
       {{1, 0}, {5, 1}, {6, 1}, {7, 2}, {8, 2}, {2, 3}, {3, 3}, {4, 3}, {9, 4}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0},
      {"duplicate and one already out", {{10, 0}, {11, 1}, {11, 2}, {10, 3}, {12, 4}}, {10, 11, 12}, 2, 0},
      {"across the wrap", {{65534, 0}, {0, 1}, {65535, 2}, {1, 3}}, {65534, 65535, 0, 1}, 0, 0},
      // A lost packet holds the rest back only until the wait runs out on a read timeout.
      {"lost packet given up on a timeout",
       {{10, 0}, {12, 1}, {13, 2}, {kTimeout, 150}, {kTimeout, 201}, {11, 210}, {14, 220}},
       {10, 12, 13, 14}, 1, 1},
      {"lost packet given up when the next one is late too", {{10, 0}, {12, 1}, {13, 250}}, {10, 12, 13}, 0, 1},
      // A sender that starts over far away is followed, not held against.
      {"sender starts over", {{40000, 0}, {40001, 1}, {7, 2}, {8, 3}}, {40000, 40001, 7, 8}, 0, 0},
      {"gap left at the end", {{10, 0}, {13, 1}, {14, 2}}, {10, 13, 14}, 0, 2},
      // The first packet to arrive is not always the stream's first.
      {"first two swapped", {{11, 0}, {10, 5}, {12, 10}}, {10, 11, 12}, 0, 0},
      {"the key frame's first packet arriving third", {{21, 0}, {22, 1}, {20, 2}, {23, 3}}, {20, 21, 22, 23}, 0, 0},
      {"reordered at the start across the wrap", {{0, 0}, {65535, 1}, {65534, 2}, {1, 3}}, {65534, 65535, 0, 1}, 0,
       0},
      {"as far back as the start may go", {{100, 0}, {36, 1}, {101, 2}}, {36, 100, 101}, 0, 63},
      {"further back than the start may go", {{100, 0}, {35, 1}, {101, 2}}, {100, 101}, 1, 0},
      {"earlier than the start once its wait is over", {{11, 0}, {12, 1}, {kTimeout, 100}, {10, 110}, {13, 120}},
       {11, 12, 13}, 1, 0},
      {"earlier than the start once its wait is over, no timeout between", {{11, 0}, {12, 1}, {10, 150}, {13, 160}},
       {11, 12, 13}, 1, 0},
      // The packet that ends the start's wait jumps far ahead: what the wait held goes out first.
      {"a jump that ends the start's wait", {{11, 0}, {12, 1}, {5000, 150}, {5001, 160}}, {11, 12, 5000, 5001}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReorderBuffer rb(8, 200ms);
    const auto t0 = Clock::now();
    std::vector<uint16_t> got;
    auto take = [&](std::vector<rtp::Packet> ps) {
      for (const auto& p : ps) got.push_back(p.header.sequenceNumber);
    };
    for (const auto& s : c.steps) {
      const auto at = t0 + std::chrono::milliseconds(s.atMs);
      if (s.seq == kTimeout) take(rb.Expire(at));
      else take(rb.Push(Seq(uint16_t(s.seq)), at));
    }
    take(rb.Flush());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(rb.Late(), c.late);
    EXPECT_EQ(rb.Missing(), c.missing);
  }
}

TEST(ReorderBuffer, HoldsNoMoreThanItsBound) {
  ReorderBuffer rb(4, 10s, 0ms);
  const auto now = Clock::now();
  EXPECT_EQ(rb.Push(Seq(0), now).size(), 1u);
  // 1 never comes: the fifth packet behind the gap releases all of them.
  for (uint16_t s = 2; s <= 5; ++s) EXPECT_TRUE(rb.Push(Seq(s), now).empty());
  auto out = rb.Push(Seq(6), now);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.front().header.sequenceNumber, 2);
  EXPECT_EQ(out.back().header.sequenceNumber, 6);
  EXPECT_EQ(rb.Missing(), 1u);
}

TEST(ReorderBuffer, HoldsTheStartNoLongerThanItsWaitOrBound) {
  const auto t0 = Clock::now();
  {
    SCOPED_TRACE("the wait");
    ReorderBuffer rb(8, 200ms, 100ms);
    EXPECT_TRUE(rb.Push(Seq(10), t0).empty());
    EXPECT_TRUE(rb.Push(Seq(11), t0 + 50ms).empty());
    EXPECT_TRUE(rb.Expire(t0 + 99ms).empty());
    EXPECT_EQ(rb.Expire(t0 + 100ms).size(), 2u);
    EXPECT_EQ(rb.Push(Seq(12), t0 + 101ms).size(), 1u);
  }
  {
    SCOPED_TRACE("the bound");
    ReorderBuffer rb(4, 10s, 10s);
    for (uint16_t s = 1; s <= 4; ++s) EXPECT_TRUE(rb.Push(Seq(s), t0).empty());
    auto out = rb.Push(Seq(5), t0);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out.front().header.sequenceNumber, 1);
    EXPECT_TRUE(rb.Push(Seq(0), t0).empty());
    EXPECT_EQ(rb.Late(), 1u);
  }
}

// Frames packetized, shuffled within a small window and reordered back reassemble exactly.
TEST(ReorderBuffer, ReorderedFramesReassembleExactly) {
  std::mt19937 rng(7);
  auto payloader = std::make_shared<VP8Payloader>(true);
  // Starting near the wrap, so it is crossed while reordered.
  auto packetizer = rtp::NewPacketizerWithTimestamp(1200, 96, 0x55, payloader, rtp::NewFixedSequencer(65300), 90000, 1000);
  std::vector<std::vector<uint8_t>> frames;
  std::vector<rtp::Packet> packets;
  for (int f = 0; f < 60; ++f) {
    std::vector<uint8_t> frame(500 + rng() % 4000);
    for (auto& b : frame) b = uint8_t(rng());
    frame[0] = f == 0 ? 0x00 : 0x01;  // a key frame, then inter frames
    frames.push_back(frame);
    for (auto& p : packetizer->Packetize(frame, 3000)) packets.push_back(std::move(p));
  }
  for (size_t i = 0; i + 4 < packets.size(); i += 5) {
    std::shuffle(packets.begin() + long(i), packets.begin() + long(i) + 5, rng);
  }
  ReorderBuffer rb;
  VP8FrameAssembler assembler;
  std::vector<std::vector<uint8_t>> got;
  auto feed = [&](std::vector<rtp::Packet> ps) {
    for (const auto& p : ps) {
      if (auto f = assembler.Push(p)) got.push_back(std::move(f->data));
    }
  };
  const auto now = Clock::now();
  for (auto& p : packets) feed(rb.Push(std::move(p), now));
  feed(rb.Flush());
  EXPECT_EQ(got, frames);
  EXPECT_EQ(assembler.Dropped(), 0u);
  EXPECT_EQ(rb.Late() + rb.Missing(), 0u);
}

}  // namespace
}  // namespace webrtc::codec
