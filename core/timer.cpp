/*
 * Runs callbacks once after a delay and, built on that, periodically. AfterFunc puts an entry into
 * a queue sorted by deadline; one detached thread sleeps until the first deadline and passes the
 * callback to Go, so callbacks do not hold up the queue. An entry's atomic state settles whether
 * Stop or the queue thread gets it. A ticker arms one such timer at a time and, under its own
 * mutex, arms the next after its call returns.
 */
#include "core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {

// Shared by the queue and the copies of a Timer. The state leaves kPending once, by
// compare-and-exchange, so either Stop or firing wins.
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
    // A later deadline needs no wake-up, since the thread looks at the front again when its
    // present wait ends.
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
      // A stopped entry is not searched for; it stays queued, with its captures, until its
      // deadline and is then discarded here.
      auto e = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      int expected = Timer::Entry::kPending;
      if (e->state.compare_exchange_strong(expected, Timer::Entry::kFired)) {
        Go([e = std::move(e)] {
          // Moved out so that the captures go when the call ends, even if a Timer still holds the
          // entry.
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

// A ticker owns no thread: each tick is a timer of the one timer queue, and its call runs on the
// task pool; the next tick is armed once the call has returned.
struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool calling = false;
  std::thread::id caller;
  Duration period{};
  SteadyTime next;
  std::function<void()> fn;
  Timer pending;

  void ArmLocked() {
    // A strong pointer would form a cycle through `pending`, its entry and this callback, and keep
    // the state alive until the tick.
    std::weak_ptr<State> w = weak_from_this();
    pending = AfterFunc(next - SteadyNow(), [w] {
      if (auto s = w.lock()) s->Tick();
    });
  }

  void Tick() {
    std::function<void()> call;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      calling = true;
      caller = std::this_thread::get_id();
      call = fn;
    }
    call();
    call = nullptr;
    std::lock_guard lock(mu);
    calling = false;
    caller = {};
    cv.notify_all();
    if (stopped) return;
    next += period;
    auto now = SteadyNow();
    // With a period of 10 ms and a tick due at 100, a call ending at 105 leaves the next at 110;
    // one ending at 125 moves it to 135.
    if (next < now) next = now + period;  // drop missed ticks
    ArmLocked();
  }
};

Ticker::Ticker(Duration period, std::function<void()> fn) : state_(std::make_shared<State>()) {
  // Held until `pending` is assigned: a very short period could otherwise let Tick run during the
  // set-up.
  std::lock_guard lock(state_->mu);
  state_->period = period;
  state_->fn = std::move(fn);
  state_->next = SteadyNow() + period;
  state_->ArmLocked();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  // Declared before the lock, so the callback's captures are destroyed after the mutex is
  // released.
  std::function<void()> fn;
  {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    state_->pending.Stop();
    // From inside the call: it ends once the call returns.
    if (state_->caller != std::this_thread::get_id()) {
      state_->cv.wait(lock, [&] { return !state_->calling; });
    }
    fn = std::move(state_->fn);
    state_->fn = nullptr;
  }
}

std::unique_ptr<Ticker> NewTicker(Duration period, std::function<void()> fn) {
  return std::make_unique<Ticker>(period, std::move(fn));
}

}  // namespace core
