/*
 * Tests the queue against a real event loop, recording deliveries and ordinary tasks in one shared
 * event list so that their relative order can be checked. Most tests first park the loop with
 * Block, push while it is held, then release it and wait for the expected number of events. The
 * remaining ones stop the loop first or let a producer thread race it.
 */
#include "webrtc/ice/datagram_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webrtc::ice {
namespace {

using namespace std::chrono_literals;

// What the loop saw: datagrams as "tag:text", other tasks as "!name", and the batch sizes.
struct Seen {
  // Guards both vectors, which the loop thread fills while the test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<size_t> batches;

  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Returns false if fewer than n events have arrived after five seconds, so a lost datagram fails
  // the test instead of hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return events.size() >= n; });
  }
};

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class DatagramQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = EventLoop::Start("test");
    NewQueue(8192);
  }
  void TearDown() override { loop->Stop(); }

  void NewQueue(size_t max) {
    // The callback holds the record weakly, so a batch delivered after the fixture has let go of
    // it is ignored.
    std::weak_ptr<Seen> w = seen;
    q = DatagramQueue::New(loop, max, [w](const DatagramBatch& b) {
      auto s = w.lock();
      if (!s) return;
      {
        std::lock_guard l(s->mu);
        s->batches.push_back(b.Size());
      }
      b.ForEach([&](uint32_t tag, std::span<const uint8_t> d) {
        s->Add(std::to_string(tag) + ":" + std::string(d.begin(), d.end()));
      });
    });
  }

  // Holds the loop until the returned promise is set, so pushes pile up behind it.
  std::promise<void> Block() {
    std::promise<void> release;
    // The future is shared because std::function needs a copyable callable, and a lambda holding a
    // plain std::future is move-only.
    auto gate = release.get_future().share();
    std::promise<void> entered;
    auto in = entered.get_future();
    loop->Post([gate, &entered] {
      entered.set_value();
      gate.wait();
    });
    // Waiting until the task has started ensures that later pushes queue up behind it. It also
    // keeps `entered`, captured by reference, alive until it is set.
    in.wait();
    return release;
  }

  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<DatagramQueue> q;
};

TEST_F(DatagramQueueTest, DatagramsPushedWhileTheLoopIsBusyArriveAsOneBatchInOrder) {
  auto release = Block();
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 100; ++i) {
    // Lengths and tags vary so that a wrong offset or a mixed-up tag shows: i = 8 gives text "d8x"
    // with tag 2, recorded as "2:d8x".
    std::string text = "d" + std::to_string(i) + std::string(i % 7, 'x');
    ASSERT_TRUE(q->Push(Bytes(text), i % 3));
    want.push_back(std::to_string(i % 3) + ":" + text);
  }
  EXPECT_EQ(q->Pending(), 100u);
  release.set_value();
  ASSERT_TRUE(seen->WaitFor(100));
  std::lock_guard l(seen->mu);
  EXPECT_EQ(seen->events, want);
  EXPECT_EQ(seen->batches, std::vector<size_t>{100});
  // Already zero once the last event is seen, because DrainOne lowers the count before it calls
  // the callback.
  EXPECT_EQ(q->Pending(), 0u);
}

TEST_F(DatagramQueueTest, ATaskPostedAfterABarrierRunsBetweenTheDatagramsAroundIt) {
  auto release = Block();
  ASSERT_TRUE(q->Push(Bytes("a")));
  ASSERT_TRUE(q->Push(Bytes("b")));
  q->Barrier();
  loop->Post([s = seen] { s->Add("!event"); });
  ASSERT_TRUE(q->Push(Bytes("c")));
  q->Barrier();
  q->Barrier();  // nothing open: no empty batch
  ASSERT_TRUE(q->Push(Bytes("d")));
  release.set_value();
  ASSERT_TRUE(seen->WaitFor(5));
  std::lock_guard l(seen->mu);
  EXPECT_EQ(seen->events, (std::vector<std::string>{"0:a", "0:b", "!event", "0:c", "0:d"}));
  EXPECT_EQ(seen->batches, (std::vector<size_t>{2, 1, 1}));
}

TEST_F(DatagramQueueTest, AFullQueueDropsUntilTheLoopHasDrainedIt) {
  NewQueue(3);
  auto release = Block();
  for (const char* d : {"1", "2", "3"}) EXPECT_TRUE(q->Push(Bytes(d)));
  EXPECT_FALSE(q->Push(Bytes("dropped")));
  release.set_value();
  ASSERT_TRUE(seen->WaitFor(3));
  EXPECT_TRUE(q->Push(Bytes("4")));
  ASSERT_TRUE(seen->WaitFor(4));
  std::lock_guard l(seen->mu);
  EXPECT_EQ(seen->events, (std::vector<std::string>{"0:1", "0:2", "0:3", "0:4"}));
}

TEST_F(DatagramQueueTest, ARefusedPostGivesTheBatchBackInsteadOfWedgingTheQueue) {
  loop->Stop();
  EXPECT_FALSE(q->Push(Bytes("late")));
  EXPECT_EQ(q->Pending(), 0u);
  // Had the refused batch stayed open, this push would have joined it and returned true without
  // any task to deliver it.
  EXPECT_FALSE(q->Push(Bytes("later")));  // a new batch is tried, not the lost one joined
  EXPECT_EQ(q->Pending(), 0u);
}

TEST_F(DatagramQueueTest, APushingThreadRacingTheLoopLosesNothingAndKeepsItsOrder) {
  constexpr int kCount = 20000;
  std::thread producer([&] {
    // A full queue makes the producer retry the same number, so nothing is skipped or reordered.
    for (int i = 0; i < kCount; ++i) {
      while (!q->Push(Bytes(std::to_string(i)))) std::this_thread::yield();
      if (i % 500 == 0) {
        q->Barrier();
        loop->Post([s = seen, i] { s->Add("!" + std::to_string(i)); });
      }
    }
  });
  producer.join();
  // Markers are posted at 0, 500 and so on up to 19500, which makes 40 on top of the 20000
  // datagrams.
  ASSERT_TRUE(seen->WaitFor(kCount + kCount / 500));
  std::lock_guard l(seen->mu);
  int next = 0;
  for (const auto& e : seen->events) {
    if (e[0] == '!') {
      // The marker for i follows datagram i: when "!500" appears, next is already 501.
      EXPECT_EQ(e, "!" + std::to_string(next - 1)) << "event out of place";
      continue;
    }
    ASSERT_EQ(e, "0:" + std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, kCount);
}

}  // namespace
}  // namespace webrtc::ice
