// A bounded channel between tasks, after Go's channels: one slot for the one-shot replies that
// a publishing or RPC call waits on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace core {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }

  // Queues `v` if there is room; false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(v));
    s_->cv.notify_all();
    return true;
  }

  // Blocks while full; false when the channel is closed.
  bool Send(T v) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed || s_->items.size() < s_->capacity; });
    if (s_->closed) return false;
    s_->items.push_back(std::move(v));
    s_->cv.notify_all();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Receive() { return ReceiveUntil(std::nullopt, nullptr); }

  std::optional<T> TryReceive() {
    std::lock_guard lock(s_->mu);
    return PopLocked();
  }

  std::optional<T> ReceiveFor(Duration d) { return ReceiveUntil(SteadyNow() + d, nullptr); }

  // A value, or nullopt when `ctx` ends first (or the channel closes).
  std::optional<T> ReceiveOrDone(const Context& ctx) {
    std::weak_ptr<State> weak = s_;
    uint64_t id = ctx.OnDone([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
    auto v = ReceiveUntil(std::nullopt, &ctx);
    ctx.RemoveOnDone(id);
    return v;
  }

  // Wakes every waiter; later sends fail, queued values can still be received.
  void Close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    size_t capacity = 1;
    bool closed = false;
  };

  std::optional<T> PopLocked() {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->cv.notify_all();
    return v;
  }

  std::optional<T> ReceiveUntil(std::optional<SteadyTime> until, const Context* ctx) {
    std::unique_lock lock(s_->mu);
    auto ready = [&] { return !s_->items.empty() || s_->closed || (ctx && ctx->Done()); };
    if (until) {
      s_->cv.wait_until(lock, *until, ready);
    } else {
      s_->cv.wait(lock, ready);
    }
    return PopLocked();
  }

  std::shared_ptr<State> s_;
};

}  // namespace core
