// Asks the sender to retransmit the RTP packets missing from each received stream negotiated
// with generic NACK.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtpfeedback/nack_queue.h"
#include "webrtc/interceptor/interceptor.h"

namespace ruzodoz::interceptor {

namespace wi = webrtc::interceptor;

class NackGeneratorInterceptor : public wi::NoOp {
 public:
  explicit NackGeneratorInterceptor(rtpfeedback::Clock now = core::SteadyNow);

  // Every queue of this connection.
  void SetRTT(uint32_t rtt);

  std::shared_ptr<wi::RTCPWriter> BindRTCPWriter(std::shared_ptr<wi::RTCPWriter> writer) override;
  std::shared_ptr<wi::RTPReader> BindRemoteStream(const wi::StreamInfo& info,
                                                  std::shared_ptr<wi::RTPReader> reader) override;
  void UnbindRemoteStream(const wi::StreamInfo& info) override;

  // The queue of a bound stream, or none.
  std::shared_ptr<rtpfeedback::NackQueueSafe> Queue(uint32_t ssrc);

  // Shared with the stream readers, which may run before or after the writer is bound. A mutex
  // rather than std::atomic<shared_ptr>, whose libstdc++ 12 form ThreadSanitizer cannot follow.
  class WriterSlot {
   public:
    void Store(std::shared_ptr<wi::RTCPWriter> w) {
      std::lock_guard l(mu_);
      writer_ = std::move(w);
    }
    std::shared_ptr<wi::RTCPWriter> Load() {
      std::lock_guard l(mu_);
      return writer_;
    }

   private:
    std::mutex mu_;
    std::shared_ptr<wi::RTCPWriter> writer_;
  };

 private:
  std::mutex lock;
  std::shared_ptr<WriterSlot> writer = std::make_shared<WriterSlot>();
  std::map<uint32_t, std::shared_ptr<rtpfeedback::NackQueueSafe>> nackQueues;
  rtpfeedback::Clock now_;
};

class NackGeneratorInterceptorFactory : public wi::Factory {
 public:
  explicit NackGeneratorInterceptorFactory(rtpfeedback::Clock now = core::SteadyNow) : now_(std::move(now)) {}

  core::Result<std::shared_ptr<wi::Interceptor>> NewInterceptor(const std::string& id) override;
  // Every queue of every interceptor made so far.
  void SetRTT(uint32_t rtt);

 private:
  std::mutex lock;
  std::vector<std::shared_ptr<NackGeneratorInterceptor>> interceptors;
  rtpfeedback::Clock now_;
};

std::shared_ptr<NackGeneratorInterceptorFactory> NewNackGeneratorInterceptorFactory(
    rtpfeedback::Clock now = core::SteadyNow);

}  // namespace ruzodoz::interceptor
