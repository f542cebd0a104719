// Transport-wide congestion control feedback for received media: notes the transport-wide
// sequence number and arrival time of every packet of the remote streams negotiated with the
// extension, and writes TransportLayerCC feedback every interval (from the first BindRTCPWriter
// until Close).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "core/timer.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/interceptor/periodic.h"

namespace webrtc::interceptor {

struct TWCCFeedbackOptions {
  core::Duration Interval = std::chrono::milliseconds(100);
  std::function<core::SteadyTime()> Now;
  // Arrivals kept while no feedback is written; the oldest go first beyond this.
  size_t MaxPending = 8192;
  core::Logger Log;
};

class TWCCFeedbackInterceptor : public NoOp {
 public:
  explicit TWCCFeedbackInterceptor(TWCCFeedbackOptions options);
  ~TWCCFeedbackInterceptor() override;

  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override;
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RTPReader> reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  core::Error Close() override;

  // Feedback for the arrivals noted since the last call (sorted into sequence order); the
  // periodic task writes it. Empty when nothing arrived.
  std::vector<rtcp::Packet> Report();
  uint32_t SenderSSRC() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  core::Duration interval_;
  Periodic reports_;
};

std::shared_ptr<Factory> NewTWCCFeedbackFactory(TWCCFeedbackOptions options = {});

}  // namespace webrtc::interceptor
