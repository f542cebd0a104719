/*
 * Lends out buffers by size: PacketPool picks a BufferPool from an ordered map and returns it with
 * the buffer, so the borrower knows where to give it back.
 */
#include "pkg/interceptor/packet_pool.h"

namespace ruzodoz::interceptor {

Buffer BufferPool::Get() {
  {
    std::lock_guard l(mu_);
    if (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      return b;
    }
  }
  // Allocated after the lock is released, so other threads need not wait for it.
  return std::make_shared<std::vector<uint8_t>>(size_);
}

void BufferPool::Put(Buffer b) {
  if (!b || b->size() != size_) return;
  std::lock_guard l(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(b));
}

size_t BufferPool::Idle() const {
  std::lock_guard l(mu_);
  return idle_.size();
}

PacketPool::PacketPool(const std::vector<size_t>& sizes) {
  // The map is not changed after this, so Get reads it without a lock. A repeated size is ignored.
  for (size_t s : sizes) pools.try_emplace(s, std::make_shared<BufferPool>(s));
}

std::pair<Buffer, std::shared_ptr<BufferPool>> PacketPool::Get(size_t size) const {
  // First size not below the request: with pools of 500 and 1500, 500 gives 500 and 501 gives
  // 1500.
  auto it = pools.lower_bound(size);
  if (it == pools.end()) return {std::make_shared<std::vector<uint8_t>>(size), nullptr};
  return {it->second->Get(), it->second};
}

std::shared_ptr<PacketPool> NewPacketPool(const std::vector<size_t>& sizes) {
  return std::make_shared<PacketPool>(sizes);
}

}  // namespace ruzodoz::interceptor
