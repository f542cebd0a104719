#include "core/task.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace core {
namespace {

// Idle workers wait this long for work before they end.
constexpr auto kIdleTimeout = std::chrono::seconds(10);
// How long exit waits for running tasks, most of which are winding down by then.
constexpr auto kExitDrain = std::chrono::milliseconds(500);

class TaskPool {
 public:
  // Waits, within a bound, until no task runs or is queued. Run at exit, before the process's
  // static objects (error constants among them) are destroyed under a task still using them.
  void Drain(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    drained_.wait_for(lock, bound, [this] { return queue_.empty() && idle_ == workers_; });
  }

  void Post(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    // An idle worker counts as idle until it wakes: two posts in a row must not both count on
    // the same one, or the second waits behind the first however long that one blocks.
    if (queue_.size() <= static_cast<size_t>(idle_)) {
      cv_.notify_one();
      return;
    }
    ++workers_;
    lock.unlock();
    std::thread([this] { Work(); }).detach();
  }

 private:
  void Work() {
    pthread_setname_np(pthread_self(), "task");
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      if (queue_.empty() && idle_ == workers_) drained_.notify_all();
      bool got = cv_.wait_for(lock, kIdleTimeout, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --workers_;
        drained_.notify_all();
        return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int workers_ = 0;
};

TaskPool& Pool() {
  // Registered after the static objects made before the first task, so it runs before they go.
  static auto* pool = [] {
    auto* p = new TaskPool();
    std::atexit([] { Pool().Drain(kExitDrain); });
    return p;
  }();
  return *pool;
}

}  // namespace

void Go(std::function<void()> fn) { Pool().Post(std::move(fn)); }

}  // namespace core
