// The join settings that travel from the room through the engine to the signal transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "webrtc/media/codec.h"

// Types of the WebRTC stack and the library that the join settings carry; the signalling layer
// only passes them on.
namespace webrtc {
enum class ICETransportPolicy;  // webrtc/pc/types.h
enum class EllipticCurve;       // webrtc/media/setting_engine.h
}  // namespace webrtc
namespace webrtc::interceptor {
class Factory;  // webrtc/interceptor/interceptor.h
}  // namespace webrtc::interceptor
namespace ruzodoz::interceptor::pacer {
class Factory;  // pkg/interceptor/pacer.h
}  // namespace ruzodoz::interceptor::pacer
namespace ruzodoz {
class KeyProvider;  // the data-packet key provider, supplied by the application
}  // namespace ruzodoz

namespace ruzodoz::signalling {

struct ConnectParams {
  bool AutoSubscribe = false;
  bool Reconnect = false;
  bool DisableRegionDiscovery = false;
  std::chrono::nanoseconds ConnectTimeout{0};
  uint16_t RetransmitBufferSize = 0;
  std::string Metadata;
  // Absent and empty both leave the attributes out of the join.
  std::optional<std::map<std::string, std::string>> Attributes;
  std::shared_ptr<ruzodoz::interceptor::pacer::Factory> Pacer;
  std::vector<std::shared_ptr<webrtc::interceptor::Factory>> Interceptors;
  bool IncludeDefaultInterceptors = false;
  webrtc::ICETransportPolicy ICETransportPolicy{};  // zero value: all candidates
  bool DisableTURN = false;
  std::vector<webrtc::EllipticCurve> DTLSEllipticCurves;
  std::shared_ptr<ruzodoz::KeyProvider> DataEncryptionKeyProvider;
  bool UseSinglePeerConnection = false;
  std::vector<webrtc::RTPCodecParameters> Codecs;  // empty: the stack's default codecs
  std::optional<core::Logger> Logger;
};

}  // namespace ruzodoz::signalling
