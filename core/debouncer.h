// Each call replaces the pending call and restarts the delay; only the last call of a burst runs,
// `delay` after it, on a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/timer.h"

namespace core {

class Debouncer {
 public:
  explicit Debouncer(Duration delay) : delay_(delay), s_(std::make_shared<State>()) {}
  ~Debouncer() { Cancel(); }
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void Call(std::function<void()> fn) {
    std::lock_guard lock(s_->mu);
    s_->timer.Stop();
    s_->fn = std::move(fn);
    uint64_t gen = ++s_->generation;
    std::weak_ptr<State> weak = s_;
    s_->timer = AfterFunc(delay_, [weak, gen] {
      auto s = weak.lock();
      if (!s) return;
      std::function<void()> run;
      {
        std::lock_guard lock(s->mu);
        if (s->generation != gen) return;  // replaced by a later call
        run = std::move(s->fn);
        s->fn = nullptr;
      }
      if (run) run();
    });
  }

  // Drops the pending call, if any.
  void Cancel() {
    std::lock_guard lock(s_->mu);
    s_->timer.Stop();
    ++s_->generation;
    s_->fn = nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    Timer timer;
    std::function<void()> fn;
    uint64_t generation = 0;
  };
  Duration delay_;
  std::shared_ptr<State> s_;
};

}  // namespace core
