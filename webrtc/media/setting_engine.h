// Connection settings of a peer connection that are not part of its configuration: ICE timers,
// DTLS retransmission and curves, SRTP profiles, the logger, and the addresses ICE may gather on.
// A plain value; fields left alone keep the stack's defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"

namespace webrtc {

enum class SRTPProtectionProfile : uint16_t {
  kAES128CMHMACSHA1_80 = 0x0001,
  kAES128CMHMACSHA1_32 = 0x0002,
  kAEADAES128GCM = 0x0007,
  kAEADAES256GCM = 0x0008,
};
// "SRTP_AEAD_AES_128_GCM" and so on, as OpenSSL's use_srtp list names them; "" when unknown.
std::string_view SRTPProtectionProfileName(SRTPProtectionProfile p);

enum class EllipticCurve { kX25519, kP256, kP384 };
// "X25519", "P-256", "P-384", as OpenSSL's groups list names them.
std::string_view EllipticCurveName(EllipticCurve c);

struct SettingEngine {
  using Duration = std::chrono::milliseconds;

  // ICE: no inbound traffic for this long makes the connection disconnected, and this much more
  // makes it failed; a keep-alive goes out on the selected pair at this interval.
  Duration ICEDisconnectedTimeout{5000};
  Duration ICEFailedTimeout{25000};
  Duration ICEKeepaliveInterval{2000};

  // First DTLS handshake retransmission; doubles on each further one.
  Duration DTLSRetransmissionInterval{1000};
  // Empty: X25519, P-256, P-384.
  std::vector<EllipticCurve> DTLSEllipticCurves;
  // In order of preference. Empty: AEAD_AES_128_GCM, then AES128_CM_HMAC_SHA1_80.
  std::vector<SRTPProtectionProfile> SRTPProtectionProfiles;

  core::Logger Logger;

  // Gather on the loopback interface too (tests run on 127.0.0.1).
  bool IncludeLoopbackCandidate = false;
  // When non-empty, gather only on these local addresses.
  std::vector<std::string> LocalAddresses;
  // UDP port range for host candidates; 0/0 lets the system choose.
  uint16_t EphemeralUDPPortMin = 0;
  uint16_t EphemeralUDPPortMax = 0;

  // Received bytes one data channel keeps for a slow message handler; past it a reliable channel
  // holds the peer's sender back and a partly reliable one drops. 0: 32 MiB.
  uint64_t DataChannelReceiveLimit = 0;
  // The largest data channel message this side takes, announced as a=max-message-size; a larger
  // one is dropped. 0: 262144.
  uint32_t DataChannelMaxMessageSize = 0;

  void SetICETimeouts(Duration disconnected, Duration failed, Duration keepalive) {
    ICEDisconnectedTimeout = disconnected;
    ICEFailedTimeout = failed;
    ICEKeepaliveInterval = keepalive;
  }
  void SetDTLSRetransmissionInterval(Duration d) { DTLSRetransmissionInterval = d; }
  void SetDTLSEllipticCurves(std::vector<EllipticCurve> curves) { DTLSEllipticCurves = std::move(curves); }
  void SetSRTPProtectionProfiles(std::vector<SRTPProtectionProfile> p) { SRTPProtectionProfiles = std::move(p); }
  void SetLogger(core::Logger l) { Logger = std::move(l); }

  // The lists with their defaults filled in.
  std::vector<EllipticCurve> EffectiveEllipticCurves() const;
  std::vector<SRTPProtectionProfile> EffectiveSRTPProtectionProfiles() const;
};

}  // namespace webrtc
