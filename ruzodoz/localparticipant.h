// The joined client's own participant: publishes and unpublishes tracks (single, simulcast, with
// backup codecs sent on demand), keeps the server's view of its mute states in line, and sets its
// name, metadata, attributes and subscription permission. It also sends user data, calls remote
// methods (rpc.h) and opens data streams (streams.h).
//
//   TrackPublicationOptions opts{.Name = "test-pattern", .Source = pb::CAMERA,
//                                .VideoWidth = 320, .VideoHeight = 240};
//   auto pub = room->LocalParticipant()->PublishTrack(track, &opts);   // waits up to 10 s
//   if (!pub) log.Errorw("publish", pub.error());
//   room->LocalParticipant()->UnpublishTrack((*pub)->SID());
//   room->LocalParticipant()->PublishData("hi", {WithDataPublishReliable(true)});
//
// A full reconnection publishes every track again: OnLocalTrackUnpublished for each publication
// of the old session while the room is reconnecting, then OnLocalTrackPublished for the new one
// of its tracks. A republish cut short by the connection's next loss is taken up by the next
// reconnection. Tracks the server refuses on a working connection are closed and get a second
// OnLocalTrackUnpublished once the room is connected: one raised while the room is connected
// means that its tracks are published no more.
//
// Lifetime: the room makes exactly one and keeps it for its whole life (shared_ptr); it owns its
// publications and holds the engine. Pending calls and stream writers hold it through their
// tasks and timers, weakly where they outlive a call.
// Threads: every operation may be called from any task. A publishing call blocks its task until
// the server confirms (at most 10 s) with no lock held; the signal reader keeps the publication
// as the confirmation arrives, so the server's next message about it finds it.
// OnLocalTrackPublished and OnLocalTrackUnpublished run on the publishing or unpublishing task.
// PerformRpc blocks until the call's outcome; its own task sends the request and timer tasks end
// it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "proto/ruzodoz_rtc.pb.h"
#include "ruzodoz/localpublication.h"
#include "ruzodoz/data.h"
#include "ruzodoz/localtrackoptions.h"
#include "ruzodoz/participant.h"
#include "ruzodoz/rpc.h"
#include "ruzodoz/streams.h"
#include "ruzodoz/utils.h"

namespace webrtc {
class PeerConnection;
class RTPSender;
class TrackLocal;
}  // namespace webrtc

namespace ruzodoz {

class LocalTrack;
class PCTransport;
class RTCEngine;
struct streamWriterState;

extern const core::Error ErrTrackPublishTimeout;       // "timed out publishing track"
extern const core::Error ErrCannotFindTrack;           // "could not find the track"
extern const core::Error ErrMissingPrimaryCodec;       // "primary track must be TrackLocalWithCodec when backup codec is present"
extern const core::Error ErrInvalidSimulcastTrack;     // "simulcast track was not initiated correctly"
extern const core::Error ErrUnsupportedSimulcastKind;  // "simulcast is only supported for video"
extern const core::Error ErrNoTrackInResponse;         // "track published response without track"

class LocalParticipant final : public baseParticipant {
 public:
  static constexpr core::Duration kTrackPublishTimeout = std::chrono::seconds(10);

  // Publishes one track. `opts` may be null; a source left UNKNOWN is filled in, in the caller's
  // record.
  core::Result<std::shared_ptr<LocalTrackPublication>> PublishTrack(
      std::shared_ptr<webrtc::TrackLocal> track, TrackPublicationOptions* opts = nullptr,
      std::vector<LocalTrackPublishOption> pubOpts = {});
  // Publishes video tracks of one source, one per layer (each with a video layer and a RID), as
  // one publication.
  core::Result<std::shared_ptr<LocalTrackPublication>> PublishSimulcastTrack(
      std::vector<std::shared_ptr<LocalTrack>> tracks, TrackPublicationOptions* opts = nullptr,
      std::vector<LocalTrackPublishOption> pubOpts = {});
  core::Error UnpublishTrack(const std::string& sid);

  std::shared_ptr<webrtc::PeerConnection> GetPublisherPeerConnection() const;
  std::shared_ptr<webrtc::PeerConnection> GetSubscriberPeerConnection() const;

  // Each sends one metadata update; the participant's own fields change when the server's next
  // description of it arrives.
  void SetName(const std::string& name);
  void SetMetadata(const std::string& metadata);
  void SetAttributes(const std::map<std::string, std::string>& attributes);
  // Kept, and sent again after every join, resume and restart.
  void SetSubscriptionPermission(const pb::SubscriptionPermission& permission);

  // The logger with "isLocal" true added, for the participant and its publications.
  void SetLogger(core::Logger log) override;

  // `payload` as a user packet: on the lossy channel to every participant unless the options
  // say otherwise. A failure of the channel's own send is not reported.
  core::Error PublishData(std::string payload, std::vector<DataPublishOption> options = {});
  core::Error PublishDataPacket(const DataPacket& packet, std::vector<DataPublishOption> options = {});

  // Calls a method of one participant and waits for the first of its response, an error or a
  // timeout: the response payload, or an error that carries an RpcError.
  core::Result<std::string> PerformRpc(PerformRpcParams params);

  // Data streams. The header is sent before these return.
  std::shared_ptr<TextStreamWriter> StreamText(StreamTextOptions options = {});
  std::shared_ptr<ByteStreamWriter> StreamBytes(StreamBytesOptions options = {});
  // The text, and each attachment as a byte stream; the writers' tasks go on sending after this
  // returns, and failed attachments are not reported.
  TextStreamInfo SendText(const std::string& text, StreamTextOptions options = {});
  // The file's contents, read whole, as a byte stream: size and MIME type from the file unless
  // given. The error of reading the file's size (nothing sent) or contents (the trailer ends
  // the stream).
  core::Result<ByteStreamInfo> SendFile(const std::string& filePath, StreamBytesOptions options = {});

 private:
  friend class Room;
  friend struct RoomTestAccess;
  friend std::shared_ptr<LocalParticipant> newLocalParticipant(
      std::shared_ptr<RTCEngine>, std::shared_ptr<const RoomCallback>,
      std::optional<pb::ServerInfo>, core::Logger, std::shared_ptr<CallbackGate>);

  LocalParticipant(std::shared_ptr<RTCEngine> engine, std::shared_ptr<const RoomCallback> roomCallback,
                   std::optional<pb::ServerInfo> serverInfo, core::Logger log,
                   std::shared_ptr<CallbackGate> gate);

  // "signal connection lost": a republish's request went on a connection that is gone, and no
  // answer comes on it.
  static const core::Error ErrSignalLost;

  // For the lines the server's messages raise (RTCEngine::ServerLog).
  core::ThrottledLogger serverLog() const;

  struct Prepared {
    std::shared_ptr<LocalTrackPublication> pub;
    pb::AddTrackRequest req;
    std::shared_ptr<LocalTrack> mainTrack;  // simulcast: the widest layer
  };
  core::Result<Prepared> prepareTrackPublication(std::shared_ptr<webrtc::TrackLocal> track,
                                                 TrackPublicationOptions* opts,
                                                 const std::vector<LocalTrackPublishOption>& pubOpts);
  core::Result<Prepared> prepareSimulcastTrackPublication(std::vector<std::shared_ptr<LocalTrack>> tracks,
                                                          TrackPublicationOptions* opts,
                                                          const std::vector<LocalTrackPublishOption>& pubOpts);
  // Sends the request, waits for the server's confirmation and keeps the publication.
  // A single track is negotiated before the wait, simulcast after it. The wait also ends with
  // `session`, the signal connection a republish asks on.
  core::Result<std::shared_ptr<LocalTrackPublication>> publish(Prepared prepared, bool simulcast,
                                                               const core::Context& session);
  // Takes the senders of a publication that failed after preparation off the connection, and
  // renegotiates.
  void withdrawPublication(const std::shared_ptr<LocalTrackPublication>& pub);

  // One publishing call's confirmation. The signal reader settles it when the response matches
  // and keeps the publication there and then, so that the server's next message (an update for
  // the new track) finds it; the call settles it when it stops waiting. The first decides.
  struct publishConfirmation;
  // Registers `queue` under `cid`, with the reader's part: the server's info stored into `pub`
  // and `pub` kept.
  std::shared_ptr<publishConfirmation> listenForConfirmation(const std::string& cid,
                                                             std::shared_ptr<core::Channel<pb::TrackPublishedResponse>> queue,
                                                             std::shared_ptr<LocalTrackPublication> pub);
  // Ends the call's wait: true when the publication was confirmed and kept, false when it never
  // will be.
  static bool settleConfirmation(publishConfirmation& c);
  // The call's part once confirmed: OnLocalTrackPublished and the log line. Then, once the call
  // has set the publication as it wants it, runAfterAnnounced: what waited for the announcement.
  void announcePublished(const std::shared_ptr<LocalTrackPublication>& pub, bool simulcast);
  void runAfterAnnounced(const std::shared_ptr<LocalTrackPublication>& pub);
  // A confirmed publication whose call failed after all: dropped unannounced.
  void dropConfirmed(const std::shared_ptr<LocalTrackPublication>& pub);
  // Runs `fn` now, or, for a publication kept but not yet announced, once it is announced, so
  // that no callback about it comes before its OnLocalTrackPublished.
  void afterAnnounced(const std::string& sid, std::function<void()> fn);
  void notifyTrackPublished(const std::shared_ptr<LocalTrackPublication>& pub);

  // After a full reconnection: every publication of the old session is dropped (raising
  // OnLocalTrackUnpublished) and its tracks published again, with those of an earlier republish
  // that a lost connection cut short. Returns the publications whose tracks the server refused,
  // closed, for reportRefused once the room is connected.
  std::vector<std::shared_ptr<LocalTrackPublication>> republishTracks();
  // The tracks retired_ holds, published again one by one on the signal connection of the
  // moment; once it is lost the rest wait for the next reconnection. Returns as republishTracks.
  // After a resume the room calls it for what a cut-short republish left.
  std::vector<std::shared_ptr<LocalTrackPublication>> republishRetired();
  struct retiredTrack;
  core::Error republish(retiredTrack& t, const core::Context& session);
  // OnLocalTrackUnpublished once more for each: raised while the room is connected, it says that
  // the tracks are published no more.
  void reportRefused(const std::vector<std::shared_ptr<LocalTrackPublication>>& refused);
  // At teardown: every publication is dropped and its tracks closed, those a republish holds
  // too; nothing is sent, and no republish starts or goes on.
  void closeTracks();
  // The server's description of us; mute states that differ are corrected on the server.
  void updateInfo(const pb::ParticipantInfo& pi);
  void onTrackMuted(const std::shared_ptr<LocalTrackPublication>& pub, bool muted);
  void updateSubscriptionPermission();
  // Fails the calls pending on a participant that left.
  void handleParticipantDisconnected(const std::string& identity);
  // At teardown: pending calls are forgotten and end by their timers.
  void cleanup();

  // ---- remote procedure calls (rpc.cpp) ----
  class rpcCall;
  struct rpcPendingAckHandler {
    std::function<void()> resolve;
    std::string participantIdentity;
  };
  struct rpcPendingResponseHandler {
    std::function<void(std::optional<std::string>, std::optional<RpcError>)> resolve;
    std::string participantIdentity;
  };
  // The call's own task: checks, pending entries, timers, the request.
  void startRpc(const std::shared_ptr<rpcCall>& call, PerformRpcParams params);
  // Replies count only from the participant the call went to.
  void HandleIncomingRpcAck(const std::string& requestID, const std::string& senderIdentity);
  void HandleIncomingRpcResponse(const std::string& requestID, std::optional<std::string> payload,
                                 std::optional<RpcError> error, const std::string& senderIdentity);

  // A writer on the engine, closed when the engine closes.
  std::shared_ptr<streamWriterState> openStream(const baseStreamInfo& info, pb::DataStream::Header header,
                                                std::vector<std::string> destinations,
                                                StreamProgressFunc onProgress);
  // Ends every wait for a publish confirmation: the room is torn down.
  void cancelWaits() { lifetime_.second(); }

  void handleSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& update);
  void handleSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& update);
  void publishBackupCodecs(const std::shared_ptr<LocalTrackPublication>& pub,
                           std::vector<std::string> codecs, const char* message);
  core::Error publishAdditionalCodecForTrack(const std::shared_ptr<LocalTrackPublication>& pub,
                                             const std::string& codec);

  std::shared_ptr<LocalParticipant> self() {
    return std::static_pointer_cast<LocalParticipant>(shared_from_this());
  }
  std::shared_ptr<PCTransport> getPublishTransport() const;
  std::shared_ptr<LocalTrackPublication> getLocalPublication(const std::string& sid) const;
  std::shared_ptr<LocalTrackPublication> newPublication(TrackKind kind, std::shared_ptr<ruzodoz::Track> track,
                                                        const TrackPublicationOptions& opts);
  // Adds the layer tracks, narrowest first, to one sender; the first failure is returned.
  core::Error addLayers(const std::shared_ptr<PCTransport>& transport,
                        const std::vector<std::shared_ptr<LocalTrack>>& layers,
                        const std::function<void(const std::shared_ptr<LocalTrack>&)>& added);
  // Puts the codec of `mimeType` first in the preferences of the sender's transceiver.
  static void preferCodec(const std::shared_ptr<webrtc::PeerConnection>& pc,
                          const std::shared_ptr<webrtc::RTPSender>& sender, const std::string& mimeType);
  // Removes the listener registered under `cid` on every way out of a publishing call.
  struct ListenerGuard {
    std::shared_ptr<RTCEngine> engine;
    std::string cid;
    ~ListenerGuard();
  };
  std::optional<pb::ServerInfo> serverInfo() const;
  void setServerInfo(const pb::ServerInfo& info);

  const std::shared_ptr<RTCEngine> engine_;
  core::Duration publishTimeout_ = kTrackPublishTimeout;  // tests shorten it
  // Tests hold a publishing call here, between its wake-up and what it does with the response.
  std::function<void()> afterWake_;
  // Kept publications still to be announced, by SID, with what waits for their announcement.
  std::mutex unannouncedMu_;
  std::map<std::string, std::vector<std::function<void()>>> unannounced_;
  // Ends when the room is torn down.
  std::pair<core::Context, core::CancelFunc> lifetime_ = core::WithCancel(core::Background());

  // Publications a republish took out of the maps and has not published again, in order, those
  // a lost connection left over included: their tracks belong to no publication, so teardown
  // closes them from here. A confirmed publication is kept under this lock too, so that none is
  // kept once teardown has closed the tracks.
  struct retiredTrack {
    std::shared_ptr<LocalTrackPublication> old;
    // The new publication whose request the lost connection left unanswered, its sender still
    // on the publisher connection: a resume asks for it again.
    std::optional<Prepared> asked;
  };
  std::mutex republishMu_;
  bool tracksClosed_ = false;  // guarded by republishMu_, with retired_
  std::vector<retiredTrack> retired_;

  // Held across store and send, so the last permission set is the last one sent; never the
  // participant's lock, which getters need while a send may be stuck.
  std::mutex permissionMu_;
  std::optional<pb::SubscriptionPermission> subscriptionPermission_;

  mutable std::mutex serverInfoMu_;
  std::optional<pb::ServerInfo> serverInfo_;

  // How long a call waits for its acknowledgement; tests shorten it.
  core::Duration rpcAckTimeout_ = std::chrono::seconds(7);
  SyncMap<std::string, rpcPendingAckHandler> rpcPendingAcks_;            // by request ID
  SyncMap<std::string, rpcPendingResponseHandler> rpcPendingResponses_;  // by request ID
};

std::shared_ptr<LocalParticipant> newLocalParticipant(std::shared_ptr<RTCEngine> engine,
                                                      std::shared_ptr<const RoomCallback> roomCallback,
                                                      std::optional<pb::ServerInfo> serverInfo,
                                                      core::Logger log,
                                                      std::shared_ptr<CallbackGate> gate = nullptr);

}  // namespace ruzodoz
