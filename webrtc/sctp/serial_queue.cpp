/*
 * Keeps at most one Drain active per queue: Post starts one on the pool only when none is running,
 * and Drain takes tasks until the queue is empty.
 */
#include "webrtc/sctp/serial_queue.h"

#include "core/task.h"

namespace webrtc::sctp {

namespace {
thread_local const SerialQueue* tlsCurrent = nullptr;
}

void SerialQueue::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (running_) return;
  running_ = true;
  core::Go([self = shared_from_this()] { self->Drain(); });
}

bool SerialQueue::IsCurrent() const { return tlsCurrent == this; }

void SerialQueue::Drain() {
  const SerialQueue* prev = tlsCurrent;
  tlsCurrent = this;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        // Cleared under the lock that saw the queue empty, so a later Post starts a new Drain.
        running_ = false;
        break;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  tlsCurrent = prev;
}

}  // namespace webrtc::sctp
