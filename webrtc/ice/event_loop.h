// A serial task queue on a thread of its own, with delayed tasks. Callbacks of the ICE agent
// and of the DTLS transport run here, never on libnice's GLib thread or inside an API call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace webrtc::ice {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // `max_pending` bounds the queue of immediate tasks: a Post beyond it is refused.
  static std::shared_ptr<EventLoop> Start(std::string name, size_t max_pending = 8192);
  ~EventLoop();  // stops
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the loop is stopped or the queue is full.
  bool Post(std::function<void()> fn);
  // Delayed task; returns an id for Cancel (0 when the loop is stopped).
  uint64_t PostAfter(std::chrono::nanoseconds delay, std::function<void()> fn);
  void Cancel(uint64_t id);

  // Runs what is already queued (not delayed tasks), then ends the thread; further posts are
  // refused. Waits up to `wait` for the thread to finish (never when called from the loop
  // itself); a thread still busy then (a callback blocked on the caller, say) finishes on its
  // own, since it owns everything it touches.
  void Stop(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
  bool InLoop() const;
  size_t Pending() const;

 struct State;

 private:
  explicit EventLoop(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace webrtc::ice
