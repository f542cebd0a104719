// The interceptor chain every peer connection gets by default, and the routing of the RTTs it
// measures to the connection's NACK generator.
//
// How a peer-connection transport uses it:
//   auto rtt = std::make_shared<RTTRouter>(params.OnRTTUpdate);    // step 3, with the transport
//   ... register params.Interceptors first when given ...
//   nackGenerator = RegisterDefaultInterceptors({params.Pacer, params.RetransmitBufferSize,
//                                                params.IsSender}, registry, rtt);
//   SetRTT(r)          -> rtt->SetRTT(r)
//   handleRTTUpdate(r) -> rtt->HandleRTTUpdate(r)
// Without the default chain the router has no NACK generator and SetRTT does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pkg/interceptor/nack_generator.h"
#include "pkg/interceptor/pacer.h"
#include "webrtc/interceptor/interceptor.h"

namespace ruzodoz::interceptor {

namespace wi = webrtc::interceptor;

// Where the RTTs of one peer connection go. Safe for concurrent use.
class RTTRouter {
 public:
  // `onRTTUpdate` (may be empty) hears every RTT measured from receiver reports.
  explicit RTTRouter(std::function<void(uint32_t)> onRTTUpdate = {}) : onRTTUpdate_(std::move(onRTTUpdate)) {}

  // An RTT from elsewhere (the other connection); ignored once extended reports gave one here.
  void SetRTT(uint32_t rtt);
  // An RTT from this connection's receiver reports: SetRTT, then the callback.
  void HandleRTTUpdate(uint32_t rtt);
  // An RTT from this connection's extended reports: takes precedence from now on.
  void HandleXRRTT(uint32_t rtt);

  bool HasOnRTTUpdate() const { return static_cast<bool>(onRTTUpdate_); }
  bool RTTFromXR() const { return rttFromXR_.load(); }
  std::shared_ptr<NackGeneratorInterceptorFactory> NackGenerator() const {
    std::lock_guard l(mu_);
    return nackGenerator_;
  }
  void SetNackGenerator(std::shared_ptr<NackGeneratorInterceptorFactory> g) {
    std::lock_guard l(mu_);
    nackGenerator_ = std::move(g);
  }

 private:
  std::function<void(uint32_t)> onRTTUpdate_;
  std::atomic<bool> rttFromXR_{false};
  mutable std::mutex mu_;  // only guards nackGenerator_; never held while calling out
  std::shared_ptr<NackGeneratorInterceptorFactory> nackGenerator_;
};

struct DefaultInterceptorsParams {
  std::shared_ptr<pacer::Factory> Pacer;  // heads the chain when given
  uint16_t RetransmitBufferSize = 0;      // NACK responder's buffer; 0: its default
  bool IsSender = false;                  // publisher: RTTs from extended reports are dropped
};

// Appends the default chain to `registry`, in this order: pacer adapter (when a pacer is
// given), NACK generator, NACK responder, receiver reports, sender reports, transport-wide
// congestion control feedback, payload-size limit, receiver-report RTT (when `rtt` has an
// RTT callback), extended-report RTT. Sets and returns the NACK generator factory.
std::shared_ptr<NackGeneratorInterceptorFactory> RegisterDefaultInterceptors(const DefaultInterceptorsParams& params,
                                                                              wi::Registry& registry,
                                                                              const std::shared_ptr<RTTRouter>& rtt);

}  // namespace ruzodoz::interceptor
