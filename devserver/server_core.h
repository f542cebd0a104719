// The inside of the development server, shared by its parts: admission (tokens, limits),
// sessions (join, resume, leave), negotiation of the two peer connections, publishing, media
// forwarding, data packets, participant updates and the test control interface. Each part
// lives in a file of its own; this header is what they share.
//
//   auto core = std::make_shared<Server::Core>(options);
//   core->Init();   // listens; HttpHandler calls come from the I/O threads
//   core->Stop();
//
// Lifetime: owned by Server through shared_ptr; every task, timer and callback holds a
// weak_ptr to it (or a shared_ptr while it runs), and Member/PublishedTrack by shared_ptr or
// weak_ptr, never a raw pointer.
// Threads: `mu` guards the rooms and the fields of Member marked so. Lock order: `dataMu`, then
// `mu`, then a track's `mu`; a connection's Send may be called under `mu` (it only posts to the
// connection's strand); no peer-connection call, callback or serialisation runs under `mu`.
// Peer-connection work of a participant runs on its serial queue, in order.
#pragma once

#include "devserver/newest.h"
#include "devserver/request_log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "auth/verifier.h"
#include "core/timer.h"
#include "devserver/http.h"
#include "devserver/join_params.h"
#include "devserver/room.h"
#include "devserver/server.h"

namespace ruzodoz::devserver {

// The bytes of a response, made off the server's lock on the strand that sends it.
std::shared_ptr<Outgoing> MessageOf(pb::SignalResponse res);
pb::SignalResponse LeaveResponse(pb::LeaveRequest::Action action, pb::DisconnectReason reason);
// The coalescing key of participant updates about `sid`.
std::string UpdateKey(const std::string& sid);

struct Server::Core : public HttpHandler, public std::enable_shared_from_this<Server::Core> {
  struct Verified {
    std::string identity;
    std::string room;
    auth::VerifiedToken token;
    std::string raw;  // the token as sent
  };
  struct RefuseRule {
    std::string identity;
    int status = 0;
  };
  struct RefuseTrackRule {
    std::string identity;
    std::string name;  // empty: any
  };
  // A place kept for a join between its admission and its WebSocket handshake.
  struct Seat {
    std::weak_ptr<Core> core;
    bool taken = false;
    ~Seat();
  };
  // A recorded stream of a track, kept after the track itself is gone.
  struct Recording {
    std::string room, identity, trackSID, rid, mimeType;
    std::shared_ptr<IVFRecorder> recorder;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  Options opts;
  core::Logger log;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::shared_ptr<Listener> listener;
  // What every peer connection is made of; subscriber connections add a key-frame request
  // interceptor of their own participant.
  webrtc::MediaEngine media;
  webrtc::SettingEngine settings;
  webrtc::interceptor::Registry registry;
  std::shared_ptr<WaitGroup> tasks = std::make_shared<WaitGroup>();

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Room>> rooms;
  std::vector<RefuseRule> refuse;
  std::vector<RefuseTrackRule> refuseTracks;
  // What the control interface shows of the past (recordings, requests, joins) is kept only
  // while it is on, and then the newest.
  Newest<Recording> recordings{opts.Control ? opts.ControlRecords : 0};
  size_t seats = 0;  // joins admitted, handshake pending
  bool stopped = false;
  RequestLog requests{opts.Control ? RequestLog::kParticipants : 0};
  Newest<ParticipantRecord> history{opts.Control ? opts.ControlRecords : 0};  // in join order
  std::set<std::string> holdOnJoin;        // identities whose next join starts held
  std::set<std::string> holdJoins;         // identities whose joins wait unanswered
  std::vector<std::pair<std::string, std::function<void()>>> heldJoins;  // identity, the join
  // Identities (all when it holds "") whose resumed connections end at their first request.
  std::set<std::string> dropResumed;

  explicit Core(Options o) : opts(std::move(o)), log(opts.Logger) {}

  // server.cpp: set-up and stop.
  core::Error Init();
  void Stop();
  // Runs `fn` on `p`'s serial queue; Stop waits for it.
  void Post(const std::shared_ptr<Member>& p, std::function<void()> fn);
  // Once the last room has closed and its connections are gone, the allocator is asked to give
  // back what it keeps free: a churn of rooms would otherwise leave the server at its peak.
  void TrimWhenIdleLocked();
  core::Timer idleTrim;

  // admission.cpp
  core::Result<Verified> Authenticate(const std::string& token) const;
  struct Checked {
    Verified who;
    JoinParams params;
  };
  std::variant<Checked, HttpReply> Check(const Request& req, const Target& target) const;
  // A refusal when a join of `who` would pass the participant limit, or leave fewer file
  // descriptors than the admitted joins and a spare need (devserver/descriptors.h).
  std::optional<HttpReply> FullLocked(const Verified& who) const;
  // Joins refused for descriptors come as fast as clients retry.
  std::shared_ptr<core::LogThrottle> descriptorLogs = std::make_shared<core::LogThrottle>(4);
  Admission AdmitSignal(const Request& req, const Target& target) override;
  HttpReply HandleHTTP(const Request& req, const Target& target,
                       const asio::ip::address& remote) override;
  HttpReply Validate(const Request& req, const Target& target);
  std::shared_ptr<Member> FindBySIDLocked(const std::string& room, const std::string& sid,
                                          const std::string& identity) const;
  std::shared_ptr<Member> FindLocked(std::string_view identity, std::string_view room) const;
  std::shared_ptr<Room> RoomLocked(const std::string& name) const;

  // session.cpp
  // `resumed`: the connection of a resume, which a test may have end at its first request.
  void StartReading(const std::shared_ptr<WsConn>& conn, const std::shared_ptr<Member>& p, bool resumed = false);
  void HandleJoin(const std::shared_ptr<WsConn>& conn, const Verified& who, const JoinParams& params,
                  const std::shared_ptr<Seat>& seat);
  void HandleResume(const std::shared_ptr<WsConn>& conn, const std::shared_ptr<Member>& p);
  void OnSignalClosed(const std::shared_ptr<Member>& p, const std::shared_ptr<WsConn>& conn,
                      const core::Error& why);
  void RemoveParticipant(const std::shared_ptr<Member>& p, pb::DisconnectReason reason,
                         bool sendLeave);
  // A removal in two steps: what changes the rooms, under `mu` (nothing when `p` is gone
  // already), then the teardown, off it.
  struct Removal {
    std::shared_ptr<Member> p;
    pb::DisconnectReason reason = pb::UNKNOWN_REASON;
    std::shared_ptr<WsConn> conn;
    std::shared_ptr<DataOutbox> outbox;
    std::vector<std::shared_ptr<PublishedTrack>> tracks;
    std::vector<std::shared_ptr<Member>> others;  // of its room, whose subscriptions end
  };
  std::optional<Removal> DetachLocked(const std::shared_ptr<Member>& p, pb::DisconnectReason reason,
                                      bool sendLeave);
  void FinishRemoval(Removal r);
  void OnSignalMessage(const std::shared_ptr<Member>& p, const std::string& data, bool text);
  void HandleRequest(const std::shared_ptr<Member>& p, const pb::SignalRequest& req);

  // updates.cpp: what goes out on the signal connections.
  void SendLocked(const std::shared_ptr<Member>& p, pb::SignalResponse res);
  void Send(const std::shared_ptr<Member>& p, pb::SignalResponse res);
  void BumpLocked(const std::shared_ptr<Member>& p);
  // `p`'s description to the others of its room and, when asked, to `p`; an update that still
  // waits on a slow connection is replaced by the newer one.
  void BroadcastInfoLocked(const std::shared_ptr<Member>& p, bool includeSelf);
  pb::ServerInfo MakeServerInfo() const;
  // A candidate of `target`'s connection, held while its description is being applied.
  void SendTrickle(const std::shared_ptr<Member>& p, pb::SignalTarget target,
                   pb::SignalResponse res);
  // Holds `target`'s candidates; Release sends `description` (when set), then them.
  void HoldTrickle(const std::shared_ptr<Member>& p, pb::SignalTarget target);
  void ReleaseTrickle(const std::shared_ptr<Member>& p, pb::SignalTarget target,
                      std::optional<pb::SignalResponse> description);

  // negotiation.cpp: on the member's serial queue.
  std::shared_ptr<webrtc::PeerConnection> NewPC(const std::shared_ptr<Member>& p,
                                                pb::SignalTarget target);
  void SetUpPeerConnections(const std::shared_ptr<Member>& p, const JoinParams& params);
  void MarkActive(const std::shared_ptr<Member>& p);
  void HandlePublisherOffer(const std::shared_ptr<Member>& p, const pb::SessionDescription& offer);
  void Negotiate(const std::shared_ptr<Member>& p, bool iceRestart);
  void HandleSubscriberAnswer(const std::shared_ptr<Member>& p, const pb::SessionDescription& answer);
  void HandleTrickle(const std::shared_ptr<Member>& p, const pb::TrickleRequest& t);

  // publishing.cpp
  void HandleAddTrack(const std::shared_ptr<Member>& p, const pb::AddTrackRequest& req);
  void HandleMute(const std::shared_ptr<Member>& p, const pb::MuteTrackRequest& req);
  void HandleUpdateMetadata(const std::shared_ptr<Member>& p, const pb::UpdateParticipantMetadata& req);
  void HandleSubscription(const std::shared_ptr<Member>& p, const pb::UpdateSubscription& req);
  std::shared_ptr<PublishedTrack> TrackBySIDLocked(const std::string& room, const std::string& sid);

  // media.cpp
  void OnPublisherTrack(const std::shared_ptr<Member>& p,
                        const std::shared_ptr<webrtc::PeerConnection>& pc,
                        std::shared_ptr<webrtc::TrackRemote> remote,
                        std::shared_ptr<webrtc::RTPReceiver> receiver);
  // `t` has taken the stream's key already (PublishedTrack::streamKeys).
  void AttachRemote(const std::shared_ptr<Member>& p, const std::shared_ptr<PublishedTrack>& t,
                    std::shared_ptr<webrtc::TrackRemote> remote, const std::string& mid);
  // The track ends with the last of its streams.
  void OnStreamEnded(const std::shared_ptr<PublishedTrack>& t);
  void OnTrackEnded(const std::shared_ptr<PublishedTrack>& t);
  // On `s`'s queue. True when a sender was added (removed).
  bool AddSubscription(const std::shared_ptr<Member>& s, const std::shared_ptr<PublishedTrack>& t);
  bool RemoveSubscription(const std::shared_ptr<Member>& s, const std::string& trackSID);
  // A subscriber asked for a key frame of what it gets on `ssrc`.
  void OnKeyFrameRequest(const std::shared_ptr<Member>& s, uint32_t ssrc);

  // data.cpp. `dataMu` guards the holds and the log and keeps every sender's packets in order
  // against releases; it is taken before `mu`.
  using DataKey = std::pair<std::string, std::string>;  // the sender's room and identity
  struct DataHold {
    std::set<int> kinds;                                   // DataPacket value cases held
    std::vector<std::pair<bool, pb::DataPacket>> held;     // reliable?, packet
  };
  struct DataLog {
    std::deque<pb::DataPacket> packets;
    size_t bytes = 0;
  };
  mutable std::mutex dataMu;
  std::map<DataKey, DataHold> dataHolds;
  std::map<DataKey, DataLog> dataLog;
  void OnPublisherDataChannel(const std::shared_ptr<Member>& p,
                              const std::shared_ptr<webrtc::DataChannel>& dc);
  void ForwardData(const std::shared_ptr<Member>& p, bool reliable,
                   const webrtc::DataChannelMessage& m);
  void DeliverDataLocked(const std::shared_ptr<Member>& p, bool reliable, const pb::DataPacket& pkt);
  // On `p`'s serial queue, as it leaves: what its reliable channel took is forwarded before its
  // connection closes, read even while a receiver held it back; at most 2 s.
  void ForwardDataBeforeLeave(const std::shared_ptr<Member>& p);
  // Removes the receivers whose reliable channel has taken nothing for DataStallTimeout.
  void CheckDataStalls();
  std::unique_ptr<core::Ticker> dataTicker;
  core::Error HoldData(std::string_view identity, std::set<int> kinds, std::string_view room);
  std::vector<pb::DataPacket> DataPackets(std::string_view identity, std::string_view room) const;

  // control.cpp
  HttpReply Control(const Request& req, const Target& target, const asio::ip::address& remote);
  std::string StateJSON() const;
  std::string DataPacketsJSON(std::string_view identity, std::string_view room) const;
  core::Error SendResponse(std::string_view identity, const pb::SignalResponse& res,
                           std::string_view room, int copies = 1);
  core::Error SendJSON(std::string_view identity, std::string_view json, std::string_view room, int copies = 1);
  core::Error DropSignal(std::string_view identity, std::string_view room);
  void RefuseNextResume(std::string identity, int status);
  void DropResumedAtFirstRequest(std::string identity, bool on);
  core::Error HoldTrackPublished(std::string_view identity, bool hold, std::string_view room);
  void HoldJoins(std::string identity, bool on);
  void RefuseTrack(std::string identity, std::string name);
  // True, and the rule used up, when a rule refuses this request of `p`.
  bool TakeTrackRefusalLocked(const Member& p, const pb::AddTrackRequest& req);
  core::Error SendLeave(std::string_view identity, pb::LeaveRequest::Action action,
                        pb::DisconnectReason reason, std::string_view room);
  core::Error SendSubscribedQualityUpdate(std::string_view identity, const std::string& trackSID,
                                          const std::vector<pb::SubscribedCodec>& codecs,
                                          std::string_view room);
  core::Error UpdateRoom(std::string_view room, std::string metadata, bool recording);
  std::vector<RecordingInfo> Recordings() const;
};

}  // namespace ruzodoz::devserver
