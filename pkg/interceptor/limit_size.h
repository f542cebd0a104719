// Refuses RTP packets whose payload is over 1200 bytes, so an oversized packet fails at the
// track's write instead of leaving the host.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "webrtc/interceptor/interceptor.h"

namespace ruzodoz::interceptor {

namespace wi = webrtc::interceptor;

inline constexpr size_t kMaxPayloadSize = 1200;

// "packetization payload size should not greater than 1200 bytes"
extern const core::Error ErrPayloadSizeTooLarge;

class LimitSizeInterceptor : public wi::NoOp {
 public:
  std::shared_ptr<wi::RTPWriter> BindLocalStream(const wi::StreamInfo& info,
                                                 std::shared_ptr<wi::RTPWriter> writer) override;
};

class LimitSizeInterceptorFactory : public wi::Factory {
 public:
  core::Result<std::shared_ptr<wi::Interceptor>> NewInterceptor(const std::string& id) override;
};

}  // namespace ruzodoz::interceptor
