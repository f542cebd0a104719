/*
 * Builds the default chain and feeds the RTTs measured in it to the NACK generator through the
 * router. Interceptors added earlier sit nearer the network, so an outgoing packet meets the size
 * limit before the NACK responder, and the pacer last.
 */
#include "pkg/interceptor/default_chain.h"

#include "pkg/interceptor/limit_size.h"
#include "pkg/interceptor/pacer_interceptor.h"
#include "pkg/interceptor/rtt.h"
#include "rtpfeedback/rtt_from_xr.h"
#include "webrtc/interceptor/nack_responder.h"
#include "webrtc/interceptor/reports.h"
#include "webrtc/interceptor/twcc_feedback.h"

namespace ruzodoz::interceptor {

void RTTRouter::SetRTT(uint32_t rtt) {
  if (rttFromXR_.load()) return;
  if (auto g = NackGenerator()) g->SetRTT(rtt);
}

void RTTRouter::HandleRTTUpdate(uint32_t rtt) {
  SetRTT(rtt);
  if (onRTTUpdate_) onRTTUpdate_(rtt);
}

void RTTRouter::HandleXRRTT(uint32_t rtt) {
  rttFromXR_.store(true);
  if (auto g = NackGenerator()) g->SetRTT(rtt);
}

std::shared_ptr<NackGeneratorInterceptorFactory> RegisterDefaultInterceptors(const DefaultInterceptorsParams& params,
                                                                              wi::Registry& registry,
                                                                              const std::shared_ptr<RTTRouter>& rtt) {
  if (params.Pacer) registry.Add(NewPacerInterceptorFactory(params.Pacer));

  auto nackGenerator = NewNackGeneratorInterceptorFactory();
  if (rtt) rtt->SetNackGenerator(nackGenerator);
  registry.Add(nackGenerator);

  registry.Add(wi::NewNackResponderFactory(wi::NackResponderOptions{.Size = params.RetransmitBufferSize}));
  registry.Add(wi::NewReceiverReportFactory());
  registry.Add(wi::NewSenderReportFactory());
  registry.Add(wi::NewTWCCFeedbackFactory());
  registry.Add(std::make_shared<LimitSizeInterceptorFactory>());

  // Without a callback this interceptor is left out, so receiver reports then give the NACK
  // generator no RTT through this chain.
  if (rtt && rtt->HasOnRTTUpdate()) {
    registry.Add(NewRTTInterceptorFactory([rtt](uint32_t r) { rtt->HandleRTTUpdate(r); }));
  }

  // The extended-report interceptor is added in every case; for a sender, or without a router, its
  // RTTs end in this empty function.
  std::function<void(uint32_t)> onXR = [](uint32_t) {};
  if (!params.IsSender && rtt) onXR = [rtt](uint32_t r) { rtt->HandleXRRTT(r); };
  registry.Add(rtpfeedback::NewRTTFromXRFactory(std::move(onXR)));
  return nackGenerator;
}

}  // namespace ruzodoz::interceptor
