// The server's model of its rooms: participants with their peer connections, and the tracks
// they publish with the subscribers each track is forwarded to.
//
//   auto p = std::make_shared<Member>();   // registered in Room::participants under the lock
//   p->serial->Post([p] { ... p->pub ... });  // peer-connection work, in order
//
// Lifetime: rooms own their members and members own their tracks, by shared_ptr; a track
// reaches its publisher's peer connection and a subscription its track by weak_ptr, so a
// participant that leaves takes its tracks with it.
// Threads: the fields marked "server's lock" are guarded by Server::Core::mu; the ones marked
// "serial queue" are touched only by tasks of the member's SerialQueue; a track's outputs by
// its own mutex, taken after the server's lock, never before it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/log_throttle.h"
#include "core/timer.h"
#include "devserver/data_outbox.h"
#include "devserver/down_track.h"
#include "devserver/ws_conn.h"
#include "devserver/recorder.h"
#include "proto/ruzodoz_models.pb.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz::devserver {

// Counts running tasks so that a stop can wait for them.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  // True when the count reached zero in time.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Runs posted functions one at a time, in order, on the process task pool.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  void Post(std::function<void()> fn);

 private:
  void Drain();
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
  bool running_ = false;
};

struct Member;

// One subscriber's copy of a forwarded track.
struct Output {
  std::string subscriberSID;
  std::shared_ptr<webrtc::TrackLocalStaticRTP> local;
  std::weak_ptr<webrtc::PeerConnection> pc;  // the subscriber connection that carries it
  // What goes out; only the track's forwarding task touches it.
  std::shared_ptr<DownTrackGate> gate;
};

// One RTP stream of a published track: its only one, a simulcast layer or a backup codec's.
struct TrackStream {
  std::shared_ptr<webrtc::TrackRemote> remote;
  std::string rid;
  webrtc::RTPCodecParameters codec;
  std::shared_ptr<IVFRecorder> recorder;
  bool forwarded = false;  // the one stream subscribers get
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> frames{0};  // whole frames depacketized (VP8, VP9)
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

struct PublishedTrack {
  std::string sid;
  std::string cid;
  std::string room;
  std::string publisherSID;
  std::string publisherIdentity;
  pb::TrackType type = pb::AUDIO;
  std::weak_ptr<webrtc::PeerConnection> publisherPC;

  // Server's lock. The client track IDs its media arrives under: `cid` and those of its codecs.
  std::set<std::string> cids;
  // Server's lock. The (mid, SDP track ID) of each RTP stream given to this track, taken with the
  // match: a stream's later layers follow its first whatever ID the client announced, and a track
  // with one is no longer without media.
  std::set<std::pair<std::string, std::string>> streamKeys;
  // Server's lock. The request's first codec, else that of the first stream; streams of any other
  // codec are backup codecs.
  std::string primaryMime;
  // Set under the server's lock as media arrives; `remote` and `codec` are the forwarded stream's.
  std::shared_ptr<webrtc::TrackRemote> remote;
  webrtc::RTPCodecParameters codec;
  std::vector<std::shared_ptr<TrackStream>> streams;

  std::mutex mu;  // guards outputs
  std::vector<Output> outputs;

  std::atomic<uint64_t> forwarded{0};
  std::atomic<bool> ended{false};  // every stream has ended
};

// An ICE candidate of one peer connection waits here while that connection's description is
// being applied, so that the description always reaches the client first.
struct TrickleGate {
  bool holding = false;
  std::vector<pb::SignalResponse> held;
};

// Media that came before a track it could go to, with the mid of its transceiver.
struct UnmatchedStream {
  std::shared_ptr<webrtc::TrackRemote> remote;
  std::string mid;
};

struct Subscription {
  std::shared_ptr<webrtc::RTPSender> sender;
  std::weak_ptr<PublishedTrack> track;
};

struct Member {
  std::string sid;
  std::string identity;
  std::string roomName;
  core::Logger log;
  std::shared_ptr<SerialQueue> serial = std::make_shared<SerialQueue>();
  core::LogThrottle warnings;
  // Holds this participant's data back while a receiver has its share queued.
  const std::shared_ptr<DataBrake> brake = std::make_shared<DataBrake>();

  // Guarded by the server's lock.
  pb::ParticipantInfo info;
  std::shared_ptr<WsConn> conn;
  bool gone = false;
  bool autoSubscribe = true;
  bool single = false;  // joined with a join_request: one peer connection, no subscriber side
  bool holdPublished = false;
  std::vector<pb::TrackPublishedResponse> held;
  std::map<std::string, std::shared_ptr<PublishedTrack>> tracks;  // by track SID
  std::vector<UnmatchedStream> unmatched;  // media that came before its AddTrackRequest
  std::set<std::string> wantOn, wantOff;
  std::shared_ptr<webrtc::DataChannel> subReliable, subLossy;
  std::shared_ptr<DataOutbox> outbox;  // what waits for subReliable
  std::optional<core::Timer> departure;
  TrickleGate gates[2];  // by pb::SignalTarget
  // What this subscriber receives, by the SSRC it receives it on.
  std::map<uint32_t, std::weak_ptr<PublishedTrack>> keyFrameRoutes;

  // Only on the serial queue.
  std::shared_ptr<webrtc::PeerConnection> pub, sub;
  std::map<std::string, Subscription> subSenders;  // by track SID
  bool negotiating = false;
  bool renegotiate = false;
  bool restartPending = false;
  uint32_t offerID = 0;
  std::vector<webrtc::ICECandidateInit> pendingPub, pendingSub;

  // A warning of this participant's connection, throttled per message text.
  template <typename... KV>
  void Warn(std::string_view msg, const core::Error& err, KV&&... kv) {
    warnings.Log(log, core::LogLevel::kWarn, msg, msg, err, std::forward<KV>(kv)...);
  }

  bool Wants(const std::string& trackSID) const {
    if (wantOn.count(trackSID)) return true;
    return autoSubscribe && !wantOff.count(trackSID);
  }
};

struct Room {
  std::string name;
  std::string sid;
  int64_t createdAt = 0;
  std::string metadata;
  bool activeRecording = false;
  std::vector<std::shared_ptr<Member>> participants;  // in join order
};

}  // namespace ruzodoz::devserver
