// One client connection to one room: the object an application holds. It joins from a
// ConnectInfo (or a ready token), keeps what the server reports about the room and its
// participants, raises the application's callbacks, and tears everything down on disconnect.
//
//   RoomCallback cb;
//   cb.OnParticipantConnected = [](std::shared_ptr<RemoteParticipant> p) { ... };
//   auto room = ConnectToRoom("ws://127.0.0.1:7880",
//                             ConnectInfo{.APIKey = key, .APISecret = secret,
//                                         .RoomName = "test123", .ParticipantIdentity = "me"},
//                             &cb);
//   if (!room) return room.error();
//   (*room)->LocalParticipant()->PublishTrack(track, &opts);
//   (*room)->Disconnect();
//
// Lifetime: the application owns the room by shared_ptr. The room owns its engine, its local
// participant and the remote participants; they reach back only weakly. A room serves one
// connection: a Join on a room that is joining or joined fails at once with ErrAlreadyJoined,
// one on a room torn down (by Disconnect, by the server or by a failed join) with
// ErrEngineClosed, and the session goes on untouched; joining again takes a new room.
// Dropping the last reference without Disconnect closes the connection and ends everything that
// waits on the room (stream readers, publishing and RPC calls); no callback starts afterwards.
// Threads: every public operation may be called from any task, from callbacks too. Events arrive
// on the engine's tasks (see callback.h for which callback runs where). No callback runs under a
// lock of the room or a participant, and none starts once the room is torn down. Disconnect from
// outside a callback returns once the callbacks running on other tasks have returned; from inside
// one it waits for them only when it is the room's first teardown, so that two callbacks (or a
// callback and the engine's own disconnect) tearing the room down at once never wait for each
// other. It ends pending RPC calls (1503), publishing waits and the open streams' readers
// first, so callbacks blocked in them return. RPC method handlers run on the task of the data
// channel that brought the request; stream handlers each on a task of their own (rpc.h,
// streams.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/fuse.h"
#include "ruzodoz/callback.h"
#include "ruzodoz/engine.h"
#include "ruzodoz/localparticipant.h"
#include "ruzodoz/localtrackoptions.h"
#include "ruzodoz/remoteparticipant.h"
#include "ruzodoz/rpc.h"
#include "ruzodoz/streams.h"
#include "ruzodoz/utils.h"
#include "e2ee/aesgcm.h"
#include "signalling/connect_params.h"
#include "signalling/errors.h"

namespace ruzodoz {

class LocalTrack;
class regionURLProvider;
class streamReceiver;

extern const core::Error ErrPublishRequiresSinglePC;  // "WithTrack requires WithSinglePeerConnection() to be enabled"

// The lower layers' errors under the library's names: the same values, so they compare equal.
inline const core::Error& ErrInvalidMessageType = signalling::ErrInvalidMessageType;
inline const core::Error& ErrInvalidParameter = signalling::ErrInvalidParameter;
inline const core::Error& ErrIncorrectKeyLength = e2ee::ErrIncorrectKeyLength;
inline const core::Error& ErrUnableGenerateIV = e2ee::ErrUnableGenerateIV;
inline const core::Error& ErrIncorrectIVLength = e2ee::ErrIncorrectIVLength;
inline const core::Error& ErrBlockCipherRequired = e2ee::ErrBlockCipherRequired;

struct ConnectInfo {
  std::string APIKey;
  std::string APISecret;
  std::string RoomName;
  std::string ParticipantName;
  std::string ParticipantIdentity;
  ruzodoz::ParticipantKind ParticipantKind = ParticipantStandard;
  std::string ParticipantMetadata;
  std::map<std::string, std::string> ParticipantAttributes;
};

// "disconnected", "connected" or "reconnecting".
using ConnectionState = std::string;
inline const ConnectionState ConnectionStateDisconnected = "disconnected";
inline const ConnectionState ConnectionStateConnected = "connected";
inline const ConnectionState ConnectionStateReconnecting = "reconnecting";

// A track published together with the join (single peer connection only).
struct connPubTrack {
  std::shared_ptr<webrtc::TrackLocal> track;
  std::vector<std::shared_ptr<LocalTrack>> simulcastTracks;  // one per layer, instead of `track`
  TrackPublicationOptions opts;
  std::vector<LocalTrackPublishOption> pubOpts;
};

struct connParams {
  signalling::ConnectParams ConnectParams;
  std::vector<connPubTrack> pubTracks;
  std::optional<StreamReceiveLimits> streamLimits;
};

// Applied in order, after the defaults (auto-subscribe on, a connect timeout of 5 s).
using ConnectOption = std::function<void(connParams&)>;

ConnectOption WithAutoSubscribe(bool autoSubscribe);
// Bounds each region attempt and the wait for the connection; zero or less: 15 s.
ConnectOption WithConnectTimeout(core::Duration timeout);
// Joins the given URL even when it names the hosted service.
ConnectOption WithDisableRegionDiscovery();
ConnectOption WithRetransmitBufferSize(uint16_t packets);
ConnectOption WithPacer(std::shared_ptr<interceptor::pacer::Factory> pacer);
ConnectOption WithInterceptors(std::vector<std::shared_ptr<webrtc::interceptor::Factory>> interceptors);
ConnectOption WithICETransportPolicy(webrtc::ICETransportPolicy policy);
ConnectOption WithCodecs(std::vector<webrtc::RTPCodecParameters> codecs);
// Replaces the loggers of the room, the engine and the participants.
ConnectOption WithLogger(core::Logger logger);
// Data packets are encrypted with the keys this provider gives.
ConnectOption WithDataEncryption(std::shared_ptr<KeyProvider> provider);
// One peer connection for both directions; the join request carries the tracks given WithTrack.
ConnectOption WithSinglePeerConnection();
ConnectOption WithTrack(std::shared_ptr<webrtc::TrackLocal> track, TrackPublicationOptions opts,
                        std::vector<LocalTrackPublishOption> pubOpts = {});
// Bounds on the incoming data streams of other participants (see StreamReceiveLimits).
ConnectOption WithStreamReceiveLimits(StreamReceiveLimits limits);
ConnectOption WithSimulcastTrack(std::vector<std::shared_ptr<LocalTrack>> tracks, TrackPublicationOptions opts,
                                 std::vector<LocalTrackPublishOption> pubOpts = {});

// The text OnDisconnectedWithReason receives for a reason.
DisconnectionReason GetDisconnectionReason(pb::DisconnectReason reason);

class Room final : private engineHandler, public std::enable_shared_from_this<Room> {
 public:
  ~Room() override;
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  core::Error Join(const std::string& url, const ConnectInfo& info, std::vector<ConnectOption> opts = {});
  core::Error JoinWithToken(const std::string& url, const std::string& token, std::vector<ConnectOption> opts = {});
  core::Error JoinWithContext(const core::Context& ctx, const std::string& url, const ConnectInfo& info,
                              std::vector<ConnectOption> opts = {});
  // Region fallback for the hosted service, the join, then the tracks published with it. A
  // failed join tears the room down, but for one refused for its options or token before it
  // began (ErrPublishRequiresSinglePC, for one), which leaves the room as new.
  core::Error JoinWithContextAndToken(const core::Context& ctx, const std::string& url, const std::string& token,
                                      std::vector<ConnectOption> opts = {});
  // Fetches the hosted service's region settings ahead of a join; nothing for any other URL.
  core::Error PrepareConnection(const std::string& url, const std::string& token);

  // Leaves with CLIENT_INITIATED and tears the room down; no disconnect callback is raised.
  // Reliable data already accepted (PublishData, stream chunks, RPC) first gets up to 5 s
  // (RTCEngineOptions::DisconnectDrainTimeout) to be acknowledged by the server, which forwards
  // it after the leave too; it returns at once when nothing reliable waits, and waits for no
  // lossy data, nor while reconnecting or once the connection has failed. What is still
  // unacknowledged then is dropped with one warning ("dropping reliable data not acknowledged
  // before leaving", with `bytes`).
  void Disconnect();
  void DisconnectWithReason(pb::DisconnectReason reason);

  std::string Name() const;
  std::string Metadata() const;
  bool IsRecording() const;
  std::string ConnectionState() const;
  // Waits for the join to tell the room's SID; the empty text when the room was torn down first.
  std::string SID() const;
  std::optional<pb::ServerInfo> ServerInfo() const;
  std::string SifTrailer() const;
  std::vector<std::shared_ptr<Participant>> ActiveSpeakers() const;
  std::vector<std::shared_ptr<RemoteParticipant>> GetRemoteParticipants() const;
  std::shared_ptr<RemoteParticipant> GetParticipantByIdentity(const std::string& identity) const;
  std::shared_ptr<RemoteParticipant> GetParticipantBySID(const std::string& sid) const;
  // UNKNOWN_REASON until a disconnect was reported.
  pb::DisconnectReason DisconnectReason() const;
  std::shared_ptr<ruzodoz::LocalParticipant> LocalParticipant() const { return localParticipant_; }

  void SetLogger(core::Logger logger);
  void Simulate(SimulateScenario scenario);

  // Methods other participants may call; registering a method twice fails, and the first
  // handler stays.
  core::Error RegisterRpcMethod(const std::string& method, RpcHandlerFunc handler);
  void UnregisterRpcMethod(const std::string& method);
  // Incoming streams by topic; a stream whose topic has no handler is dropped. One handler per
  // topic and kind.
  core::Error RegisterTextStreamHandler(const std::string& topic, TextStreamHandler handler);
  void UnregisterTextStreamHandler(const std::string& topic);
  core::Error RegisterByteStreamHandler(const std::string& topic, ByteStreamHandler handler);
  void UnregisterByteStreamHandler(const std::string& topic);

 private:
  friend std::shared_ptr<Room> NewRoom(const RoomCallback*, RTCEngineOptions);
  friend struct RoomTestAccess;
  struct trackPublicationWithJoin;

  explicit Room(const RoomCallback* callback);
  core::Logger log() const;
  // For the lines the server's messages raise (see RTCEngine::ServerLog).
  core::ThrottledLogger serverLog() const { return engine_->ServerLog(log()); }

  // ---- the join road ----
  // The one join of the room, taken before anything changes; a join refused before it began
  // gives it back.
  core::Error takeJoin();
  // The join proper, once taken.
  core::Error runJoin(const core::Context& ctx, const std::string& url, const std::string& token,
                      std::vector<ConnectOption> opts);
  core::Result<std::vector<pb::AddTrackRequest>> preparePublishWithJoin(
      std::vector<connPubTrack>& tracks, std::vector<trackPublicationWithJoin>& entries);
  void undoPublishWithJoin(std::vector<trackPublicationWithJoin>& entries);
  core::Error completePublishWithJoin(const core::Context& ctx, std::vector<trackPublicationWithJoin>& entries);

  // ---- the model ----
  void setConnectionState(const std::string& state);
  void setSid(const std::string& sid, bool allowEmpty);
  // The participant of `info`'s identity, made and registered when new (`created`).
  std::shared_ptr<RemoteParticipant> addRemoteParticipant(const pb::ParticipantInfo& info, bool updateExisting,
                                                          bool* created = nullptr);
  void deferParticipantUpdate(const std::string& participantSID, const std::string& trackSID,
                              std::function<void(const std::shared_ptr<RemoteParticipant>&)> update);
  void runParticipantDefers(const std::string& participantSID, const std::shared_ptr<RemoteParticipant>& rp);
  void clearParticipantDefers(const std::string& participantSID, const pb::ParticipantInfo& info);
  void sendSyncState();
  // Teardown: closeDown, then the wait for the deliveries on other tasks where it is safe.
  void cleanup();
  // The part of the teardown that never waits; any number of runs, from any task.
  void closeDown();
  void writePLI(uint32_t ssrc);

  // ---- event dispatch ----
  void OnParticipantDisconnect(const std::shared_ptr<RemoteParticipant>& rp, pb::DisconnectReason reason);
  // Starts a room callback on a task of its own, unless the room is torn down by then.
  template <typename C, typename F, typename... A>
  void raiseAsync(F C::*field, A... args);
  // Raises a room-level callback on this task.
  template <typename C, typename F, typename... A>
  void raise(F C::*field, const A&... args);

  void OnConnectionQuality(const List<pb::ConnectionQualityInfo>& updates) override;
  void OnDataPacket(const std::string& identity, std::shared_ptr<ruzodoz::DataPacket> packet) override;
  void OnDisconnected(pb::DisconnectReason reason) override;
  void OnLocalTrackSubscribed(const pb::TrackSubscribed& res) override;
  void OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse& res) override;
  void OnMediaSectionsRequirement(const pb::MediaSectionsRequirement& req) override;
  void OnMediaTrack(std::shared_ptr<webrtc::TrackRemote> track,
                    std::shared_ptr<webrtc::RTPReceiver> receiver) override;
  void OnParticipantUpdate(const List<pb::ParticipantInfo>& participants) override;
  void OnRestarted(const pb::Room& room, const pb::ParticipantInfo& participant,
                   const List<pb::ParticipantInfo>& otherParticipants) override;
  void OnRestarting() override;
  void OnResumed() override;
  void OnResuming() override;
  void OnRoomJoined(const pb::Room& room, const pb::ParticipantInfo& participant,
                    const List<pb::ParticipantInfo>& otherParticipants, const pb::ServerInfo& serverInfo,
                    const std::string& sifTrailer) override;
  void OnRoomMoved(const pb::RoomMovedResponse& res) override;
  void OnRoomUpdate(const pb::Room& room) override;
  void OnRpcAck(const std::string& requestID, const std::string& senderIdentity) override;
  void OnRpcRequest(const std::string& callerIdentity, const std::string& requestID, const std::string& method,
                    const std::string& payload, std::chrono::nanoseconds responseTimeout,
                    uint32_t version) override;
  void OnRpcResponse(const std::string& requestID, std::optional<std::string> payload, std::optional<RpcError> error,
                     const std::string& senderIdentity) override;
  void OnSpeakersChanged(const List<pb::SpeakerInfo>& speakers) override;
  void OnStreamChunk(const pb::DataStream::Chunk& chunk, const std::string& participantIdentity) override;
  void OnStreamHeader(const pb::DataStream::Header& header, const std::string& participantIdentity) override;
  void OnStreamTrailer(const pb::DataStream::Trailer& trailer, const std::string& participantIdentity) override;
  void OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& update) override;
  void OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& update) override;
  void OnTrackRemoteMuted(const pb::MuteTrackRequest& req) override;
  void OnTranscription(const pb::Transcription& transcription) override;

  // Fixed at construction.
  std::shared_ptr<const RoomCallback> callback_;
  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  std::shared_ptr<RTCEngine> engine_;
  std::shared_ptr<ruzodoz::LocalParticipant> localParticipant_;
  std::shared_ptr<regionURLProvider> regionURLProvider_;
  std::shared_ptr<streamReceiver> streams_;
  SyncMap<std::string, RpcHandlerFunc> rpcHandlers_;  // by method
  core::Fuse sidReady_;
  std::atomic<bool> useSinglePeerConnection_{false};
  // A full reconnection runs: participants the new join lists are announced again.
  std::atomic<bool> restarting_{false};
  std::atomic<bool> joinTaken_{false};
  std::atomic<bool> tornDown_{false};
  std::atomic<bool> cleanedUp_{false};  // a teardown has begun

  mutable std::mutex logMu_;
  core::Logger log_;

  // Guarded by lock_.
  mutable std::shared_mutex lock_;
  std::shared_ptr<const signalling::ConnectParams> connectParams_;
  std::string sid_, name_, metadata_;
  std::string connectionState_ = ConnectionStateDisconnected;
  pb::DisconnectReason disconnectReason_ = pb::UNKNOWN_REASON;
  std::map<std::string, std::shared_ptr<RemoteParticipant>> remoteParticipants_;  // by identity
  std::map<std::string, std::string> sidToIdentity_;
  std::map<std::string, std::map<std::string, std::function<void(const std::shared_ptr<RemoteParticipant>&)>>>
      sidDefers_;
  bool activeRecording_ = false;
  std::vector<std::shared_ptr<Participant>> activeSpeakers_;
  std::optional<pb::ServerInfo> serverInfo_;
  std::string sifTrailer_;
};

// A room in state "disconnected", not joined yet. A null `callback` leaves every callback a no-op.
// `engineOptions` are knobs for tests and tools (ICE on loopback only, for one).
std::shared_ptr<Room> NewRoom(const RoomCallback* callback, RTCEngineOptions engineOptions = {});

// NewRoom, then a join from `info`; no room when the join fails.
core::Result<std::shared_ptr<Room>> ConnectToRoom(const std::string& url, const ConnectInfo& info,
                                                  const RoomCallback* callback,
                                                  std::vector<ConnectOption> opts = {},
                                                  RTCEngineOptions engineOptions = {});

}  // namespace ruzodoz
