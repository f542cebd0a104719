#include "core/task.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

// Tasks posted back to back, each of which waits for all the others to start: they finish only
// if every one got a worker of its own, also while idle workers have yet to wake.
TEST(Go, TasksPostedTogetherRunTogether) {
  constexpr int kTasks = 32;
  std::mutex mu;
  std::condition_variable cv;
  bool warmed = false;
  Go([&] {
    std::lock_guard lock(mu);
    warmed = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return warmed; }));
  }
  std::this_thread::sleep_for(20ms);  // at least that worker is idle now

  int started = 0, finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return started == kTasks; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return started == kTasks; })) << started << " of " << kTasks << " started";
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return finished == kTasks; }));
}

// A task still winding down when the program exits finishes before the static objects go:
// its last words are printed, and what it copies is still there.
const Error kWindingDownError = Error::New("closed");

TEST(GoDeathTest, ExitWaitsForTasksWindingDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Go([] {
          std::this_thread::sleep_for(50ms);
          Error copy = kWindingDownError;
          std::fprintf(stderr, "wound down: %s\n", copy.Text().c_str());
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "wound down: closed");
}

}  // namespace
}  // namespace core
