// Hands datagrams from one thread to an event loop in batches. The first datagram of a batch
// posts one task; every datagram pushed until that task runs (or until a Barrier) joins the
// same batch, so a burst costs one post and one wake-up instead of one per datagram, and the
// bytes land in buffers that are reused rather than allocated per datagram.
//
//   auto q = DatagramQueue::New(loop, kDefaultMaxQueuedDatagrams, [weak](const DatagramBatch& b) {
//     b.ForEach([&](uint32_t tag, std::span<const uint8_t> d) { ... });
//   });
//   if (!q->Push(bytes, stream)) CountDrop();
//   q->Barrier(); loop->Post(other_event);  // `other_event` runs after the datagrams before it
//
// Lifetime: shared; each posted task holds the queue, so it lives until the loop has run or
// dropped that task. `deliver` should hold its target by weak_ptr.
// Threads: Push and Barrier from any thread; `deliver` runs on the loop, one batch at a time,
// batches in push order. Datagrams pushed on one thread are delivered in that order, and a
// Barrier followed by a Post on the loop keeps the posted task behind the earlier datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "webrtc/ice/event_loop.h"

namespace webrtc::ice {

// As many datagrams as the event loop would queue as tasks.
inline constexpr size_t kDefaultMaxQueuedDatagrams = 8192;

struct DatagramBatch {
  std::vector<uint8_t> bytes;                         // the datagrams, back to back
  std::vector<std::pair<uint32_t, uint32_t>> items;  // (tag, length) per datagram

  template <typename F>
  void ForEach(F&& f) const {
    size_t off = 0;
    for (const auto& [tag, len] : items) {
      f(tag, std::span<const uint8_t>(bytes.data() + off, len));
      off += len;
    }
  }
  size_t Size() const { return items.size(); }
};

class DatagramQueue : public std::enable_shared_from_this<DatagramQueue> {
 public:
  using Deliver = std::function<void(const DatagramBatch&)>;

  // At most `max_datagrams` wait undelivered; Push beyond that drops.
  static std::shared_ptr<DatagramQueue> New(std::shared_ptr<EventLoop> loop, size_t max_datagrams,
                                            Deliver deliver);

  // False when the datagram was dropped: the queue is full or the loop refused the task.
  bool Push(std::span<const uint8_t> datagram, uint32_t tag = 0);
  // Ends the open batch: later datagrams go in a task posted after this call.
  void Barrier();
  size_t Pending() const;

 private:
  DatagramQueue(std::shared_ptr<EventLoop> loop, size_t max, Deliver deliver)
      : loop_(std::move(loop)), max_(max), deliver_(std::move(deliver)) {}
  void DrainOne();

  std::shared_ptr<EventLoop> loop_;
  const size_t max_;
  const Deliver deliver_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<DatagramBatch>> batches_;  // the back one is open when `open_`
  std::vector<std::unique_ptr<DatagramBatch>> spare_;   // drained batches kept for their capacity
  bool open_ = false;
  size_t pending_ = 0;
};

}  // namespace webrtc::ice
