// An in-memory datagram link between two SctpTransports for tests and benchmarks, with
// optional loss, reordering, delay and a bounded rate. Each direction delivers on a thread of
// its own, so nothing is handed over inside the sender's call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "webrtc/sctp/sctp_transport.h"

namespace webrtc::sctp::testing {

struct PipeOptions {
  double lossRate = 0;     // share of datagrams dropped
  double reorderRate = 0;  // share of datagrams held back by reorderDelay
  std::chrono::microseconds delay{0};
  std::chrono::microseconds reorderDelay{3000};
  uint64_t bytesPerSecond = 0;  // 0: unlimited
  size_t queueLimit = 2048;     // datagrams waiting; more are dropped, as a router would
  uint32_t seed = 1;
};

class PipeDirection {
 public:
  explicit PipeDirection(PipeOptions options);
  ~PipeDirection();
  void SetSink(std::weak_ptr<SctpTransport> sink);
  void Push(std::span<const uint8_t> datagram);
  // While held, datagrams wait (and count against the queue limit) instead of leaving.
  void Hold(bool held);
  void Stop();  // joins the delivery thread
  uint64_t Delivered() const;
  uint64_t Dropped() const;

 private:
  void Run();

  const PipeOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::vector<uint8_t>> queue_;
  std::weak_ptr<SctpTransport> sink_;
  std::mt19937 rng_;
  std::chrono::steady_clock::time_point lastDeparture_{};
  uint64_t delivered_ = 0, dropped_ = 0;
  bool stop_ = false;
  bool held_ = false;
  std::thread thread_;
};

// Two directions; a and b are the two ends.
class MemoryPipe {
 public:
  explicit MemoryPipe(PipeOptions aToB = {}, PipeOptions bToA = {});
  ~MemoryPipe();
  SctpTransport::SendFunc SenderForA();  // A's sendToLower: delivers to B
  SctpTransport::SendFunc SenderForB();
  void Connect(const std::shared_ptr<SctpTransport>& a, const std::shared_ptr<SctpTransport>& b);
  void Stop();
  PipeDirection& AToB() { return *ab_; }
  PipeDirection& BToA() { return *ba_; }

 private:
  std::shared_ptr<PipeDirection> ab_, ba_;
};

}  // namespace webrtc::sctp::testing
