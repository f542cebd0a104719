// The bounds of a remote track's packet queue: what waits for its first reader, what a reader
// that falls behind loses, and how much the wire can make it hold.
#include <gtest/gtest.h>

#include <thread>

#include "webrtc/pc/internal.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// One step of a script: push packets numbered on from the last, pop some, or let time pass.
struct Step {
  int push = 0;
  int pop = 0;
  std::chrono::milliseconds wait{0};
};

struct Case {
  const char* name;
  size_t capacity;
  std::optional<PacketQueue::Hold> hold;
  std::vector<Step> steps;
  std::vector<int> popped;  // numbers of the packets popped, then of those left, in order
  uint64_t dropped;
};

constexpr size_t kSize = 100;  // bytes of every packet

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PacketQueue, KeepsWhatWaitsForItsFirstReaderWithinItsHold) {
  const PacketQueue::Hold hold{.Packets = 16, .Bytes = 16 * kSize, .For = 10s};
  const Case cases[] = {
      {"without a hold the oldest go as soon as the capacity is reached", 4, std::nullopt,
       {{.push = 10}}, Range(6, 10), 6},
      {"before the first read the hold keeps them all", 4, hold, {{.push = 16}}, Range(0, 16), 0},
      {"past the hold's packets the oldest go", 4, hold, {{.push = 20}}, Range(4, 20), 4},
      {"past the hold's bytes the oldest go", 4, PacketQueue::Hold{.Packets = 100, .Bytes = 8 * kSize, .For = 10s},
       {{.push = 12}}, Range(4, 12), 4},
      {"a reader catching up with what was held loses nothing of what arrives meanwhile", 4, hold,
       {{.push = 10}, {.pop = 1}, {.push = 4}, {.pop = 6}, {.push = 4}}, Range(0, 18), 0},
      {"once caught up the reader has the capacity again", 4, hold,
       {{.push = 16}, {.pop = 16}, {.push = 10}}, Join(Range(0, 16), Range(22, 26)), 6},
      {"a reader that never came loses what the hold kept once it is over", 4,
       PacketQueue::Hold{.Packets = 16, .Bytes = 16 * kSize, .For = 50ms},
       {{.push = 8}, {.wait = 80ms}, {.push = 2}}, Range(6, 10), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = c.hold ? std::make_unique<PacketQueue>(c.capacity, *c.hold) : std::make_unique<PacketQueue>(c.capacity);
    std::vector<int> popped;
    int next = 0;
    auto pop = [&] {
      auto p = q->Pop(0ms);
      if (!p) return false;
      popped.push_back((*p)[0] << 8 | (*p)[1]);
      return true;
    };
    for (const auto& s : c.steps) {
      for (int i = 0; i < s.push; ++i, ++next) {
        std::vector<uint8_t> p(kSize, 0);
        p[0] = static_cast<uint8_t>(next >> 8);
        p[1] = static_cast<uint8_t>(next);
        q->Push(std::move(p));
      }
      for (int i = 0; i < s.pop; ++i) ASSERT_TRUE(pop());
      // Sleeping past the hold's end is what the case is about; the margin only adds to it.
      if (s.wait > 0ms) std::this_thread::sleep_for(s.wait);
    }
    while (pop()) {
    }
    EXPECT_EQ(popped, c.popped);
    EXPECT_EQ(q->Dropped(), c.dropped);
  }
}

}  // namespace
}  // namespace webrtc
