// Datagrams to one address in as few system calls as the kernel allows: each run of equal-sized
// datagrams (its last one may be shorter) as one segmented send (UDP GSO), one sendmmsg for the
// rest, or for all when segmentation is off. What a segmented send refuses goes again without
// segmentation, so a datagram is lost only when the kernel refuses it on its own.
//
//   UdpBatchSender sender;  // one per ICE agent
//   size_t sent = sender.Send(log, fd, to, toLen, datagrams);
//
// Lifetime: UdpBatchSender is a value member of its agent. Threads: SendUdpBatch keeps scratch
// per thread; UdpBatchSender may be used from several threads at once.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/log.h"
#include "core/log_throttle.h"

namespace webrtc::ice {

struct UdpBatchResult {
  size_t sent = 0;    // datagrams the kernel took
  size_t failed = 0;  // datagrams it refused even alone: lost, as on the wire
  int error = 0;      // the errno of the last refusal, when failed > 0
  size_t calls = 0;   // system calls made
  // The kernel refused segmentation itself (no UDP GSO here): send without it from now on.
  bool segmentationRefused = false;
  // The segment size a segmented send was refused for: larger than the path's MTU, which the
  // kernel fragments only a datagram sent alone. The rest of the burst went without segmenting.
  size_t segmentTooLarge = 0;
};

UdpBatchResult SendUdpBatch(int fd, const sockaddr* to, socklen_t toLen,
                            std::span<const std::span<const uint8_t>> datagrams, bool segment);

// SendUdpBatch with what one sender learns of its path kept: segmentation stops for good where
// the kernel has none, and for a while where the path's MTU is below the segment size (a route's
// MTU can change); datagrams refused even alone are counted and logged, throttled.
class UdpBatchSender {
 public:
  using Clock = std::chrono::steady_clock;
  // How long bursts go unsegmented after the path's MTU refused a segmented send.
  static constexpr std::chrono::seconds kSegmentRetryPeriod{10};

  explicit UdpBatchSender(Clock::time_point (*now)() = Clock::now) : now_(now) {}

  // The datagrams the kernel took.
  size_t Send(const core::Logger& log, int fd, const sockaddr* to, socklen_t toLen,
              std::span<const std::span<const uint8_t>> datagrams);
  // `n` datagrams lost on another road (libnice refused them): counted and logged as these are.
  void NoteFailures(const core::Logger& log, size_t n, const char* reason);
  uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  bool Segmenting();

  Clock::time_point (*const now_)();
  std::atomic<bool> segment_{true};                // cleared when the kernel has no segmentation
  std::atomic<Clock::rep> unsegmentedUntil_{0};    // since the clock's epoch; 0 while segmenting
  std::atomic<bool> mtuNoted_{false};
  std::atomic<uint64_t> failures_{0};
  core::LogThrottle logs_{2};
};

}  // namespace webrtc::ice
