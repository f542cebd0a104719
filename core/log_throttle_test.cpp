#include "core/log_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = LogThrottle::Clock;

// What Admit answers for each line: -1 when left out, else the count it reports as skipped.
std::vector<long> Admits(LogThrottle& t, std::string_view key, int n, Clock::time_point at) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) {
    auto s = t.Admit(key, at);
    out.push_back(s ? static_cast<long>(*s) : -1);
  }
  return out;
}

TEST(LogThrottle, EachKeyHasABurstThenOneLineAWindowWithTheCountLeftOut) {
  LogThrottle t;
  const auto t0 = Clock::now();
  EXPECT_EQ(Admits(t, "a", 8, t0), (std::vector<long>{0, 0, 0, 0, 0, -1, -1, -1}));
  EXPECT_EQ(Admits(t, "b", 1, t0), (std::vector<long>{0})) << "keys are counted apart";
  EXPECT_EQ(Admits(t, "a", 1, t0 + LogThrottle::kWindow - 1ms), (std::vector<long>{-1}));
  EXPECT_EQ(Admits(t, "a", 2, t0 + LogThrottle::kWindow), (std::vector<long>{4, -1}));
  EXPECT_EQ(Admits(t, "a", 1, t0 + 2 * LogThrottle::kWindow), (std::vector<long>{1}));
}

// However many senders there are, the table stays bounded: past its size new keys share one
// budget, and a key idle for a window gives its place to a new one.
TEST(LogThrottle, TheTableOfKeysIsBounded) {
  LogThrottle t(2);
  const auto t0 = Clock::now();
  (void)Admits(t, "a", 1, t0);
  (void)Admits(t, "b", 1, t0 + 1s);
  EXPECT_EQ(Admits(t, "c", 3, t0 + 1s), (std::vector<long>{0, 0, 0}));
  EXPECT_EQ(Admits(t, "d", 3, t0 + 1s), (std::vector<long>{0, 0, -1})) << "c and d share one budget";
  EXPECT_EQ(Admits(t, "e", 6, t0 + LogThrottle::kWindow), (std::vector<long>{0, 0, 0, 0, 0, -1}))
      << "a was idle for a window: e has a budget of its own";
  EXPECT_EQ(Admits(t, "b", 1, t0 + LogThrottle::kWindow), (std::vector<long>{0}));
}

TEST(LogThrottle, LinesOfOneSenderAreThrottledAndSayHowManyWereLeftOut) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger log(sink);
  LogThrottle t;
  for (int i = 0; i < 20; ++i) {
    t.Log(log, LogLevel::kError, LogThrottle::SenderKey("mallory", "bad"), "bad", Error(), "participant", "mallory");
  }
  t.Log(log, LogLevel::kWarn, LogThrottle::SenderKey("alice", "bad"), "bad", Error(), "participant", "alice");
  auto lines = sink->Find("bad");
  ASSERT_EQ(lines.size(), static_cast<size_t>(LogThrottle::kBurst) + 1);
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  EXPECT_EQ(lines[0].fields, (LogFields{{"participant", "mallory"}}));
  EXPECT_EQ(lines.back().Field("participant"), "alice") << "another sender is not held back";
  EXPECT_EQ(lines.back().level, LogLevel::kWarn);

  // The first line after the window reports what was left out.
  LogThrottle windowed;
  const auto t0 = Clock::now() - 2 * LogThrottle::kWindow;
  for (int i = 0; i < LogThrottle::kBurst + 3; ++i) (void)windowed.Admit(LogThrottle::SenderKey("m", "x"), t0);
  windowed.Log(log, LogLevel::kWarn, LogThrottle::SenderKey("m", "x"), "x", Error(), "participant", "m");
  ASSERT_EQ(sink->Find("x").size(), 1u);
  EXPECT_EQ(sink->Find("x")[0].fields, (LogFields{{"participant", "m"}, {"suppressed", "3"}}));

  // A level the logger drops costs no budget.
  auto infoOnly = std::make_shared<MemoryLogSink>(LogLevel::kInfo);
  LogThrottle quiet;
  for (int i = 0; i < 10; ++i) quiet.Log(Logger(infoOnly), LogLevel::kDebug, "k", "d", Error());
  quiet.Log(Logger(infoOnly), LogLevel::kInfo, "k", "i", Error());
  EXPECT_EQ(infoOnly->Find("i").size(), 1u);
}

}  // namespace
}  // namespace core
