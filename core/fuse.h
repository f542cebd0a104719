// A one-shot fuse: breaks once, then stays broken.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/task.h"

namespace core {

class Fuse {
 public:
  Fuse() : s_(std::make_shared<State>()) {}

  // Breaks the fuse; true for the call that broke it. Watchers run on this thread.
  bool Break() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(s_->mu);
      if (s_->broken) return false;
      s_->broken = true;
      run.swap(s_->watchers);
    }
    s_->cv.notify_all();
    for (auto& fn : run) fn();
    return true;
  }

  bool IsBroken() const {
    std::lock_guard lock(s_->mu);
    return s_->broken;
  }

  // True once broken, false when `d` passed first.
  bool Wait(Duration d) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [&] { return s_->broken; });
  }
  void Wait() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->broken; });
  }

  // Runs `fn` when the fuse breaks, or at once when it already has.
  void OnBreak(std::function<void()> fn) const {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->broken) {
        s_->watchers.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool broken = false;
    std::vector<std::function<void()>> watchers;
  };
  std::shared_ptr<State> s_;
};

}  // namespace core
