// Hands each new outgoing RTP packet to the application's pacer and lets retransmissions (a
// sequence number not ahead of the newest) through at once.
#pragma once

#include <memory>
#include <string>

#include "pkg/interceptor/packet_pool.h"
#include "pkg/interceptor/pacer.h"
#include "webrtc/interceptor/interceptor.h"

namespace ruzodoz::interceptor {

namespace wi = webrtc::interceptor;

// A pacer factory that handed back an empty pacer.
extern const core::Error ErrNoPacer;

class PacerInterceptor : public wi::NoOp {
 public:
  PacerInterceptor(std::shared_ptr<PacketPool> pool, std::shared_ptr<pacer::Pacer> pacer)
      : pool(std::move(pool)), pacer_(std::move(pacer)) {}

  std::shared_ptr<wi::RTCPWriter> BindRTCPWriter(std::shared_ptr<wi::RTCPWriter> writer) override;
  std::shared_ptr<wi::RTPWriter> BindLocalStream(const wi::StreamInfo& info,
                                                 std::shared_ptr<wi::RTPWriter> writer) override;
  core::Error Close() override;

  // Copies a new RTP packet into a pool buffer and enqueues it; returns its size.
  static core::Result<size_t> Enqueue(const PacketPool& pool, pacer::Pacer& pacer, const webrtc::rtp::Header& header,
                                      std::span<const uint8_t> payload, const std::shared_ptr<wi::RTPWriter>& next);

 private:
  std::shared_ptr<PacketPool> pool;
  std::shared_ptr<pacer::Pacer> pacer_;
};

class PacerInterceptorFactory : public wi::Factory {
 public:
  explicit PacerInterceptorFactory(std::shared_ptr<pacer::Factory> pacer)
      : pacer_(std::move(pacer)), pool(NewPacketPool({500, 1500})) {}
  core::Result<std::shared_ptr<wi::Interceptor>> NewInterceptor(const std::string& id) override;

 private:
  std::shared_ptr<pacer::Factory> pacer_;
  std::shared_ptr<PacketPool> pool;
};

std::shared_ptr<PacerInterceptorFactory> NewPacerInterceptorFactory(std::shared_ptr<pacer::Factory> pacer);

}  // namespace ruzodoz::interceptor
