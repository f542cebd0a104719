/*
 * Simulates a network link by queueing datagrams under the time they are due and handing them to
 * the receiving transport from a separate thread. Push decides on loss, rate, delay and reordering
 * when a datagram enters; Run only waits for the earliest due time and delivers. MemoryPipe pairs
 * two such directions, and Connect must set the sinks before datagrams can reach a transport. Stop
 * discards whatever is still queued.
 */
#include "webrtc/sctp/memory_pipe.h"

namespace webrtc::sctp::testing {

// The thread starts in the initializer list, which works because thread_ is declared last and the
// members Run uses already exist.
PipeDirection::PipeDirection(PipeOptions options)
    : opts_(options), rng_(options.seed), thread_([this] { Run(); }) {}

PipeDirection::~PipeDirection() { Stop(); }

void PipeDirection::SetSink(std::weak_ptr<SctpTransport> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void PipeDirection::Push(std::span<const uint8_t> datagram) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    std::uniform_real_distribution<double> u(0, 1);
    if (queue_.size() >= opts_.queueLimit || (opts_.lossRate > 0 && u(rng_) < opts_.lossRate)) {
      ++dropped_;
      return;
    }
    auto now = std::chrono::steady_clock::now();
    auto departure = now;
    if (opts_.bytesPerSecond > 0) {
      // Each datagram starts after the previous one has left. At 1,000,000 bytes per second, two
      // 1200-byte datagrams pushed together depart after 1.2 ms and 2.4 ms.
      departure = std::max(now, lastDeparture_) +
                  std::chrono::nanoseconds(datagram.size() * 1'000'000'000ull / opts_.bytesPerSecond);
      lastDeparture_ = departure;
    }
    auto due = departure + opts_.delay;
    // The queue is sorted by due time, so later datagrams with an earlier due time overtake this
    // one.
    if (opts_.reorderRate > 0 && u(rng_) < opts_.reorderRate) due += opts_.reorderDelay;
    queue_.emplace(due, std::vector<uint8_t>(datagram.begin(), datagram.end()));
  }
  cv_.notify_one();
}

void PipeDirection::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_) return;
    if (queue_.empty() || held_) {
      cv_.wait(lock);
      continue;
    }
    auto due = queue_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // A new datagram may be due sooner, or Hold or Stop may be called, so every wake-up starts
      // the checks again.
      cv_.wait_until(lock, due);
      continue;
    }
    auto packet = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    auto sink = sink_.lock();
    ++delivered_;
    // Delivery runs unlocked so that Push, Hold and the counters are not blocked by the receiver.
    lock.unlock();
    if (sink) sink->HandleIncoming(packet);
    // If this was the last reference, the transport's destructor runs here, before mu_ is taken
    // again.
    sink.reset();
    lock.lock();
  }
}

void PipeDirection::Hold(bool held) {
  {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  cv_.notify_all();
}

void PipeDirection::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  // A thread cannot join itself, so a Stop that arrives on the delivery thread only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint64_t PipeDirection::Delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

uint64_t PipeDirection::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

MemoryPipe::MemoryPipe(PipeOptions aToB, PipeOptions bToA)
    : ab_(std::make_shared<PipeDirection>(aToB)), ba_(std::make_shared<PipeDirection>(bToA)) {}

MemoryPipe::~MemoryPipe() { Stop(); }

SctpTransport::SendFunc MemoryPipe::SenderForA() {
  // The function shares ownership of the direction, so it stays callable after the pipe is gone;
  // Push then finds stop_ set and returns.
  return [d = ab_](std::span<const uint8_t> p) { d->Push(p); };
}

SctpTransport::SendFunc MemoryPipe::SenderForB() {
  return [d = ba_](std::span<const uint8_t> p) { d->Push(p); };
}

void MemoryPipe::Connect(const std::shared_ptr<SctpTransport>& a,
                         const std::shared_ptr<SctpTransport>& b) {
  ab_->SetSink(b);
  ba_->SetSink(a);
}

void MemoryPipe::Stop() {
  ab_->Stop();
  ba_->Stop();
}

}  // namespace webrtc::sctp::testing
