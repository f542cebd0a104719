/*
 * Checks the event loop from the outside: the order of immediate and delayed tasks, cancelling,
 * stopping from the loop's own thread, and draining a bounded queue. Tasks report by adding
 * numbers to a shared Record, and the test thread waits on its condition variable before it looks
 * at the result.
 */
#include "webrtc/ice/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace webrtc::ice {
namespace {

using namespace std::chrono_literals;

struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  void Add(int v) {
    std::lock_guard l(mu);
    seen.push_back(v);
    cv.notify_all();
  }
  bool WaitSize(size_t n, std::chrono::milliseconds d = 5000ms) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return seen.size() >= n; });
  }
};

TEST(EventLoop, RunsInOrderDelayedByDeadlineAndCancels) {
  auto loop = EventLoop::Start("test");
  auto rec = std::make_shared<Record>();
  // The deadlines are posted out of order, so 20 ahead of 30 in the result shows sorting by
  // deadline, not by call.
  loop->PostAfter(60ms, [rec] { rec->Add(30); });
  uint64_t cancelled = loop->PostAfter(30ms, [rec] { rec->Add(99); });
  loop->PostAfter(20ms, [rec] { rec->Add(20); });
  for (int i = 0; i < 5; ++i) loop->Post([rec, i] { rec->Add(i); });
  loop->Cancel(cancelled);
  ASSERT_TRUE(rec->WaitSize(7));
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(rec->mu);
  EXPECT_EQ(rec->seen, (std::vector<int>{0, 1, 2, 3, 4, 20, 30}));
}

TEST(EventLoop, TasksRunOnTheLoopThreadAndStopFromInsideIsSafe) {
  auto loop = EventLoop::Start("test");
  auto rec = std::make_shared<Record>();
  std::atomic<bool> in_loop{false};
  std::thread::id tid;
  loop->Post([&, rec] {
    in_loop = loop->InLoop();
    tid = std::this_thread::get_id();
    loop->Stop();  // from its own thread: no self-join
    rec->Add(1);
  });
  ASSERT_TRUE(rec->WaitSize(1));
  EXPECT_TRUE(in_loop.load());
  // Reading the plain `tid` here is no race: the task wrote it before Add(1), and WaitSize took
  // the same mutex afterwards.
  EXPECT_NE(tid, std::this_thread::get_id());
  EXPECT_FALSE(loop->InLoop());
  EXPECT_FALSE(loop->Post([] {}));
}

TEST(EventLoop, StopDrainsQueuedWorkAndRefusesMore) {
  auto loop = EventLoop::Start("test", 4);
  auto rec = std::make_shared<Record>();
  std::mutex gate;
  std::unique_lock hold(gate);
  // This task blocks the loop until `hold` is released, so the posts below pile up against the
  // limit of 4.
  loop->Post([&gate] { std::lock_guard g(gate); });
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += loop->Post([rec, i] { rec->Add(i); }) ? 1 : 0;
  EXPECT_LT(accepted, 10);  // bounded queue
  hold.unlock();
  loop->Stop(std::chrono::seconds(5));
  std::lock_guard l(rec->mu);
  EXPECT_EQ(rec->seen.size(), size_t(accepted));
  EXPECT_FALSE(loop->Post([] {}));
  EXPECT_EQ(loop->PostAfter(1ms, [] {}), 0u);
}

}  // namespace
}  // namespace webrtc::ice
