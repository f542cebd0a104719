// Reusable byte buffers in a few fixed sizes, for packets copied on their way to a pacer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ruzodoz::interceptor {

using Buffer = std::shared_ptr<std::vector<uint8_t>>;

// Buffers of exactly one size; safe for concurrent use. Keeps at most a bounded number idle.
class BufferPool {
 public:
  explicit BufferPool(size_t size, size_t maxIdle = 256) : size_(size), maxIdle_(maxIdle) {}

  size_t Size() const { return size_; }
  // An idle buffer, or a new one when none is idle.
  Buffer Get();
  // Hands a buffer back; one of another size is dropped.
  void Put(Buffer b);
  size_t Idle() const;

 private:
  size_t size_;
  size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<Buffer> idle_;
};

class PacketPool {
 public:
  explicit PacketPool(const std::vector<size_t>& sizes);

  // A buffer of at least `size` bytes from the smallest pool that has them, with that pool; or a
  // new buffer of exactly `size` bytes and no pool.
  std::pair<Buffer, std::shared_ptr<BufferPool>> Get(size_t size) const;

 private:
  std::map<size_t, std::shared_ptr<BufferPool>> pools;
};

std::shared_ptr<PacketPool> NewPacketPool(const std::vector<size_t>& sizes);

}  // namespace ruzodoz::interceptor
