// A JSEP peer connection: one bundled ICE/DTLS transport carrying SRTP media and SCTP data
// channels, with unified-plan transceivers.
//
//   webrtc::API api(mediaEngine, settings, registry);
//   auto pc = api.NewPeerConnection(config).value();
//   pc->OnICECandidate([](std::optional<webrtc::ICECandidate> c) { ... });
//   auto sender = pc->AddTrack(track).value();
//   auto offer = pc->CreateOffer().value();
//   pc->SetLocalDescription(offer);
//
// Threads: every method is thread-safe. Callbacks run in order on the connection's own event
// task, never inside a call into the connection, so they may call back into it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/media/media_engine.h"
#include "webrtc/media/setting_engine.h"
#include "webrtc/pc/track_local.h"
#include "webrtc/pc/types.h"
#include "webrtc/rtcp/packets.h"
#include "webrtc/rtp/packet.h"
#include "webrtc/sctp/data_channel.h"

namespace webrtc {

extern const core::Error ErrConnectionClosed;         // "peer connection closed"
extern const core::Error ErrInvalidState;             // "invalid state for this operation"
extern const core::Error ErrNoRemoteDescription;      // "remote description not set"
extern const core::Error ErrSenderNotFound;           // "sender not created by this peer connection"
extern const core::Error ErrTrackAlreadyAdded;        // "track already added"
extern const core::Error ErrNoCodecsAvailable;        // "no codecs available"
extern const core::Error ErrRTPSenderNoBaseEncoding;  // "sender has no base encoding"
extern const core::Error ErrRIDMismatch;              // "encoding RID does not match"
// A simulcast layer's track must carry the sender's track and stream IDs: the section has one msid.
extern const core::Error ErrEncodingEnvelopeMismatch;  // "encoding track and stream IDs differ from the sender's"

class PeerConnection;
struct PCCore;

// Media arriving on one SSRC of a receiver. Packets have passed the interceptor chain.
class TrackRemote final : public Track {
 public:
  std::string ID() const override;
  std::string StreamID() const;
  std::string RID() const;
  RTPCodecType Kind() const;
  uint32_t SSRC() const;
  uint8_t PayloadType() const;
  RTPCodecParameters Codec() const;
  // The next packet; ErrEOF once the track has ended. Until the first read, for up to 10 s, a
  // track keeps what arrives (at most 4 MiB), so one that waits to be handed over arrives whole;
  // once read, packets the application does not read in time (512 behind) are dropped oldest
  // first.
  core::Result<rtp::Packet> ReadRTP();
  core::Result<rtp::Packet> ReadRTPFor(std::chrono::milliseconds timeout);
  // The raw packet into `buf`.
  core::Result<size_t> Read(std::span<uint8_t> buf);

  struct State;
  explicit TrackRemote(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

struct RTPEncodingParameters {
  std::string RID;
  uint32_t SSRC = 0;
  uint8_t PayloadType = 0;
  // False when the remote description declined this simulcast layer: it is not sent.
  bool Active = true;
};

struct RTPSendParameters {
  std::vector<RTPEncodingParameters> Encodings;
  std::vector<RTPCodecParameters> Codecs;
  std::vector<RTPHeaderExtensionParameter> HeaderExtensions;
};

class RTPSender {
 public:
  std::shared_ptr<TrackLocal> Track() const;
  // Swaps the track of the first encoding without renegotiation; null stops sending.
  core::Error ReplaceTrack(std::shared_ptr<TrackLocal> track);
  // Adds a simulcast layer; the track must have a RID different from the others and the
  // sender's track and stream IDs. A layer is sent once the remote has accepted its RID; a
  // remote that accepts no simulcast gets the first encoding only.
  core::Error AddEncoding(std::shared_ptr<TrackLocal> track);
  // Before the first negotiation Codecs are those the sender can offer.
  RTPSendParameters GetParameters() const;
  // RTCP the remote sent about this sender, one compound packet per call; ErrEOF once stopped.
  core::Result<std::vector<rtcp::Packet>> ReadRTCP();
  core::Result<size_t> Read(std::span<uint8_t> buf);
  core::Error Stop();

  struct State;
  explicit RTPSender(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

class RTPReceiver {
 public:
  // The first track (nullptr before media was negotiated).
  std::shared_ptr<TrackRemote> Track() const;
  std::vector<std::shared_ptr<TrackRemote>> Tracks() const;
  // RTCP the remote sent about what this receiver gets (sender reports and the like).
  core::Result<std::vector<rtcp::Packet>> ReadRTCP();
  core::Result<size_t> Read(std::span<uint8_t> buf);
  core::Error Stop();

  struct State;
  explicit RTPReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

struct RTPTransceiverInit {
  RTPTransceiverDirection Direction = RTPTransceiverDirection::kSendRecv;
  std::vector<RTPEncodingParameters> SendEncodings;
};

class RTPTransceiver {
 public:
  std::string Mid() const;  // "" until negotiated
  RTPCodecType Kind() const;
  std::shared_ptr<RTPSender> Sender() const;
  std::shared_ptr<RTPReceiver> Receiver() const;
  RTPTransceiverDirection Direction() const;
  RTPTransceiverDirection CurrentDirection() const;
  core::Error SetDirection(RTPTransceiverDirection d);
  // Codecs to offer, in order; empty restores the media engine's list.
  core::Error SetCodecPreferences(std::vector<RTPCodecParameters> codecs);
  // Replaces the sender's track (nullptr to stop sending); direction follows.
  core::Error SetSender(std::shared_ptr<RTPSender> sender, std::shared_ptr<TrackLocal> track);
  core::Error Stop();

  struct State;
  explicit RTPTransceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

enum class DTLSTransportState { kNew, kConnecting, kConnected, kClosed, kFailed };

class ICETransport {
 public:
  core::Result<ICECandidatePair> GetSelectedCandidatePair() const;
  ICEConnectionState State() const;

  explicit ICETransport(std::weak_ptr<PCCore> pc) : pc_(std::move(pc)) {}

 private:
  std::weak_ptr<PCCore> pc_;
};

class DTLSTransport {
 public:
  std::shared_ptr<webrtc::ICETransport> ICETransport() const { return ice_; }
  DTLSTransportState State() const;

  DTLSTransport(std::weak_ptr<PCCore> pc, std::shared_ptr<webrtc::ICETransport> ice)
      : pc_(std::move(pc)), ice_(std::move(ice)) {}

 private:
  std::weak_ptr<PCCore> pc_;
  std::shared_ptr<webrtc::ICETransport> ice_;
};

class SCTPTransport {
 public:
  std::shared_ptr<DTLSTransport> Transport() const { return dtls_; }
  // The peer's message-size limit once negotiated.
  uint32_t MaxMessageSize() const;

  SCTPTransport(std::weak_ptr<PCCore> pc, std::shared_ptr<DTLSTransport> dtls)
      : pc_(std::move(pc)), dtls_(std::move(dtls)) {}

 private:
  std::weak_ptr<PCCore> pc_;
  std::shared_ptr<DTLSTransport> dtls_;
};

class PeerConnection {
 public:
  ~PeerConnection();  // closes

  core::Result<SessionDescription> CreateOffer(const OfferOptions& options = {});
  core::Result<SessionDescription> CreateAnswer();
  core::Error SetLocalDescription(const SessionDescription& sd);
  core::Error SetRemoteDescription(const SessionDescription& sd);
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;
  std::optional<SessionDescription> CurrentLocalDescription() const;
  std::optional<SessionDescription> CurrentRemoteDescription() const;
  std::optional<SessionDescription> PendingRemoteDescription() const;

  core::Error AddICECandidate(const ICECandidateInit& candidate);
  core::Error SetConfiguration(const Configuration& config);
  Configuration GetConfiguration() const;

  SignalingState GetSignalingState() const;
  ICEGatheringState GetICEGatheringState() const;
  ICEConnectionState GetICEConnectionState() const;
  PeerConnectionState GetConnectionState() const;

  core::Result<std::shared_ptr<RTPSender>> AddTrack(std::shared_ptr<TrackLocal> track);
  core::Error RemoveTrack(const std::shared_ptr<RTPSender>& sender);
  core::Result<std::shared_ptr<RTPTransceiver>> AddTransceiverFromTrack(
      std::shared_ptr<TrackLocal> track, RTPTransceiverInit init = {});
  core::Result<std::shared_ptr<RTPTransceiver>> AddTransceiverFromKind(
      RTPCodecType kind, RTPTransceiverInit init = {RTPTransceiverDirection::kRecvOnly, {}});
  std::vector<std::shared_ptr<RTPTransceiver>> GetTransceivers() const;
  std::vector<std::shared_ptr<RTPSender>> GetSenders() const;
  std::vector<std::shared_ptr<RTPReceiver>> GetReceivers() const;

  core::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label,
                                                                DataChannelInit init = {});
  // Nullptr until a data section has been negotiated.
  std::shared_ptr<SCTPTransport> SCTP() const;

  // Writes RTCP (PLI, for one) through the connection's interceptor chain.
  core::Error WriteRTCP(const std::vector<rtcp::Packet>& packets);

  void OnICECandidate(std::function<void(std::optional<ICECandidate>)> cb);
  void OnICEGatheringStateChange(std::function<void(ICEGatheringState)> cb);
  void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> cb);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> cb);
  void OnSignalingStateChange(std::function<void(SignalingState)> cb);
  void OnTrack(std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> cb);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb);

  // Ends every transport, stops every track and the interceptors. Idempotent.
  core::Error Close();

  explicit PeerConnection(std::shared_ptr<PCCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<PCCore>& core() const { return core_; }

 private:
  std::shared_ptr<PCCore> core_;
};

// Makes peer connections that share a media engine, settings and interceptor registry.
class API {
 public:
  API(MediaEngine media, SettingEngine settings, interceptor::Registry registry);
  core::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& config) const;

 private:
  MediaEngine media_;
  SettingEngine settings_;
  interceptor::Registry registry_;
};

}  // namespace webrtc
