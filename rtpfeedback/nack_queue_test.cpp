/*
 * Checks the retry timing, pair packing, capacity and RTT smoothing of the queue, mostly against a
 * fake clock so that exact milliseconds can be compared. Schedule polls one pushed number through
 * Pairs and records when it is sent; the table tests compare such results with values worked out
 * by hand. The last test runs the locked wrapper from two threads on the real clock.
 */
#include "rtpfeedback/nack_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace ruzodoz::rtpfeedback {
namespace {

using std::chrono::milliseconds;
using webrtc::interceptor::testing::FakeClock;

// Evaluates the queue every millisecond and returns the offsets (ms from the push) at which a
// NACK for the single pushed number went out.
std::vector<int> Schedule(NackQueueParams params, uint32_t rtt, int horizonMs) {
  FakeClock clock;
  params.DefaultRtt = rtt;  // a new queue starts at exactly this RTT
  NackQueue q(params, clock.Fn());
  EXPECT_EQ(q.RTT(), rtt);
  q.Push(500);
  std::vector<int> sent;
  // The clock advances once per pass, so t is also the age of the entry in milliseconds.
  for (int t = 0; t <= horizonMs; ++t) {
    auto [pairs, count] = q.Pairs();
    if (count > 0) {
      EXPECT_EQ(pairs.size(), 1u);
      EXPECT_EQ(pairs[0].packetID, 500);
      sent.push_back(t);
    }
    clock.Advance(milliseconds(1));
  }
  // The horizon must lie past the last send, because only a later Pairs call drops the used-up
  // entry.
  EXPECT_TRUE(q.Nacks().empty()) << "dropped once its tries are used up";
  return sent;
}

TEST(NackQueue, RetrySchedule) {
  NackQueueParams fewTries = NackQueueParamsDefault;
  fewTries.MaxTries = 2;
  struct Case {
    const char* name;
    NackQueueParams params;
    uint32_t rtt;
    std::vector<int> expect;
  };
  // For RTT 70 the sends follow the waits 20, 70, 87, 109 and 136 ms, which add up to 20, 90, 177,
  // 286 and 422. RTT 400 already equals the maximum interval, so every later wait is 400. RTT 10
  // grows only to 19 ms by the last wait, below the 20 ms minimum.
  const Case cases[] = {
      {"default rtt 70", NackQueueParamsDefault, 70, {20, 90, 177, 286, 422}},
      {"rtt 400 is capped", NackQueueParamsDefault, 400, {20, 420, 820, 1220, 1620}},
      {"rtt 5000 is capped", NackQueueParamsDefault, 5000, {20, 420, 820, 1220, 1620}},
      {"tiny rtt bounded by min interval", NackQueueParamsDefault, 10, {20, 40, 60, 80, 100}},
      {"max tries 2", fewTries, 70, {20, 90}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Schedule(c.params, c.rtt, 2000), c.expect) << c.name;
  }
}

// The largest RTT times 1.25 no longer fits 32 bits; the cap must still give the same 400 ms steps
// as RTT 5000.
TEST(NackQueue, HugeRttDoesNotOverflowBackoff) {
  EXPECT_EQ(Schedule(NackQueueParamsDefault, 0xFFFFFFFFu, 2000), (std::vector<int>{20, 420, 820, 1220, 1620}));
}

TEST(NackQueue, DroppedAfterLifetime) {
  FakeClock clock;
  NackQueue q(NackQueueParamsDefault, clock.Fn());
  q.Push(7);
  // At 121 s the entry is past its 120 s lifetime. It is also due for its first send, so this pins
  // that expiry wins.
  clock.Advance(std::chrono::seconds(121));
  auto [pairs, count] = q.Pairs();
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(q.Nacks().empty());
}

TEST(NackQueue, Packing) {
  struct Case {
    const char* name;
    std::vector<uint16_t> queued;
    std::vector<NackPair> pairs;
  };
  // In the first case 101 and 105 are 1 and 5 after 100, giving bits 0 and 4, or 0x0011. 118 is 18
  // after it, beyond the 16 bits, and starts a new pair.
  const Case cases[] = {
      {"example", {100, 101, 105, 118, 200}, {{100, 0x0011}, {118, 0}, {200, 0}}},
      {"16 after sets bit 15", {100, 116}, {{100, 0x8000}}},
      {"17 after opens a pair", {100, 117}, {{100, 0}, {117, 0}}},
      {"across the wrap", {65534, 65535, 0, 1}, {{65534, 0x0007}}},
      {"repeat of the first", {100, 100, 102}, {{100, 0x0002}}},
      {"far apart", {10, 40000}, {{10, 0}, {40000, 0}}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    NackQueue q(NackQueueParamsDefault, clock.Fn());
    for (auto sn : c.queued) q.Push(sn);
    // Exactly the minimum interval, which makes every pushed number due in the same call.
    clock.Advance(milliseconds(20));
    auto [pairs, count] = q.Pairs();
    EXPECT_EQ(pairs, c.pairs) << c.name;
    // Counts queue entries, not distinct numbers: {100, 100, 102} gives 3.
    EXPECT_EQ(count, static_cast<int>(c.queued.size())) << c.name;
  }
}

TEST(NackQueue, EmptyQueueGivesNothing) {
  NackQueue q(NackQueueParamsDefault);
  auto [pairs, count] = q.Pairs();
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(count, 0);
}

// An entry that lies just below the queue's first one (the remote side wrapped the whole number
// space while it waited) is asked for in a pair of its own, never merged into a wrong one.
TEST(NackQueue, EntryBelowFirstGetsItsOwnPair) {
  FakeClock clock;
  NackQueue q(NackQueueParamsDefault, clock.Fn());
  q.Push(100);
  clock.Advance(milliseconds(20));
  ASSERT_EQ(q.Pairs().second, 1);  // 100 now waits 70 ms
  q.Push(90);
  // At 40 ms only 90 is due, as 100 was sent at 20 ms and waits until 90 ms. Number 90 then comes
  // up with no pair open.
  clock.Advance(milliseconds(20));
  auto [pairs, count] = q.Pairs();
  EXPECT_EQ(pairs, (std::vector<NackPair>{{90, 0}}));
  EXPECT_EQ(count, 1);
}

TEST(NackQueue, PushRemoveAndCapacity) {
  NackQueueParams p = NackQueueParamsDefault;
  p.MaxNacks = 3;
  NackQueue q(p);
  for (uint16_t sn : {1, 2, 3, 4}) q.Push(sn);
  auto seqs = [&] {
    std::vector<uint16_t> v;
    for (const auto& n : q.Nacks()) v.push_back(n.seqNum);
    return v;
  };
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{2, 3, 4}));
  q.Remove(3);
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{2, 4}));
  q.Remove(99);
  EXPECT_EQ(seqs(), (std::vector<uint16_t>{2, 4}));
  for (const auto& n : q.Nacks()) {
    EXPECT_EQ(n.tries, 0);
    EXPECT_EQ(n.bornAt, n.lastNackedAt);
  }

  // A capacity of 0 is raised to 1, so the second push replaces the first.
  p.MaxNacks = 0;
  NackQueue tiny(p);
  EXPECT_EQ(tiny.Capacity(), 1u);
  tiny.Push(5);
  tiny.Push(6);
  ASSERT_EQ(tiny.Nacks().size(), 1u);
  EXPECT_EQ(tiny.Nacks()[0].seqNum, 6);
}

TEST(NackQueue, RttSmoothing) {
  struct Case {
    uint32_t defaultRtt;
    std::vector<uint32_t> updates;
    uint32_t expect;
  };
  // An update of 0 returns to the default, and a current value of 0 is replaced rather than
  // averaged.
  const Case cases[] = {
      {70, {100}, 92},
      {70, {100, 0}, 70},
      {70, {}, 70},
      {0, {50}, 50},              // no current value: taken as is
      {70, {1000, 1000}, 941},    // 767.5 -> 767, then 941.75 -> 941
      {70, {1000, 0, 100}, 92},   // the reset forgets the history
  };
  for (const auto& c : cases) {
    NackQueueParams p = NackQueueParamsDefault;
    p.DefaultRtt = c.defaultRtt;
    NackQueue q(p);
    for (uint32_t u : c.updates) q.SetRTT(u);
    EXPECT_EQ(q.RTT(), c.expect);
  }
}

TEST(NackQueueSafe, ConcurrentUse) {
  auto q = NewNACKQueueSafe(NewNACKQueue(NackQueueParamsDefault));
  std::atomic<bool> stop{false};
  std::thread rtt([&] {
    // The modulo brings in an RTT of 0 now and then, so the reset path runs against Pairs too.
    uint32_t r = 1;
    while (!stop) q->SetRTT(r++ % 500);
  });
  for (int i = 0; i < 20000; ++i) {
    q->Push(static_cast<uint16_t>(i));
    if (i % 3 == 0) q->Remove(static_cast<uint16_t>(i - 1));
    (void)q->Pairs();
  }
  // Must come before the join, since the other thread loops until it sees the flag.
  stop = true;
  rtt.join();
  EXPECT_LE(q->Nacks().size(), 100u);
}

}  // namespace
}  // namespace ruzodoz::rtpfeedback
