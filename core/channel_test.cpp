/*
 * Checks the bounded channel, then the one-shot fuse, first on one thread and then across several.
 * Values, timeouts, context endings and closing are each driven through the public calls. The 5 s
 * limits only bound a failing run, as a value normally ends the wait much sooner.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/fuse.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, OneSlotReply) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));  // full: a second reply is dropped, never blocks the sender
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.ReceiveFor(10ms), 1);
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
}

TEST(Channel, ReceiveForTimesOut) {
  Channel<int> ch;
  auto start = SteadyNow();
  EXPECT_EQ(ch.ReceiveFor(20ms), std::nullopt);
  EXPECT_GE(SteadyNow() - start, 19ms);
}

TEST(Channel, ValueFromAnotherTask) {
  Channel<std::string> ch;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ch.Send("hello");
  });
  EXPECT_EQ(ch.ReceiveFor(5s), "hello");
  t.join();
}

TEST(Channel, ReceiveOrDoneEndsWithContext) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(ch.ReceiveOrDone(ctx), std::nullopt);
  t.join();
  // A value that is already there is taken even when the context is done.
  ch.TrySend(3);
  // The ended context makes the wait return at once, and the queue is popped whatever ended the
  // wait.
  EXPECT_EQ(ch.ReceiveOrDone(ctx), 3);
}

TEST(Channel, CloseWakesAndKeepsQueuedValues) {
  Channel<int> ch(4);
  ch.TrySend(1);
  ch.TrySend(2);
  std::thread t([&] { ch.Close(); });
  t.join();
  // Two of the four slots are still free, so this fails only because of the close.
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, ManyProducersNoLoss) {
  Channel<int> ch(8);
  constexpr int kPer = 500;
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; ++p) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) ch.Send(1);
    });
  }
  int sum = 0;
  // The 2000 sends share 8 slots, so producers block until this loop drains them; joining first
  // would hang. A timed-out receive adds 0 and shows up in the sum.
  for (int i = 0; i < 4 * kPer; ++i) sum += ch.ReceiveFor(5s).value_or(0);
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum, 4 * kPer);
}

TEST(Fuse, BreaksOnce) {
  Fuse f;
  int watched = 0;
  f.OnBreak([&] { ++watched; });
  EXPECT_FALSE(f.IsBroken());
  EXPECT_FALSE(f.Wait(5ms));
  // The thread breaks its own copy, and the checks below expect the original to see it.
  std::thread t([f]() mutable { EXPECT_TRUE(f.Break()); });
  t.join();
  EXPECT_FALSE(f.Break());
  EXPECT_TRUE(f.IsBroken());
  EXPECT_TRUE(f.Wait(0ms));
  EXPECT_EQ(watched, 1);
  f.OnBreak([&] { ++watched; });
  EXPECT_EQ(watched, 2);
}

}  // namespace
}  // namespace core
