// The one bundled transport of a peer connection: ICE, DTLS on it, SRTP keyed from DTLS, and SCTP
// over DTLS application data. Datagrams are told apart by their first byte (RFC 7983).
//
// Threads: callbacks run on the ICE agent's event task in arrival order; they must not block.
// Media that came before the SRTP keys is delivered, still in order and ahead of later media, on
// the DTLS task once the keys are ready.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "webrtc/media/setting_engine.h"
#include "webrtc/pc/types.h"
#include "webrtc/sctp/sctp_transport.h"

namespace webrtc {

extern const core::Error ErrTransportNotReady;  // "transport: SRTP not ready"
extern const core::Error ErrTransportClosed;    // "transport: closed"

enum class DTLSRole { kAuto, kClient, kServer };

struct TransportCallbacks {
  std::function<void(std::optional<std::string> candidate)> onCandidate;
  std::function<void(ICEGatheringState)> onGatheringState;
  std::function<void(ICEConnectionState)> onICEState;
  std::function<void(bool connected, bool failed)> onDTLSState;
  std::function<void(std::vector<uint8_t> rtp)> onRTP;    // decrypted
  std::function<void(std::vector<uint8_t> rtcp)> onRTCP;  // decrypted
};

class MediaTransport {
 public:
  struct Impl;

  static core::Result<std::shared_ptr<MediaTransport>> New(const SettingEngine& settings,
                                                           const Configuration& config,
                                                           TransportCallbacks callbacks);
  ~MediaTransport();

  std::string LocalUfrag() const;
  std::string LocalPwd() const;
  std::string Fingerprint() const;  // sha-256 of our certificate

  core::Error GatherCandidates();
  // New local credentials; gathering starts again.
  core::Error RestartICE();
  core::Error SetServers(const Configuration& config);

  // Once per remote description: starts (or keeps) the checks, and DTLS once ICE connects.
  // A changed ufrag is a restart by the peer.
  core::Error SetRemote(const std::string& ufrag, const std::string& pwd,
                        const std::string& fingerprint, bool controlling, DTLSRole role);
  core::Error AddRemoteCandidate(const std::string& candidate);

  // Protects and sends. RTP waits up to `wait` for SRTP to be keyed.
  core::Error SendRTP(std::span<const uint8_t> packet, std::chrono::milliseconds wait);
  // SendRTP protecting `packet` in place, so a caller that keeps the buffer allocates nothing.
  core::Error SendRTPInPlace(std::vector<uint8_t>& packet, std::chrono::milliseconds wait);
  core::Error SendRTCP(std::span<const uint8_t> packet);

  // The SCTP association over DTLS, made on first use; it starts when DTLS is up.
  std::shared_ptr<sctp::SctpTransport> SCTP(const sctp::SctpStartParams& params);
  std::shared_ptr<sctp::SctpTransport> ExistingSCTP() const;

  ICEConnectionState ICEState() const;
  ICEGatheringState GatheringState() const;
  bool DTLSConnected() const;
  bool DTLSFailed() const;
  core::Result<ICECandidatePair> SelectedPair() const;

  void Close();

 private:
  explicit MediaTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace webrtc
