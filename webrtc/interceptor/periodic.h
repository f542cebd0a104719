// A ticker that starts once and stops for good: the reporting interceptors start sending when
// their RTCP writer is bound and stop at Close.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/timer.h"

namespace webrtc::interceptor {

class Periodic {
 public:
  // Calls `fn` every `interval` from now on, unless already started or stopped.
  void Start(core::Duration interval, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!stopped_ && !ticker_) ticker_ = core::NewTicker(interval, std::move(fn));
  }
  // No call starts after this returns; one in progress is waited for.
  void Stop() {
    std::unique_ptr<core::Ticker> ticker;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      ticker = std::move(ticker_);
    }
    if (ticker) ticker->Stop();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<core::Ticker> ticker_;
  bool stopped_ = false;
};

}  // namespace webrtc::interceptor
