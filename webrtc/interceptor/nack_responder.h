// Keeps the packets recently sent on each local stream negotiated with generic NACK and resends
// the ones a received NACK asks for, on the same SSRC with the same sequence number.
#pragma once

#include <cstdint>
#include <memory>

#include "core/log.h"
#include "webrtc/interceptor/interceptor.h"

namespace webrtc::interceptor {

inline constexpr size_t kDefaultNackResponderSize = 1024;

struct NackResponderOptions {
  // Packets kept per stream; 0 means kDefaultNackResponderSize. Rounded up to a power of two.
  uint16_t Size = 0;
  core::Logger Log;
};

// Sends the stored packets through the writer below the responder, so the interceptors
// registered after it do not see retransmissions again.
class NackResponder : public NoOp {
 public:
  explicit NackResponder(NackResponderOptions options);
  ~NackResponder() override;

  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RTPWriter> writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override;
  core::Error Close() override;

  // Ring size each stream uses.
  size_t BufferSize() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<Factory> NewNackResponderFactory(NackResponderOptions options = {});

}  // namespace webrtc::interceptor
