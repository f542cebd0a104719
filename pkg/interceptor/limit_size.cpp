/*
 * Wraps a local stream's RTP writer in one that checks the payload size before passing the packet
 * on. The refusal error takes its number from the same constant as the check, so the limit and the
 * message cannot drift apart.
 */
#include "pkg/interceptor/limit_size.h"

#include <cstdio>

namespace ruzodoz::interceptor {

namespace {
std::string PayloadSizeText() {
  char buf[96];
  std::snprintf(buf, sizeof buf, "packetization payload size should not greater than %d bytes",
                static_cast<int>(kMaxPayloadSize));
  return buf;
}
}  // namespace

const core::Error ErrPayloadSizeTooLarge = core::Error::New(PayloadSizeText());

std::shared_ptr<wi::RTPWriter> LimitSizeInterceptor::BindLocalStream(const wi::StreamInfo&,
                                                                     std::shared_ptr<wi::RTPWriter> writer) {
  return wi::RTPWriterFunc([writer = std::move(writer)](const webrtc::rtp::Header& h, std::span<const uint8_t> payload,
                                                        const wi::Attributes& a) -> core::Result<size_t> {
    // Header bytes do not count towards the limit: a 1200-byte payload passes, and 1201 fails
    // before the wrapped writer is called.
    if (payload.size() > kMaxPayloadSize) return core::Fail(ErrPayloadSizeTooLarge);
    return writer->Write(h, payload, a);
  });
}

core::Result<std::shared_ptr<wi::Interceptor>> LimitSizeInterceptorFactory::NewInterceptor(const std::string&) {
  return std::make_shared<LimitSizeInterceptor>();
}

}  // namespace ruzodoz::interceptor
