#include "core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {

struct Timer::Entry {
  enum State { kPending, kStopped, kFired };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
};

namespace {

// One thread keeps every pending timer in deadline order and hands due ones to the task pool.
class TimerQueue {
 public:
  TimerQueue() {
    std::thread([this] { Run(); }).detach();
  }

  void Add(SteadyTime when, std::shared_ptr<Timer::Entry> e) {
    std::lock_guard lock(mu_);
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(e));
    if (earliest) cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = queue_.begin()->first;
      if (SteadyNow() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto e = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      int expected = Timer::Entry::kPending;
      if (e->state.compare_exchange_strong(expected, Timer::Entry::kFired)) {
        Go([e = std::move(e)] {
          auto fn = std::move(e->fn);
          fn();
        });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::shared_ptr<Timer::Entry>> queue_;
};

TimerQueue& Queue() {
  static auto* q = new TimerQueue();
  return *q;
}

}  // namespace

bool Timer::Stop() const {
  if (!entry_) return false;
  int expected = Entry::kPending;
  return entry_->state.compare_exchange_strong(expected, Entry::kStopped);
}

bool Timer::Pending() const { return entry_ && entry_->state.load() == Entry::kPending; }

Timer AfterFunc(Duration delay, std::function<void()> fn) {
  auto e = std::make_shared<Timer::Entry>();
  e->fn = std::move(fn);
  Queue().Add(SteadyNow() + delay, e);
  return Timer(std::move(e));
}

struct Ticker::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread thread;
};

Ticker::Ticker(Duration period, std::function<void()> fn) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([s = state_, period, fn = std::move(fn)] {
    auto next = SteadyNow() + period;
    std::unique_lock lock(s->mu);
    while (!s->stopped) {
      if (s->cv.wait_until(lock, next, [&] { return s->stopped; })) break;
      lock.unlock();
      fn();
      lock.lock();
      next += period;
      auto now = SteadyNow();
      if (next < now) next = now + period;  // drop missed ticks
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->cv.notify_all();
  if (!state_->thread.joinable()) return;
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();  // stopped from inside fn: the thread ends after it returns
  } else {
    state_->thread.join();
  }
}

std::unique_ptr<Ticker> NewTicker(Duration period, std::function<void()> fn) {
  return std::make_unique<Ticker>(period, std::move(fn));
}

}  // namespace core
