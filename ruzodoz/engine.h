// The per-room connection engine: the signal connection, the publisher and subscriber peer
// connections with their data channels, reconnection and close. It reports upward through
// engineHandler (the room) and is itself the signalling layer's SignalProcessor and
// SignalTransportHandler.
//
//   auto engine = NewRTCEngine(false, room, [room] { return room->LocalSID(); });
//   engine->configureSignalling(false);
//   auto joined = engine->JoinContext(ctx, url, token, params);
//
// Lifetime: the room owns the engine by shared_ptr and is held by it weakly; the engine's tasks
// and callbacks hold it by shared_ptr or weak_ptr.
//
// Threads: see engineHandler for the task of each event. At most one reconnection task runs;
// Close only starts the close task, which waits for a running reconnection to end.
//
// Lock order: pclock, then dclock; reliableMsgLock, trackPublishedListenersLock, onCloseLock
// and heldMu are leaves. No engine lock is held while an engineHandler operation runs, and
// peer connections are closed only after pclock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "e2ee/datacryptor.h"
#include "proto/ruzodoz_models.pb.h"
#include "proto/ruzodoz_rtc.pb.h"
#include "ruzodoz/data.h"
#include "ruzodoz/transport.h"
#include "signalling/connect_params.h"
#include "signalling/signal_transport.h"
#include "signalling/signalhandler.h"
#include "signalling/signalling.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/sctp/data_channel.h"

namespace ruzodoz {

extern const core::Error ErrConnectionTimeout;    // "could not connect after timeout"
extern const core::Error ErrCannotConnectSignal;  // "could not establish signal connection"
extern const core::Error ErrNoPeerConnection;     // "peer connection not established"
extern const core::Error ErrDataChannelNotFound;  // "datachannel not found"
extern const core::Error ErrEngineClosed;         // "engine closed"
extern const core::Error ErrBufferWaitTimeout;    // "data channel did not drain in time"
// "already joined", returned by a Join on a room that another Join has begun on (joining or
// joined), and by configureSignalling once the engine's join has begun.
extern const core::Error ErrAlreadyJoined;
// "signal connection lost again": a reconnection's connection ended before it proved itself.
extern const core::Error ErrSignalLostAgain;

inline constexpr const char* kClientVersion = "2.16.6";
inline constexpr int kProtocolVersion = 17;
// A reconnected connection that lasts this long has proven itself (see engineHandler).
inline constexpr core::Duration kReconnectionProvenAfter = std::chrono::seconds(5);

// Test scenarios the room forwards to the engine (not the protocol message of that name).
enum SimulateScenario : int {
  SimulateSignalClose = 0,
  SimulateNoOp = 1,
  SimulateSwitchCandidateTLS = 2,
  SimulateSpeakerUpdate = 3,
  SimulateMigration = 4,
  SimulateServerLeave = 5,
  SimulateNodeFailure = 6,
};

using TrackPublishedQueue = core::Channel<pb::TrackPublishedResponse>;
// Runs on the signal reader when a response matches its client track ID, before the response is
// put into the queue: what it confirms is known before the server's next message is handled.
using TrackPublishedHook = std::function<void(const pb::TrackPublishedResponse&)>;

// What the engine reports to the room. Operations run on the task that raised them (the
// joining task, the signal reader, a data channel's task, a WebRTC callback task or the
// reconnection task) with no engine lock held.
//
// Order of the join and reconnection events:
// - First join: OnRoomJoined runs on the joining task inside JoinContext, before the connection
//   wait. When the wait then fails (or the engine is closed during it), JoinContext returns the
//   error and nothing else is reported: the room undoes what OnRoomJoined set.
// - Resume: OnResuming when the reconnection starts, OnResumed once, on the reconnection task,
//   when the signal connection is back and the primary connection is up.
// - Restart: OnRestarting before the first restart attempt (also when a reconnection that began
//   as a resume escalates, after its OnResuming), then OnRoomJoined and OnRestarted once, on the
//   reconnection task, when an attempt's new connection is up; an attempt that fails reports
//   neither. Signal-reader events of the new session that come during its connection wait are
//   held back and follow OnRestarted, in order, on the reconnection task.
// - Each reconnection ends with exactly one of OnResumed, OnRestarted, or OnDisconnected
//   (SIGNAL_CLOSE, after the tenth failed attempt; nothing when the engine was closed meanwhile).
//   A resume that sends an offer is done once the server has answered it on the new connection;
//   a connection lost before that is a failed attempt. A server request during the reconnection
//   makes it go on at once, without a report. A loss or request after the report starts the next
//   reconnection; within kReconnectionProvenAfter of the report the connection had not proven
//   itself, so the next one takes up the schedule at the attempt after the reported one (a
//   server that ends every resumed connection soon after it is made ends in the disconnect).
class engineHandler {
 public:
  template <typename T>
  using List = google::protobuf::RepeatedPtrField<T>;

  virtual ~engineHandler() = default;
  virtual void OnConnectionQuality(const List<pb::ConnectionQualityInfo>& updates) = 0;
  virtual void OnDataPacket(const std::string& identity, std::shared_ptr<DataPacket> packet) = 0;
  virtual void OnDisconnected(pb::DisconnectReason reason) = 0;
  virtual void OnLocalTrackSubscribed(const pb::TrackSubscribed& res) = 0;
  virtual void OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse& res) = 0;
  virtual void OnMediaSectionsRequirement(const pb::MediaSectionsRequirement& req) = 0;
  virtual void OnMediaTrack(std::shared_ptr<webrtc::TrackRemote> track,
                            std::shared_ptr<webrtc::RTPReceiver> receiver) = 0;
  virtual void OnParticipantUpdate(const List<pb::ParticipantInfo>& participants) = 0;
  virtual void OnRestarted(const pb::Room& room, const pb::ParticipantInfo& participant,
                           const List<pb::ParticipantInfo>& otherParticipants) = 0;
  virtual void OnRestarting() = 0;
  virtual void OnResumed() = 0;
  virtual void OnResuming() = 0;
  virtual void OnRoomJoined(const pb::Room& room, const pb::ParticipantInfo& participant,
                            const List<pb::ParticipantInfo>& otherParticipants,
                            const pb::ServerInfo& serverInfo, const std::string& sifTrailer) = 0;
  virtual void OnRoomMoved(const pb::RoomMovedResponse& res) = 0;
  virtual void OnRoomUpdate(const pb::Room& room) = 0;
  // The RPC and stream packets carry the identity the server gave their sender, so that a
  // reply or a chunk is matched to the participant it belongs to, never by its ID alone.
  virtual void OnRpcAck(const std::string& requestID, const std::string& senderIdentity) = 0;
  virtual void OnRpcRequest(const std::string& callerIdentity, const std::string& requestID,
                            const std::string& method, const std::string& payload,
                            std::chrono::nanoseconds responseTimeout, uint32_t version) = 0;
  virtual void OnRpcResponse(const std::string& requestID, std::optional<std::string> payload,
                             std::optional<RpcError> error, const std::string& senderIdentity) = 0;
  virtual void OnSpeakersChanged(const List<pb::SpeakerInfo>& speakers) = 0;
  virtual void OnStreamChunk(const pb::DataStream::Chunk& chunk,
                             const std::string& participantIdentity) = 0;
  virtual void OnStreamHeader(const pb::DataStream::Header& header,
                              const std::string& participantIdentity) = 0;
  virtual void OnStreamTrailer(const pb::DataStream::Trailer& trailer,
                               const std::string& participantIdentity) = 0;
  virtual void OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& update) = 0;
  virtual void OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& update) = 0;
  virtual void OnTrackRemoteMuted(const pb::MuteTrackRequest& req) = 0;
  virtual void OnTranscription(const pb::Transcription& transcription) = 0;
};

// Knobs that the room never changes; tests and tools use them.
struct RTCEngineOptions {
  // Makes the signal transport; empty: the WebSocket transport.
  std::function<std::shared_ptr<signalling::SignalTransport>(
      signalling::SignalTransportWebSocketParams)>
      SignalTransportFactory;
  // ICE gathers only on these addresses when non-empty; empty: DefaultLocalAddresses of the
  // server URL (loopback for a server on this machine, every other interface otherwise).
  std::vector<std::string> LocalAddresses;
  // Received bytes each data channel keeps for a slow data callback or RPC handler; past it a
  // reliable channel holds the sender back until the handler has taken 512 KiB. 0: 32 MiB.
  uint64_t DataChannelReceiveLimit = 0;
  // Bound of one validate request, whatever the caller's context.
  core::Duration ValidateTimeout = std::chrono::seconds(10);
  // Bound of one wait for a data channel to drain.
  core::Duration BufferWaitTimeout = std::chrono::seconds(15);
  // How long a leave waits for the server to acknowledge the reliable data already sent
  // (drainReliableData); what is still unacknowledged then is dropped.
  core::Duration DisconnectDrainTimeout = std::chrono::seconds(5);
  // Wait after failed reconnection attempt n; empty: n² × 300 ms. Runs on the reconnection task.
  std::function<core::Duration(int)> ReconnectBackoff;
};

class RTCEngine final : public signalling::SignalProcessor,
                        public signalling::SignalTransportHandler,
                        public std::enable_shared_from_this<RTCEngine> {
 public:
  using ConnectParams = signalling::ConnectParams;
  using PublishWithJoin = std::function<core::Result<std::vector<pb::AddTrackRequest>>()>;

  ~RTCEngine() override;
  RTCEngine(const RTCEngine&) = delete;
  RTCEngine& operator=(const RTCEngine&) = delete;

  // Chooses the signalling variant and builds a fresh signal transport, closing the old one.
  // ErrAlreadyJoined, and nothing changed, once a join has begun: its transport is in use.
  core::Error configureSignalling(bool useSinglePeerConnection);
  void SetLogger(core::Logger l);
  core::Logger GetLogger() const { return Log(); }
  // Throttles, per sender, the lines that other participants' packets make this client write.
  core::LogThrottle& peerLogs() const { return peerLogs_; }
  // The engine's logger for the lines the server's messages raise, in the engine, its
  // transports, the signal handler and the room: each message is logged whole the first few
  // times, then once a window with the count left out, across every connection of the engine.
  core::ThrottledLogger ServerLog() const { return {Log(), serverLogs_}; }
  // The same throttle over another logger of the engine's room.
  core::ThrottledLogger ServerLog(core::Logger log) const { return {std::move(log), serverLogs_}; }
  // Set before a join when data packets are encrypted.
  void SetDataCryptor(std::shared_ptr<e2ee::DataCryptor> cryptor);

  // True once the primary connection is up. `connectParams` stays referenced for later
  // resumes and restarts.
  core::Result<bool> JoinContext(const core::Context& ctx, const std::string& url,
                                 const std::string& token,
                                 std::shared_ptr<const ConnectParams> connectParams,
                                 PublishWithJoin publishWithJoin = nullptr);
  bool IsConnected() const;
  // Ends with the signal connection of the moment: lost, replaced or left by the engine, or at
  // Close; done while there is none.
  core::Context SignalSession() const;
  std::shared_ptr<PCTransport> Publisher() const;
  std::shared_ptr<PCTransport> Subscriber() const;
  core::Duration JoinTimeout() const;
  std::string Token() const;

  void RegisterTrackPublishedListener(const std::string& cid,
                                      std::shared_ptr<TrackPublishedQueue> queue,
                                      TrackPublishedHook onMatched = nullptr);
  void UnregisterTrackPublishedListener(const std::string& cid);

  // Relays to the signal connection.
  core::Error SendAddTrack(pb::AddTrackRequest req);
  core::Error SendSubscriptionPermission(pb::SubscriptionPermission perm);
  core::Error SendUpdateTrackSettings(pb::UpdateTrackSettings settings);
  core::Error SendUpdateParticipantMetadata(pb::UpdateParticipantMetadata metadata);
  core::Error SendMuteTrack(const std::string& sid, bool muted);
  core::Error SendUpdateSubscription(pb::UpdateSubscription sub);
  core::Error SendSyncState(pb::SyncState state);
  // After this leave the engine reconnects no more; the application closes it next.
  core::Error SendLeaveWithReason(pb::DisconnectReason reason);
  void Simulate(int scenario);

  // Data packets.
  core::Error publishDataPacket(pb::DataPacket pck, pb::DataPacket::Kind kind);
  core::Error publishDataPacketReliable(pb::DataPacket pck);
  core::Error publishRpcRequest(const std::string& destinationIdentity,
                                const std::string& requestID, const std::string& method,
                                const std::string& payload, core::Duration responseTimeout);
  core::Error publishRpcAck(const std::string& destinationIdentity, const std::string& requestID);
  core::Error publishRpcResponse(const std::string& destinationIdentity,
                                 const std::string& requestID,
                                 std::optional<std::string> payload,
                                 std::optional<RpcError> err);
  core::Error publishStreamHeader(pb::DataStream::Header header,
                                  const std::vector<std::string>& destinationIdentities);
  core::Error publishStreamChunk(pb::DataStream::Chunk chunk,
                                 const std::vector<std::string>& destinationIdentities);
  // A `reason` tells the receivers that the stream is not whole.
  core::Error publishStreamTrailer(const std::string& streamID,
                                   const std::vector<std::string>& destinationIdentities,
                                   const std::string& reason = {});
  std::shared_ptr<webrtc::DataChannel> GetDataChannel(pb::DataPacket::Kind kind) const;
  std::shared_ptr<webrtc::DataChannel> GetDataChannelSub(pb::DataPacket::Kind kind) const;
  bool isBufferStatusLow(pb::DataPacket::Kind kind) const;
  // Waits in 10 ms steps until the channel has nothing buffered. Ends with an error when there
  // is no such channel, it is not open, the engine closed or the bound passed.
  core::Error waitForBufferStatusLow(pb::DataPacket::Kind kind) const;
  // Waits until the server has acknowledged every reliable packet the publisher's channel took,
  // at most DisconnectDrainTimeout, in 10 ms steps, holding no lock: a leave sent earlier would
  // end the association under it. Returns at once when nothing waits, and as soon as nothing
  // more can go: no open channel, the engine closed or reconnecting, the publisher not connected.
  // Lossy data is not waited for. What still waits at the end is dropped with one warning
  // ("dropping reliable data not acknowledged before leaving", with `bytes`).
  void drainReliableData() const;
  void handleDataPacket(const webrtc::DataChannelMessage& msg);
  static core::Result<pb::DataPacket> readDataPacket(const webrtc::DataChannelMessage& msg);

  // Reconnection and close. Close returns at once; the close task does the work.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  void OnClose(std::function<void()> f);

  // SignalTransportHandler.
  void OnTransportClose() override;

  // SignalProcessor.
  void OnAnswer(const signalling::SessionDescription& sd, uint32_t answerID,
                const signalling::MidToTrackID& midToTrackID) override;
  void OnConnectionQuality(
      const google::protobuf::RepeatedPtrField<pb::ConnectionQualityInfo>& updates) override;
  core::Error OnJoinResponse(const pb::JoinResponse& res) override;
  void OnLeave(const pb::LeaveRequest& leave) override;
  void OnLocalTrackPublished(const pb::TrackPublishedResponse& res) override;
  void OnLocalTrackSubscribed(const pb::TrackSubscribed& res) override;
  void OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse& res) override;
  void OnMediaSectionsRequirement(const pb::MediaSectionsRequirement& req) override;
  void OnOffer(const signalling::SessionDescription& sd, uint32_t offerID,
               const signalling::MidToTrackID& midToTrackID) override;
  void OnParticipantUpdate(
      const google::protobuf::RepeatedPtrField<pb::ParticipantInfo>& participants) override;
  core::Error OnReconnectResponse(const pb::ReconnectResponse& res) override;
  void OnRoomMoved(const pb::RoomMovedResponse& res) override;
  void OnRoomUpdate(const pb::Room& room) override;
  void OnSpeakersChanged(
      const google::protobuf::RepeatedPtrField<pb::SpeakerInfo>& speakers) override;
  void OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& update) override;
  void OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& update) override;
  void OnTokenRefresh(const std::string& token) override;
  void OnTrackRemoteMuted(const pb::MuteTrackRequest& req) override;
  void OnTrickle(const signalling::ICECandidateInit& init, pb::SignalTarget target) override;

  // Configuration helpers, exposed for the room and the tests.
  webrtc::Configuration makeRTCConfiguration(
      const google::protobuf::RepeatedPtrField<pb::ICEServer>& iceServers,
      const pb::ClientConfiguration* clientConfig) const;
  static std::vector<signalling::ICEServer> filterTURNServers(
      const std::vector<signalling::ICEServer>& iceServers);
  core::Error validate(const core::Context& ctx, const std::string& urlPrefix,
                       const std::string& token, const ConnectParams& connectParams,
                       const std::string& participantSID);
  // Calls `test` at once, then every 10 ms; ErrConnectionTimeout after `d`, the context's
  // error when `ctx` ends first.
  static core::Error waitUntilConnected(core::Duration d, const std::function<bool()>& test,
                                        const core::Context& ctx = core::Background());
  void setRTT(uint32_t rtt);

  friend std::shared_ptr<RTCEngine> NewRTCEngine(bool, std::weak_ptr<engineHandler>,
                                                 std::function<std::string()>,
                                                 RTCEngineOptions);

 private:
  RTCEngine(bool useSinglePeerConnection, std::weak_ptr<engineHandler> handler,
            std::function<std::string()> getLocalParticipantSID, RTCEngineOptions options);

  core::Logger Log() const;
  std::shared_ptr<engineHandler> handler() const;
  std::shared_ptr<signalling::SignalTransport> transport() const;
  std::shared_ptr<signalling::Signalling> signallingVariant() const;
  std::shared_ptr<const ConnectParams> params() const;
  core::Error sendRequest(std::unique_ptr<pb::SignalRequest> req) const;
  // A leave that ends this signal session only (a restart sends one before its new join).
  core::Error sendLeave(pb::DisconnectReason reason);

  core::Error configure(const google::protobuf::RepeatedPtrField<pb::ICEServer>& iceServers,
                        const pb::ClientConfiguration* clientConfig,
                        std::optional<bool> subscriberPrimary);
  core::Error createPublisherPCLocked(const webrtc::Configuration& configuration);
  core::Error createSubscriberPCLocked(const webrtc::Configuration& configuration);
  core::Error addInitialMediaSectionsLocked(int numAudio, int numVideo);
  void registerTrickle(const std::shared_ptr<PCTransport>& t, pb::SignalTarget target);
  void handleICEConnectionStateChange(const std::shared_ptr<PCTransport>& transport,
                                      pb::SignalTarget target, webrtc::ICEConnectionState state);
  core::Error createSubscriberPCAnswerAndSend();
  void attachDataHandler(const std::shared_ptr<webrtc::DataChannel>& dc);
  bool isConnectedLocked() const;
  // The join's and the resume's wait for the primary connection; ErrEngineClosed when the engine
  // closes first.
  core::Error waitUntilConnected(const core::Context& ctx = core::Background());
  // waitUntilConnected(JoinTimeout(), test, ctx) that also ends, with ErrEngineClosed, at Close.
  core::Error waitUnlessClosed(const std::function<bool()>& test, const core::Context& ctx);
  core::Error ensurePublisherConnected(bool ensureDataReady);
  // The connection wait's timeout, with what ICE of each connection reached meanwhile.
  core::Error iceTimeout() const;
  std::vector<std::string> localAddresses() const;
  bool dataPubChannelReady() const;

  struct JoinTarget {
    std::string url, token;
    std::shared_ptr<const ConnectParams> params;
  };
  // What the last join used, with the token of the moment.
  JoinTarget joinTarget() const;
  // `signalLost`: the trigger is the loss of the signal connection, which a running attempt
  // judges by the connection's state when it ends rather than as a new trigger.
  void handleDisconnect(bool fullReconnect, bool signalLost = false);
  // The settled signal connection is down while nothing reconnects it.
  bool signalDown() const;
  void reconnectTask();
  // True when a reconnection was reported done (OnResumed or OnRestarted).
  bool reconnectLoop();
  core::Duration reconnectWait(int attempt) const;
  core::Error resumeConnection();
  core::Error restartConnection();
  void reportReconnected(bool restarted);
  // As a connection's reader starts: the session of that connection.
  void beginSignalSession();
  void endSignalSession();
  // Runs `f`, which closes a signal connection on purpose: its OnTransportClose is no loss.
  void closingSignal(const std::function<void()>& f);
  void cleanupConnection();
  void closePeerConnections();
  // Swaps both transports out; the caller closes them with no lock held.
  std::vector<std::shared_ptr<PCTransport>> takePeerConnectionsLocked();
  void runClose();

  // Room events from the signal reader; held back while a restart's join waits.
  void raise(std::function<void(engineHandler&)> event);
  void holdEvents();
  void releaseEvents(bool deliver);

  const RTCEngineOptions options_;

  mutable std::mutex logMu_;
  core::Logger log_;
  mutable core::LogThrottle peerLogs_{256};
  // Keyed by message text, a fixed set: room for every message with some to spare.
  const std::shared_ptr<core::LogThrottle> serverLogs_ = std::make_shared<core::LogThrottle>(96);
  std::atomic<bool> useSinglePeerConnection_{false};
  const std::weak_ptr<engineHandler> engineHandler_;
  const std::function<std::string()> cbGetLocalParticipantSID_;

  mutable std::mutex pclock_;
  std::shared_ptr<PCTransport> publisher_;
  webrtc::SessionDescription pendingPublisherOffer_;
  std::shared_ptr<PCTransport> subscriber_;
  bool subscriberPrimary_ = false;

  mutable std::mutex sigMu_;  // guards the three signalling objects
  std::shared_ptr<signalling::Signalling> signalling_;
  std::shared_ptr<signalling::SignalHandler> signalHandler_;
  std::shared_ptr<signalling::SignalTransport> signalTransport_;

  mutable std::shared_mutex dclock_;
  std::shared_ptr<webrtc::DataChannel> reliableDC_, lossyDC_, reliableDCSub_, lossyDCSub_;

  std::mutex reliableMsgLock_;
  uint32_t reliableMsgSeq_ = 1;

  std::mutex trackPublishedListenersLock_;
  struct trackPublishedListener {
    std::shared_ptr<TrackPublishedQueue> queue;
    TrackPublishedHook onMatched;
  };
  std::map<std::string, trackPublishedListener> trackPublishedListeners_;

  std::atomic<bool> joinBegun_{false};
  std::atomic<bool> hasConnected_{false};
  std::atomic<bool> hasPublish_{false};
  std::atomic<bool> closed_{false};
  // A leave was sent: nothing is reconnected any more.
  std::atomic<bool> leaving_{false};
  std::atomic<bool> reconnecting_{false};
  // Set by a full-reconnect request; the reconnection task takes it at the start of an attempt.
  std::atomic<bool> requiresFullReconnect_{false};
  // A trigger that came during the current attempt; the attempt's success then does not count.
  std::atomic<bool> reconnectRequested_{false};
  // Set by the restart for the join it runs, so the join response knows it completes one.
  std::atomic<bool> joiningForRestart_{false};
  // Publisher answers applied; a resume is done once one has come on its connection.
  std::atomic<uint64_t> answers_{0};
  // The attempt that the last reconnection was reported done at, and when; reconnection tasks
  // only, one after another. -1: none, or it proved itself.
  int settledAttempt_ = -1;
  std::chrono::steady_clock::time_point settledAt_;
  // Signal-connection closes under way that the engine made on purpose.
  std::atomic<int> ownSignalCloses_{0};
  // Ends at Close; every wait of the engine ends with it.
  core::Context closeCtx_;
  core::CancelFunc closeCancel_;
  mutable std::mutex sessionMu_;  // guards the two below
  core::Context signalSession_;
  core::CancelFunc endSignalSession_;

  std::mutex heldMu_;
  bool holding_ = false;
  std::vector<std::function<void(engineHandler&)>> held_;

  mutable std::mutex connMu_;  // guards url, token, connParams, joinTimeout, dataCryptor
  std::string url_;
  std::string token_;
  std::shared_ptr<const ConnectParams> connParams_;
  core::Duration joinTimeout_ = std::chrono::seconds(15);
  std::shared_ptr<e2ee::DataCryptor> dataCryptor_;
  std::optional<pb::JoinResponse> restartJoin_;  // the join response of a running restart

  std::mutex onCloseLock_;
  std::vector<std::function<void()>> onClose_;
};

std::shared_ptr<RTCEngine> NewRTCEngine(bool useSinglePeerConnection,
                                        std::weak_ptr<engineHandler> handler,
                                        std::function<std::string()> getLocalParticipantSID,
                                        RTCEngineOptions options = {});

// `log` under the server's throttle of `engine` (RTCEngine::ServerLog); without an engine, under
// a throttle of the line's own.
core::ThrottledLogger ServerLogOf(const std::shared_ptr<RTCEngine>& engine, core::Logger log);

}  // namespace ruzodoz
