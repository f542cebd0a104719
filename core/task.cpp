#include "core/task.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace core {
namespace {

// Idle workers wait this long for work before they end.
constexpr auto kIdleTimeout = std::chrono::seconds(10);

class TaskPool {
 public:
  void Post(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    // An idle worker counts until it has woken and taken a task, so each queued task needs an
    // idle worker of its own: one notified worker cannot take two tasks at once.
    if (static_cast<size_t>(idle_) >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    ++workers_;
    lock.unlock();
    std::thread([this] { Work(); }).detach();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleTimeout, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --workers_;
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
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int workers_ = 0;
};

TaskPool& Pool() {
  static auto* pool = new TaskPool();
  return *pool;
}

}  // namespace

void Go(std::function<void()> fn) { Pool().Post(std::move(fn)); }

}  // namespace core
