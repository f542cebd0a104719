#include "core/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace core {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait until `n` of them run at once.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  // True when all n arrived in time.
  bool Arrive(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    if (++arrived_ == n_) cv_.notify_all();
    return cv_.wait_for(lock, bound, [&] { return arrived_ >= n_; });
  }
  void WaitDone(int tasks) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ == tasks; });
  }
  void Done(bool ok) {
    std::lock_guard lock(mu_);
    ++done_;
    if (ok) ++ok_;
    cv_.notify_all();
  }
  int Ok() {
    std::lock_guard lock(mu_);
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int n_;
  int arrived_ = 0, done_ = 0, ok_ = 0;
};

// Every task posted runs at once, however many idle workers there were and however fast the
// posts come: a task that blocks must never hold back one posted after it.
TEST(Go, BlockingTasksNeverHoldBackLaterOnes) {
  constexpr int kIdle = 4, kTasks = 12, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      // Leaves kIdle workers idle, waiting for work.
      Rendezvous warm(kIdle);
      for (int i = 0; i < kIdle; ++i) Go([&] { warm.Done(warm.Arrive(5s)); });
      warm.WaitDone(kIdle);
      ASSERT_EQ(warm.Ok(), kIdle);
    }
    Rendezvous all(kTasks);
    for (int i = 0; i < kTasks; ++i) Go([&] { all.Done(all.Arrive(2s)); });
    all.WaitDone(kTasks);
    ASSERT_EQ(all.Ok(), kTasks) << "a posted task waited for a busy worker";
  }
}

}  // namespace
}  // namespace core
