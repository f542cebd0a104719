/*
 * Gathers datagrams from pushing threads into batches and passes them to a callback inside loop
 * tasks. A Push that finds no open batch starts one and posts a DrainOne, while later pushes only
 * append to the back batch. One mutex guards the batches, spares and count, and it is released
 * before Post and before the callback.
 */
#include "webrtc/ice/datagram_queue.h"

namespace webrtc::ice {

namespace {
// A drained batch keeps its buffers for the next one unless a burst blew them up.
constexpr size_t kMaxSpareBytes = 1024 * 1024;
constexpr size_t kMaxSpareBatches = 2;
}  // namespace

std::shared_ptr<DatagramQueue> DatagramQueue::New(std::shared_ptr<EventLoop> loop, size_t max_datagrams,
                                                  Deliver deliver) {
  return std::shared_ptr<DatagramQueue>(new DatagramQueue(std::move(loop), max_datagrams, std::move(deliver)));
}

bool DatagramQueue::Push(std::span<const uint8_t> datagram, uint32_t tag) {
  DatagramBatch* opened = nullptr;
  {
    std::lock_guard lock(mu_);
    if (pending_ >= max_) return false;
    if (!open_) {
      std::unique_ptr<DatagramBatch> b;
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
      } else {
        b = std::make_unique<DatagramBatch>();
      }
      opened = b.get();
      batches_.push_back(std::move(b));
      open_ = true;
    }
    DatagramBatch& b = *batches_.back();
    b.bytes.insert(b.bytes.end(), datagram.begin(), datagram.end());
    b.items.emplace_back(tag, static_cast<uint32_t>(datagram.size()));
    ++pending_;
  }
  if (!opened) return true;
  if (loop_->Post([self = shared_from_this()] { self->DrainOne(); })) return true;
  // No task will drain the batch: take it back, or it would hold every later datagram.
  std::lock_guard lock(mu_);
  for (auto it = batches_.begin(); it != batches_.end(); ++it) {
    if (it->get() != opened) continue;
    // Only the back batch can be open. If a Barrier let another open behind this one, open_
    // describes that one and must stay set.
    if (std::next(it) == batches_.end()) open_ = false;
    pending_ -= (*it)->Size();
    batches_.erase(it);
    break;
  }
  return false;
}

void DatagramQueue::Barrier() {
  std::lock_guard lock(mu_);
  open_ = false;
}

size_t DatagramQueue::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void DatagramQueue::DrainOne() {
  std::unique_ptr<DatagramBatch> b;
  {
    std::lock_guard lock(mu_);
    if (batches_.empty()) return;
    b = std::move(batches_.front());
    batches_.pop_front();
    // The count falls before delivery, so with a limit of 3 and a full batch of 3, three more
    // datagrams fit while the callback runs.
    pending_ -= b->Size();
    // With no batch left, the next Push must open one, since it would otherwise call back() on an
    // empty deque.
    if (batches_.empty()) open_ = false;
  }
  deliver_(*b);
  if (b->bytes.capacity() > kMaxSpareBytes) return;
  b->bytes.clear();
  b->items.clear();
  std::lock_guard lock(mu_);
  if (spare_.size() < kMaxSpareBatches) spare_.push_back(std::move(b));
}

}  // namespace webrtc::ice
