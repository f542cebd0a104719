/*
 * Checks how contexts end: by cancel, by deadline and through a parent, including registration
 * after the end and several waiters at once. Waits of a second or more are upper bounds that a
 * passing run does not use up.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelWakesWaitersAndRunsCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls{0};
  ctx.OnDone([&] { ++calls; });
  std::thread waiter([ctx = ctx] { EXPECT_TRUE(ctx.WaitFor(5s)); });
  std::this_thread::sleep_for(10ms);
  cancel();
  // The second cancel finds the error set and returns before it reaches any callback, so the count
  // stays at 1.
  cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // Registered after the end: runs at once.
  ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  auto id = ctx.OnDone([&] { ran = true; });
  ctx.RemoveOnDone(id);
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DeadlineExpires) {
  auto start = SteadyNow();
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.WaitFor(2s));
  // Leaves 1 ms of slack under the 30 ms timeout.
  EXPECT_GE(SteadyNow() - start, 29ms);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancel();  // after expiry: the error stays
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), SteadyNow() - 1ms);
  // No timer is involved: a deadline already past ends the context before WithDeadline returns.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, ParentEndsChildren) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  auto [child, cancel_child] = WithCancel(parent);
  // The child set no deadline but took over the parent's 1 h, and that copy cuts the 2 h asked for
  // here, so the two compare exactly equal.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 2h);
  EXPECT_EQ(grandchild.Deadline(), parent.Deadline());  // the earlier deadline wins
  cancel_parent();
  EXPECT_TRUE(child.WaitFor(1s));
  EXPECT_TRUE(grandchild.WaitFor(1s));
  // Each level copies its parent's error, so the cancel arrives here as a cancel and not as an
  // expired deadline.
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
}

TEST(Context, ChildEndsAloneAndParentForgetsIt) {
  auto [parent, cancel_parent] = WithCancel(Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    // Ending the child also erases its callback from the parent, so none of the 1000 registrations
    // is left behind.
    cancel_child();
    EXPECT_TRUE(child.Done());
  }
  EXPECT_FALSE(parent.Done());
  // Children ended early must not be woken again; the parent's cancel stays cheap and safe.
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // Registering with an ended parent runs the callback on the spot, so the child is done before
  // WithCancel returns.
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, ConcurrentCancelAndWait) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, ctx = ctx] {
        if (ctx.WaitFor(5s)) ++woke;
      });
    }
    // Nothing orders this against the four waits: a thread may start waiting before or after the
    // cancel and must see it either way.
    std::thread canceller([cancel = cancel] { cancel(); });
    canceller.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 4);
  }
}

}  // namespace
}  // namespace core
