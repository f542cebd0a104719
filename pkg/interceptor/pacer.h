// What the pacer adapter needs of an application's pacer. The library contains no pacer; an
// application passes a factory of its own through the connect parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "pkg/interceptor/packet_pool.h"
#include "webrtc/rtp/packet.h"

namespace ruzodoz::interceptor {
class PacerInterceptor;
}

namespace ruzodoz::interceptor::pacer {

struct Extension {
  uint8_t ID = 0;
  std::vector<uint8_t> Payload;
};

using WriteFn = std::function<core::Result<size_t>(const webrtc::rtp::Header&, std::span<const uint8_t>)>;

// One packet handed to a pacer. The pacer sends it by calling Writer(Header, Payload); Payload
// points into PoolEntity, which travels with the packet, and so does the pool it came from
// (none when it was made for this packet alone).
struct Packet {
  webrtc::rtp::Header Header;
  std::vector<Extension> Extensions;
  std::span<const uint8_t> Payload;
  uint8_t AbsSendTimeExtID = 0;
  uint8_t TransportWideExtID = 0;
  WriteFn Writer;
  std::shared_ptr<BufferPool> Pool;
  Buffer PoolEntity;

  // Serialised header plus payload.
  size_t Size() const { return size_; }

 private:
  friend class ruzodoz::interceptor::PacerInterceptor;
  size_t size_ = 0;
};

class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual void Enqueue(Packet packet) = 0;
  virtual void SetBitrate(int bitrateBps) = 0;
  virtual void SetInterval(core::Duration interval) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual core::Result<std::shared_ptr<Pacer>> NewPacer() = 0;
};

}  // namespace ruzodoz::interceptor::pacer
