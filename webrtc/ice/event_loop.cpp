/*
 * Runs posted tasks and timers on one dedicated thread. Callers change the shared State under its
 * mutex and signal the condition variable, and Run takes out one callable at a time and calls it
 * unlocked, so a task may itself use the loop. The thread owns a reference to State but not to the
 * EventLoop, so State outlives the loop object if the thread is detached.
 */
#include "webrtc/ice/event_loop.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace webrtc::ice {

struct EventLoop::State {
  std::string name;
  size_t max_pending;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>> timers;
  // Starts at 1 because PostAfter returns 0 when it refuses a timer.
  uint64_t next_id = 1;
  bool stopping = false;
  bool finished = false;
  std::thread::id loop_thread;
};

namespace {

void Run(std::shared_ptr<EventLoop::State> s) {
  // Named so that a profile or a debugger tells the loops apart (at most 15 characters).
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  std::unique_lock lock(s->mu);
  for (;;) {
    // Queued tasks go before due timers and before the stop check, so tasks accepted before a stop
    // still run, while timers left at that point are dropped.
    if (!s->queue.empty()) {
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // drop captures outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    auto now = EventLoop::Clock::now();
    if (!s->timers.empty() && s->timers.begin()->first <= now) {
      auto fn = std::move(s->timers.begin()->second.second);
      s->timers.erase(s->timers.begin());
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      continue;
    }
    if (s->timers.empty()) {
      s->cv.wait(lock);
    } else {
      // A copy: Cancel on another thread may erase the node while we wait.
      const auto until = s->timers.begin()->first;
      s->cv.wait_until(lock, until);
    }
  }
  // The remaining callables are destroyed unlocked, since a capture's destructor might call back
  // into the loop and lock the mutex again.
  auto timers = std::move(s->timers);
  s->timers.clear();
  lock.unlock();
  timers.clear();
  lock.lock();
  s->finished = true;
  s->cv.notify_all();
}

}  // namespace

std::shared_ptr<EventLoop> EventLoop::Start(std::string name, size_t max_pending) {
  auto s = std::make_shared<State>();
  s->name = std::move(name);
  s->max_pending = max_pending;
  std::shared_ptr<EventLoop> loop(new EventLoop(s));
  // Held until loop_thread is set: Run needs this mutex before its first task, so InLoop cannot
  // read an unset id there.
  std::lock_guard lock(s->mu);
  loop->thread_ = std::thread([s] { Run(s); });
  s->loop_thread = loop->thread_.get_id();
  return loop;
}

EventLoop::~EventLoop() { Stop(); }

bool EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queue.size() >= state_->max_pending) return false;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.notify_one();
  return true;
}

uint64_t EventLoop::PostAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return 0;
    id = state_->next_id++;
    state_->timers.emplace(Clock::now() + delay, std::make_pair(id, std::move(fn)));
  }
  // Wakes the loop to recompute its wait, as the new timer may be due before the one it is
  // sleeping for.
  state_->cv.notify_one();
  return id;
}

void EventLoop::Cancel(uint64_t id) {
  // Declared before the lock so that it is destroyed after the unlock, along with the captures of
  // the cancelled timer.
  std::function<void()> dropped;
  std::lock_guard lock(state_->mu);
  for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it) {
    if (it->second.first == id) {
      dropped = std::move(it->second.second);
      state_->timers.erase(it);
      break;
    }
  }
}

void EventLoop::Stop(std::chrono::milliseconds wait) {
  bool finished = false;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
    if (!thread_.joinable()) return;
    // A task that stops its own loop cannot wait for itself to finish, so `finished` stays false
    // and the thread is detached. The same happens when the wait times out.
    if (std::this_thread::get_id() != thread_.get_id()) {
      finished = state_->cv.wait_for(lock, wait, [&] { return state_->finished; });
    }
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool EventLoop::InLoop() const {
  std::lock_guard lock(state_->mu);
  // Uses the stored id because thread_ no longer identifies the thread once it is detached.
  return std::this_thread::get_id() == state_->loop_thread;
}

size_t EventLoop::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace webrtc::ice
