/*
 * Watches incoming RTCP and reports the media SSRC of each picture loss indication to a callback,
 * while the packets pass on unchanged. The factory gives each interceptor it builds a copy of that
 * callback.
 */
#include "devserver/keyframe_requests.h"

#include <variant>

namespace ruzodoz::devserver {

namespace {

namespace ic = webrtc::interceptor;

class KeyFrameRequests : public ic::NoOp {
 public:
  explicit KeyFrameRequests(std::function<void(uint32_t)> onRequest)
      : onRequest_(std::move(onRequest)) {}

  std::shared_ptr<ic::RTCPReader> BindRTCPReader(std::shared_ptr<ic::RTCPReader> reader) override {
    // Captures the callback rather than this, so the reader does not depend on the interceptor's
    // lifetime.
    return ic::RTCPReaderFunc([reader, on = onRequest_](std::span<uint8_t> buf,
                                                        ic::Attributes& attrs) -> core::Result<size_t> {
      auto n = reader->Read(buf, attrs);
      if (!n) return n;
      // Bytes that do not parse are skipped here but still returned to the caller.
      if (auto pkts = attrs.GetRTCPPackets(buf.first(*n))) {
        for (const auto& p : *pkts) {
          if (const auto* pli = std::get_if<webrtc::rtcp::PictureLossIndication>(&p)) {
            // Runs inside Read, so a slow callback delays the reader.
            on(pli->mediaSSRC);
          }
        }
      }
      return n;
    });
  }

 private:
  std::function<void(uint32_t)> onRequest_;
};

}  // namespace

std::shared_ptr<ic::Factory> NewKeyFrameRequestFactory(std::function<void(uint32_t)> onRequest) {
  return ic::FactoryFunc([onRequest](const std::string&) -> core::Result<std::shared_ptr<ic::Interceptor>> {
    return std::make_shared<KeyFrameRequests>(onRequest);
  });
}

}  // namespace ruzodoz::devserver
