// Runs posted tasks one at a time, in order, on the process task pool (core::Go). Each data
// channel has one, so its events are serial while channels never hold each other up.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace webrtc::sctp {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> New() { return std::shared_ptr<SerialQueue>(new SerialQueue); }

  void Post(std::function<void()> task);
  // True on the thread currently running one of this queue's tasks.
  bool IsCurrent() const;

 private:
  SerialQueue() = default;
  void Drain();

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

}  // namespace webrtc::sctp
