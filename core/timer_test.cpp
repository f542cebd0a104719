/*
 * Checks timers, tickers and debouncers against the real steady clock. Callbacks report through
 * channels or atomics, and the test thread waits with generous limits where something must happen,
 * but sleeps a few delays where nothing may. Most callbacks capture locals by reference, so a test
 * must see them finished or stopped before it returns.
 */
#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/channel.h"
#include "core/debouncer.h"
#include "core/fuse.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresOnAnotherTaskAfterDelay) {
  Channel<std::thread::id> ran;
  auto start = SteadyNow();
  AfterFunc(20ms, [&] { ran.TrySend(std::this_thread::get_id()); });
  auto id = ran.ReceiveFor(5s);
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
  EXPECT_GE(SteadyNow() - start, 19ms);
}

TEST(Timer, StopBeforeFiring) {
  std::atomic<bool> ran{false};
  Timer t = AfterFunc(30ms, [&] { ran = true; });
  EXPECT_TRUE(t.Pending());
  EXPECT_TRUE(t.Stop());
  // The first Stop already moved the state out of pending, so a second one has nothing to stop.
  EXPECT_FALSE(t.Stop());
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(ran);
}

TEST(Timer, StopAfterFiringReportsFalse) {
  Channel<int> done;
  Timer t = AfterFunc(1ms, [&] { done.TrySend(1); });
  ASSERT_TRUE(done.ReceiveFor(5s));
  EXPECT_FALSE(t.Stop());
}

TEST(Timer, OrderedByDeadline) {
  Channel<int> order(3);
  // Added out of order, so that arrival order 3, 1, 2 would fail and deadline order 1, 2, 3
  // passes.
  AfterFunc(40ms, [&] { order.TrySend(3); });
  AfterFunc(10ms, [&] { order.TrySend(1); });
  AfterFunc(25ms, [&] { order.TrySend(2); });
  EXPECT_EQ(order.ReceiveFor(5s), 1);
  EXPECT_EQ(order.ReceiveFor(5s), 2);
  EXPECT_EQ(order.ReceiveFor(5s), 3);
}

TEST(Timer, BlockingActionDoesNotDelayOthers) {
  Fuse release;
  Channel<int> second;
  // Blocks for up to 5 s, longer than the 2 s allowed for the second callback, so running the two
  // one after the other would fail.
  AfterFunc(1ms, [release] { release.Wait(5s); });
  AfterFunc(5ms, [&] { second.TrySend(1); });
  EXPECT_EQ(second.ReceiveFor(2s), 1);
  release.Break();
}

TEST(Ticker, TicksUntilStopped) {
  std::atomic<int> ticks{0};
  auto t = NewTicker(5ms, [&] { ++ticks; });
  for (auto end = SteadyNow() + 10s; ticks.load() < 3 && SteadyNow() < end;) std::this_thread::sleep_for(5ms);
  t->Stop();
  int seen = ticks.load();
  EXPECT_GE(seen, 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), seen);
}

TEST(Ticker, StopFromInsideTick) {
  Channel<int> stopped;
  std::unique_ptr<Ticker> t;
  std::mutex mu;
  {
    // The first tick may come before `t` is assigned; the callback then waits on this mutex
    // instead of using an empty pointer.
    std::lock_guard lock(mu);
    t = NewTicker(2ms, [&] {
      std::lock_guard lock(mu);
      t->Stop();
      stopped.TrySend(1);
    });
  }
  EXPECT_EQ(stopped.ReceiveFor(5s), 1);
  // Taking the mutex waits until the callback has let go of it. The reset then stops the ticker
  // again from outside, which waits for the tick itself to end.
  std::lock_guard lock(mu);
  t.reset();
}

TEST(Debouncer, OnlyLastCallOfBurstRuns) {
  // A delay no stall of the calling thread on a loaded machine comes near.
  constexpr auto kDelay = 500ms;
  Debouncer d(kDelay);
  Channel<int> ran(8);
  SteadyTime last;
  for (int i = 0; i < 5; ++i) {
    // Read before the call, so the measured time cannot come out shorter than the delay.
    last = SteadyNow();
    d.Call([&, i] { ran.TrySend(i); });
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran.ReceiveFor(5s), 4);
  // The delay restarts with every call: nothing runs before the last call's delay has passed.
  EXPECT_GE(SteadyNow() - last, kDelay);
  EXPECT_EQ(ran.ReceiveFor(50ms), std::nullopt);
}

TEST(Debouncer, CancelDropsPending) {
  Debouncer d(10ms);
  std::atomic<bool> ran{false};
  d.Call([&] { ran = true; });
  d.Cancel();
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(ran);
}

TEST(Debouncer, SeparateBurstsEachRun) {
  Debouncer d(5ms);
  Channel<int> ran(4);
  d.Call([&] { ran.TrySend(1); });
  EXPECT_EQ(ran.ReceiveFor(5s), 1);
  d.Call([&] { ran.TrySend(2); });
  EXPECT_EQ(ran.ReceiveFor(5s), 2);
}

}  // namespace
}  // namespace core
