// A development RuzoDoz server for running and testing the client on one machine: the signal
// endpoint "/rtc" (WebSocket, bearer token), "/rtc/validate", one publisher and one subscriber
// peer connection per participant, forwarding of media and data packets between the
// participants of a room, optional IVF recording of received VP8 and VP9 streams (each simulcast
// layer and backup codec in a file of its own), and a control interface that lets tests script
// what the server does.
//
//   devserver::Options opts;
//   opts.Port = 0;  // ephemeral
//   opts.APIKey = key; opts.APISecret = secret;
//   auto server = devserver::Server::Start(opts).value();
//   ... connect to server->URL() ...
//   server->Stop();
//
// Lifetime: Start returns the one owner; the server's tasks hold its insides by weak_ptr, so
// dropping the Server stops it and nothing outlives it.
// Threads: every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "devserver/request_log.h"
#include "proto/ruzodoz_models.pb.h"
#include "proto/ruzodoz_rtc.pb.h"

namespace ruzodoz::devserver {

extern const core::Error ErrParticipantNotFound;  // "participant not found"
extern const core::Error ErrRoomNotFound;         // "room not found"
extern const core::Error ErrNotConnected;         // "participant has no signal connection"
extern const core::Error ErrListen;               // "cannot listen"
extern const core::Error ErrBadResponseJSON;      // "not a SignalResponse in JSON"

struct Options {
  std::string Host = "127.0.0.1";
  uint16_t Port = 7880;  // 0: an ephemeral port, see Server::Port
  std::string APIKey;
  std::string APISecret;
  // When set, every received VP8 and VP9 stream is recorded here (see RecordingInfo).
  std::string RecordDir;
  // Serves POST /debug/... to loopback clients, and keeps what the control interface and the
  // inspection calls below show of the past (History, Recordings, the requests of Leaves and the
  // like): without it none of that is kept, so a server that runs for long does not grow.
  bool Control = false;
  // With Control, the joins (History) and the recorded streams (Recordings) kept, the newest of
  // each. A test or a script looks at its last few dozen; 4096 joins, each a token and three
  // names, hold about 5 MB.
  size_t ControlRecords = 4096;
  // Addresses the peer connections gather ICE candidates on; empty: DefaultICEAddresses(Host).
  std::vector<std::string> ICEAddresses;
  // How long a participant whose signal connection dropped waits for a resume.
  std::chrono::milliseconds DepartureTimeout{20000};
  // Largest signal message and data packet accepted.
  size_t MaxMessageSize = 1 << 20;
  // Reliable data bytes of one sender that wait in the server for one receiver. A sender past it
  // is held back (the server stops reading its connection, so its own buffers fill) until that
  // receiver has taken half; the receiver's link is shared among its senders in turn. With four
  // times this waiting for one receiver, each sender gets an even part of that instead (at least
  // 256 KiB). A lossy packet to a receiver with this much unacknowledged on its lossy channel is
  // dropped.
  size_t DataQueuePerSender = 8 << 20;
  // A receiver that acknowledges less than 256 KiB of the data waiting for it in this long has
  // stopped reading (a room client's handler held at its limit must take 512 KiB in this long:
  // 17.5 kB/s with the default): its session ends (a leave, reason PARTICIPANT_REMOVED, and the warning "data
  // receiver stopped reading, removing it") and the senders it held back go on.
  std::chrono::milliseconds DataStallTimeout{30000};
  // Participants across all rooms, those waiting for a resume included; a join past it is
  // refused with 503 "participant limit reached". 0: no limit.
  int MaxParticipants = 256;
  // Tracks one participant may publish at once; an AddTrackRequest past it gets no answer.
  // 0: no limit.
  int MaxTracksPerParticipant = 32;
  // Bytes of each sender's latest data packets kept for DataPackets(); 0: none are kept.
  size_t DataPacketLog = 0;
  core::Logger Logger;
};

// Where the server gathers ICE candidates unless told: IPv6 loopback and 127.0.0.1 for an IPv6
// Host, 127.0.0.1 for any other.
std::vector<std::string> DefaultICEAddresses(const std::string& host);

// One recorded stream: "<room>-<identity>-<track SID>[-<backup codec>][-<RID>].ivf", the codec
// (its MIME subtype in lower case) only for a backup codec's stream.
struct RecordingInfo {
  std::string Room;
  std::string Identity;
  std::string TrackSID;
  std::string Path;       // the IVF file
  std::string TimesPath;  // Path + ".times"
  uint32_t Frames = 0;
  bool Finished = false;  // the stream has ended and the files are closed
  std::string RID;        // the simulcast layer; empty without simulcast
  std::string MimeType;
};

// One received RTP stream of a track.
struct StreamStats {
  std::string RID;
  std::string MimeType;
  uint32_t SSRC = 0;
  uint64_t Packets = 0;
  uint64_t Frames = 0;
  bool Forwarded = false;  // the stream subscribers get
};

// A participant's join, kept for tests after it has gone (with Options::Control): the access
// token it joined with, for a test that checks the token a client made (shown nowhere else, not
// over HTTP nor in a log line), and every LeaveRequest that session sent, in arrival order.
struct ParticipantRecord {
  std::string Room;
  std::string Identity;
  std::string SID;
  std::string AccessToken;
  std::vector<pb::LeaveRequest> Leaves;
};

struct TrackStats {
  std::string Room;
  std::string Identity;
  std::string TrackSID;
  std::string MimeType;  // of the forwarded stream
  uint64_t Packets = 0;  // RTP packets received, every stream
  uint64_t Frames = 0;   // whole frames depacketized (VP8, VP9), every stream
  uint64_t ForwardedPackets = 0;
  std::vector<StreamStats> Streams;  // in order of arrival
};

class Server {
 public:
  static core::Result<std::shared_ptr<Server>> Start(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes every connection and waits (bounded) for the media tasks to end. Idempotent.
  void Stop();

  uint16_t Port() const;
  std::string URL() const;  // "ws://host:port", "ws://[::1]:port" for an IPv6 host

  // Test control. A participant is named by identity; `room` narrows the search when the same
  // identity is in more than one room.
  core::Error SendResponse(std::string_view identity, const pb::SignalResponse& response,
                           std::string_view room = {});
  // The canonical JSON form of a SignalResponse. Over HTTP, POST /debug/send?identity=...[&count=N]
  // with the response in JSON sends it N times (at most 100000), for floods.
  core::Error SendResponseJSON(std::string_view identity, std::string_view json,
                               std::string_view room = {});
  // Ends the participant's WebSocket without a close frame; the participant stays for
  // Options::DepartureTimeout, waiting for a resume.
  core::Error DropSignal(std::string_view identity, std::string_view room = {});
  // The next resume of `identity` (any identity when empty) is refused: with `httpStatus` 0 it
  // is answered by a leave asking for a full reconnect, otherwise the upgrade is refused with
  // that status.
  void RefuseNextResume(std::string identity = {}, int httpStatus = 0);
  // While on, each resumed signal connection of `identity` (any identity when empty) ends, without
  // a close frame, as soon as its first request arrives, which is not handled: a server that takes
  // a resume and cannot keep it. POST /debug/drop-resumed?identity=...[&on=0]
  void DropResumedAtFirstRequest(std::string identity = {}, bool on = true);
  // While held, AddTrackRequests of `identity` get no TrackPublishedResponse; releasing sends
  // the held ones.
  core::Error HoldTrackPublished(std::string_view identity, bool hold, std::string_view room = {});
  // HoldTrackPublished from the moment `identity` next joins, for a client that publishes as soon
  // as it has joined.
  void HoldTrackPublishedOnJoin(std::string identity);
  // While on, the joins of `identity` are admitted and their WebSocket accepted, but the server
  // neither answers nor reads them until it is turned off; then the held ones go on. Each held
  // join logs "holding back join (test control)". POST /debug/hold-join?identity=...[&on=0]
  void HoldJoins(std::string identity, bool on = true);
  // The next AddTrackRequest of `identity` (in any of its sessions) for a track named `name`
  // (any name when empty) is refused as one past the track limit is: no answer, and a warning.
  // POST /debug/refuse-track?identity=...&name=...
  void RefuseTrack(std::string identity, std::string name = {});
  // Data packets of `identity` whose value is one of `kinds` are held, not forwarded; a later
  // call replaces the kinds and forwards the held packets no longer listed, in their order
  // (an empty list releases all). POST /debug/hold-data?identity=...&kinds=rpc_ack,rpc_response
  core::Error HoldData(std::string_view identity, std::vector<pb::DataPacket::ValueCase> kinds,
                       std::string_view room = {});
  // Sends a LeaveRequest; with DISCONNECT the participant is then removed.
  core::Error SendLeave(std::string_view identity, pb::LeaveRequest::Action action,
                        pb::DisconnectReason reason, std::string_view room = {});
  // Changes the room's metadata and recording flag: every participant connected now gets a room
  // update, and later joins carry them. POST /debug/room?room=...&metadata=...&recording=1
  core::Error UpdateRoom(std::string_view room, std::string metadata, bool recording);
  // Tells the publisher of `trackSID` which codecs and layers its subscribers need; over HTTP,
  // POST /debug/subscribed-quality?identity=...&track=... with the update in JSON.
  core::Error SendSubscribedQualityUpdate(std::string_view identity, const std::string& trackSID,
                                          const std::vector<pb::SubscribedCodec>& codecs,
                                          std::string_view room = {});

  // Inspection.
  std::vector<pb::ParticipantInfo> Participants(std::string_view room) const;
  std::optional<pb::ParticipantInfo> Participant(std::string_view identity,
                                                 std::string_view room = {}) const;
  // Every recording made since the start, of tracks gone too (with Options::Control, the newest
  // ControlRecords; none without).
  std::vector<RecordingInfo> Recordings() const;
  // The tracks of the participants in the rooms now.
  std::vector<TrackStats> Tracks() const;
  // Every LeaveRequest `identity` sent, kept after it left; GET /debug/requests?identity=...
  // shows them with the last SyncState. With Options::Control, for the newest 1024 identities of
  // a room; none without.
  std::vector<ReceivedLeave> Leaves(std::string_view identity, std::string_view room = {}) const;
  // Every join to `room` (any room when empty), gone participants too, in join order (with
  // Options::Control, of the newest ControlRecords joins; none without).
  std::vector<ParticipantRecord> History(std::string_view room = {}) const;
  std::optional<pb::SyncState> LastSyncState(std::string_view identity,
                                             std::string_view room = {}) const;
  // Every AddTrackRequest and publisher offer `identity` sent, in arrival order.
  std::vector<pb::AddTrackRequest> AddTrackRequests(std::string_view identity, std::string_view room = {}) const;
  std::vector<pb::SessionDescription> PublisherOffers(std::string_view identity,
                                                      std::string_view room = {}) const;
  // The data packets `identity` sent, oldest first, as forwarded (see Options::DataPacketLog);
  // GET /debug/data-packets?identity=... in JSON.
  std::vector<pb::DataPacket> DataPackets(std::string_view identity, std::string_view room = {}) const;
  // Reliable data bytes waiting in the server for `identity`, of all its senders.
  uint64_t DataQueued(std::string_view identity, std::string_view room = {}) const;

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace ruzodoz::devserver
