// One WebRTC peer connection of the room client and the way it is negotiated: its own media
// engine, settings and interceptor chain; offers through a 20 ms debouncer, held back while an
// earlier offer is unanswered; ICE restarts put off while ICE gathers; remote restart offers
// recognised by their ICE credential; remote candidates queued until a remote description
// exists.
//
//   auto t = NewPCTransport(params).value();
//   t->SetLogger(log.WithValues("transport", target));
//   t->OnOffer([](const webrtc::SessionDescription& offer) { /* send it */ });
//   t->Negotiate();
//
// Threads: every operation is safe to call from any task. The offer callback runs with the
// transport's lock held, so it must not call back into SetRemoteDescription, AddICECandidate,
// createAndSendOffer, OnRemoteDescriptionSettled or Close; the settle callback runs after the
// lock is released, one call at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/debouncer.h"
#include "core/error.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "pkg/interceptor/default_chain.h"
#include "pkg/interceptor/nack_generator.h"
#include "pkg/interceptor/pacer.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/media/codec.h"
#include "webrtc/media/setting_engine.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/types.h"

namespace ruzodoz {

extern const core::Error ErrAborted;          // "operation was aborted"
extern const core::Error ErrNoSCTP;           // "no SCTP"
extern const core::Error ErrNoDTLSTransport;  // "no DTLS transport"
extern const core::Error ErrNoICETransport;   // "no ICE transport"

struct PCTransportParams {
  webrtc::Configuration Configuration;
  // Empty: the stack's default codecs.
  std::vector<webrtc::RTPCodecParameters> Codecs;
  // The NACK responder's buffer of sent packets; 0: its default.
  uint16_t RetransmitBufferSize = 0;
  std::shared_ptr<interceptor::pacer::Factory> Pacer;
  // Extra interceptors, registered first. When given (even empty) the default chain follows
  // only with IncludeDefaultInterceptors; when absent the default chain alone is registered.
  std::optional<std::vector<std::shared_ptr<webrtc::interceptor::Factory>>> Interceptors;
  bool IncludeDefaultInterceptors = false;
  // Hears every RTT (ms) measured from RTCP receiver reports on this connection.
  std::function<void(uint32_t)> OnRTTUpdate;
  // True for the publisher connection.
  bool IsSender = false;
  // Empty: the stack's default curves.
  std::vector<webrtc::EllipticCurve> DTLSEllipticCurves;
  // When non-empty, ICE gathers only on these local addresses (tests use {"127.0.0.1"}).
  std::vector<std::string> LocalAddresses;
  // Received bytes a data channel keeps for a slow handler (see
  // webrtc::SettingEngine::DataChannelReceiveLimit); 0: the stack's default.
  uint64_t DataChannelReceiveLimit = 0;
  // Throttles the lines that the server's descriptions and candidates raise, shared with the
  // engine's; empty: one of the transport's own.
  std::shared_ptr<core::LogThrottle> ServerLogs;
};

// True in the ICE connection states that carry media: connected, and completed (checks over,
// still connected).
bool ICEStateIsConnected(webrtc::ICEConnectionState state);

class PCTransport : public std::enable_shared_from_this<PCTransport> {
 public:
  ~PCTransport();
  PCTransport(const PCTransport&) = delete;
  PCTransport& operator=(const PCTransport&) = delete;

  void SetLogger(core::Logger log);
  std::shared_ptr<webrtc::PeerConnection> PeerConnection() const { return pc; }
  bool IsConnected() const;
  bool IsClosed() const;

  // Receives every offer once it is the local description. Set before the first negotiation.
  void OnOffer(std::function<void(const webrtc::SessionDescription&)> cb);

  // An ordinary offer, 20 ms after the last of a burst of calls; its error is dropped.
  void Negotiate();
  // Makes an offer now (options: only ICERestart is used; none is an ordinary offer) and hands
  // it to the offer callback. Succeeds without an offer when none is set, when an earlier offer
  // is unanswered (one follows the answer), or when an ICE restart must wait for gathering.
  core::Error createAndSendOffer(std::optional<webrtc::OfferOptions> options = std::nullopt);

  // Applies an answer (publisher) or an offer (subscriber), then the queued candidates.
  core::Error SetRemoteDescription(const webrtc::SessionDescription& sd);
  // Runs after each remote description has been applied; its result is SetRemoteDescription's.
  void OnRemoteDescriptionSettled(std::function<core::Error()> cb);
  core::Error AddICECandidate(const webrtc::ICECandidateInit& candidate);
  core::Error SetConfiguration(const webrtc::Configuration& configuration);
  core::Result<webrtc::ICECandidatePair> GetSelectedCandidatePair() const;

  // An offer that is not set as local description (for a join that carries it).
  core::Result<webrtc::SessionDescription> GetLocalOffer();
  void SetLocalOffer(const webrtc::SessionDescription& offer);

  // An RTT (ms) from elsewhere; ignored once extended reports measured one here.
  void SetRTT(uint32_t rtt);
  // An RTT (ms) from this connection's receiver reports.
  void handleRTTUpdate(uint32_t rtt);

  // Final: later offers fail with ErrAborted.
  core::Error Close();

  // The default chain's NACK generator; null without the default chain.
  std::shared_ptr<interceptor::NackGeneratorInterceptorFactory> NackGenerator() const { return nackGenerator; }

  friend core::Result<std::shared_ptr<PCTransport>> NewPCTransport(PCTransportParams params);

 private:
  PCTransport();

  core::Logger Log() const;
  // For the lines of the negotiation, which the server's messages drive.
  core::ThrottledLogger serverLog() const;
  void onICEGatheringStateChange(webrtc::ICEGatheringState state);
  void onGatheringComplete();
  core::Result<std::string> isRemoteOfferRestartICE(const webrtc::SessionDescription& sd, bool& restart);

  mutable std::mutex logMu;
  core::Logger log;
  std::shared_ptr<core::LogThrottle> serverLogs;
  std::shared_ptr<webrtc::PeerConnection> pc;
  mutable std::mutex lock;
  std::vector<webrtc::ICECandidateInit> pendingCandidates;
  std::unique_ptr<core::Debouncer> debouncedNegotiate;
  bool renegotiate = false;
  std::string currentOfferIceCredential;
  std::optional<webrtc::SessionDescription> pendingRestartIceOffer;
  bool restartAfterGathering = false;
  std::shared_ptr<interceptor::NackGeneratorInterceptorFactory> nackGenerator;
  bool closed = false;
  // rttFromXR, the NACK generator and onRTTUpdate, shared with the RTT interceptors.
  std::shared_ptr<interceptor::RTTRouter> rtt;
  std::function<core::Error()> onRemoteDescriptionSettled;
  std::mutex settleMu;  // one settle callback at a time

  mutable std::mutex offerMu;
  std::function<void(const webrtc::SessionDescription&)> onOffer;
};

core::Result<std::shared_ptr<PCTransport>> NewPCTransport(PCTransportParams params);

}  // namespace ruzodoz
