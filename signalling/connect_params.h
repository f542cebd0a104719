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

// Types of the WebRTC stack and the data-packet layer that the join settings carry; the
// signalling layer only passes them on.
namespace webrtc {
class InterceptorFactory;
class PacerFactory;
struct RTPCodecParameters;
enum class ICETransportPolicy;
enum class EllipticCurve;
}  // namespace webrtc

namespace ruzodoz {
class KeyProvider;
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
  std::shared_ptr<webrtc::PacerFactory> Pacer;
  std::vector<std::shared_ptr<webrtc::InterceptorFactory>> Interceptors;
  bool IncludeDefaultInterceptors = false;
  webrtc::ICETransportPolicy ICETransportPolicy{};
  bool DisableTURN = false;
  std::vector<webrtc::EllipticCurve> DTLSEllipticCurves;
  std::shared_ptr<ruzodoz::KeyProvider> DataEncryptionKeyProvider;
  bool UseSinglePeerConnection = false;
  std::vector<std::shared_ptr<const webrtc::RTPCodecParameters>> Codecs;
  std::optional<core::Logger> Logger;
};

}  // namespace ruzodoz::signalling
