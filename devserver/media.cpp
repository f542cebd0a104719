// Published media: matching received tracks to their announcements, reading and recording
// them, and forwarding them to the subscribers, with key-frame requests passed back.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <filesystem>
#include <memory>

#include "core/task.h"
#include "devserver/server_core.h"
#include "devserver/stream_recording.h"

namespace ruzodoz::devserver {

namespace {

// Does nothing once the publisher's connection has gone or while no stream is being forwarded.
// Both ReadLoop, through a subscriber's gate, and OnKeyFrameRequest end up here.
void RequestKeyFrame(const std::shared_ptr<PublishedTrack>& t) {
  auto pc = t->publisherPC.lock();
  if (!pc || !t->remote) return;
  webrtc::rtcp::PictureLossIndication pli;
  // t->remote is the one stream forwarded, so the publisher is asked about that layer and not
  // about those that are only recorded.
  pli.mediaSSRC = t->remote->SSRC();
  (void)pc->WriteRTCP({pli});
}

// A down track can carry media once its sender is bound and its connection is up; what is
// written to it before is lost.
bool CanCarry(const Output& o) {
  auto pc = o.pc.lock();
  return pc && o.local->BindingCount() > 0 && pc->GetConnectionState() == webrtc::PeerConnectionState::kConnected;
}

// Called once for an output, at the moment its gate first lets a packet through. Giving up is a
// warning because the subscriber may see no picture until a key frame arrives.
void LogStart(const core::Logger& log, const PublishedTrack& t, const Output& o) {
  const auto& g = *o.gate;
  if (g.GaveUp()) {
    log.Warnw("no key frame from the publisher, forwarding without one", core::Error(), "trackID", t.sid,
              "subscriber", o.subscriberSID, "keyFrameRequests", g.Requests());
    return;
  }
  log.Infow("forwarding to subscriber", "trackID", t.sid, "subscriber", o.subscriberSID, "held", g.Held(),
            "keyFrameRequests", g.Requests());
}

bool IsMime(const std::string& mime, std::string_view want) { return boost::algorithm::iequals(mime, want); }

// A backup codec goes into the name because its stream can share the track SID and rid with the
// primary one: video/VP8 adds vp8. Without a slash, find gives npos, npos + 1 is 0, and the whole
// type is used.
std::string RecordingPath(const std::string& dir, const PublishedTrack& t, const TrackStream& s, bool backup) {
  RecordingName name{t.room, t.publisherIdentity, t.sid, {}, s.rid};
  if (backup) {
    name.backupCodec = s.codec.Capability.MimeType.substr(s.codec.Capability.MimeType.find('/') + 1);
    boost::algorithm::to_lower(name.backupCodec);
  }
  return (std::filesystem::path(dir) / RecordingFileName(name)).string();
}

// Runs for the life of one stream, in its own task. Each packet goes to the recording first and
// then, if this is the forwarded stream, through each subscriber's gate.
void ReadLoop(const std::shared_ptr<PublishedTrack>& t, const std::shared_ptr<TrackStream>& s,
              const core::Logger& log) {
  using namespace std::chrono_literals;
  // Frames are rebuilt from packets in sequence order; forwarding does not wait for it.
  auto rec = StreamRecording::For(s->codec.Capability.MimeType, s->recorder);
  // Declared outside the loop so that its storage is reused from packet to packet.
  std::vector<Output> outs;
  // Called only when rec exists, since it reads rec->Frames(). An error is logged but does not end
  // the loop, so forwarding goes on without the recording.
  auto recorded = [&](core::Error err) {
    if (err) log.Errorw("recording stopped", err, "trackID", t->sid, "rid", s->rid);
    s->frames.store(rec->Frames(), std::memory_order_relaxed);
  };
  auto requestKeyFrame = [&] { RequestKeyFrame(t); };
  for (;;) {
    // The 50 ms bound lets the loop wake without traffic, so that Expire can deal with a gap no
    // later packet would reveal.
    auto pkt = s->remote->ReadRTPFor(50ms);
    if (!pkt) {
      // Only the end of the stream leaves the loop; any other error counts as a moment without a
      // packet.
      if (core::Is(pkt.error(), webrtc::ErrEOF)) break;
      // A quiet moment (or a packet that does not parse): a gap may have waited long enough.
      if (rec) recorded(rec->Expire(std::chrono::steady_clock::now()));
      continue;
    }
    s->packets.fetch_add(1, std::memory_order_relaxed);
    // Must come before the packet is moved into fwd below.
    if (rec) recorded(rec->Push(*pkt, std::chrono::steady_clock::now()));
    // Other layers and backup codecs stop here: they are counted and recorded, never sent on.
    if (!s->forwarded) continue;
    {
      // The outputs are copied so that writing happens without the lock, and a slow write does not
      // hold up AddSubscription or RemoveSubscription. An output removed just after the copy may
      // still get this packet.
      std::lock_guard lock(t->mu);
      outs = t->outputs;
    }
    if (outs.empty()) continue;
    // The publisher's header extensions use its own IDs and mids; subscribers get none.
    webrtc::rtp::Packet fwd = std::move(*pkt);
    fwd.header.extension = false;
    fwd.header.extensionProfile = 0;
    fwd.header.extensions.clear();
    const auto now = core::SteadyNow();
    auto write = [&](const Output& o, const webrtc::rtp::Packet& p) {
      size_t written = 0;
      // A write that succeeds with zero bytes reached no one and is not counted.
      if (!o.local->WriteRTP(p, &written) && written > 0) t->forwarded.fetch_add(1, std::memory_order_relaxed);
    };
    for (auto& o : outs) {
      // Copies of an Output share one gate through its pointer, so its state lasts although outs
      // is replaced for each packet.
      auto& gate = *o.gate;
      if (gate.Open()) {
        write(o, fwd);
        continue;
      }
      // Until the gate opens, the subscriber gets nothing. When Pass succeeds, fwd goes out first
      // and then the packets the gate releases, in the order it returns them; later packets take
      // the short path above.
      if (!gate.Pass(fwd, CanCarry(o), now, requestKeyFrame)) continue;
      LogStart(log, *t, o);
      write(o, fwd);
      for (const auto& p : gate.TakeReleased()) write(o, p);
    }
  }
  // No more packets can fill a gap, so what the recording still holds is finished before the
  // recorder closes.
  if (rec) recorded(rec->Flush());
  s->ended->store(true);
  if (s->recorder) s->recorder->Close();
  log.Infow("track stream ended", "trackID", t->sid, "rid", s->rid, "mimeType", s->codec.Capability.MimeType,
            "packets", s->packets.load(), "frames", s->frames.load(), "dropped",
            rec ? rec->Dropped() : 0, "late", rec ? rec->Late() : 0, "missing", rec ? rec->Missing() : 0);
}

}  // namespace

// Finds the announced track a received stream belongs to, in three passes from surest to loosest:
// announced ID, a stream key already taken, then the first track of the same kind without media. A
// stream that fits none waits in unmatched.
void Server::Core::OnPublisherTrack(const std::shared_ptr<Member>& p,
                                    const std::shared_ptr<webrtc::PeerConnection>& pc,
                                    std::shared_ptr<webrtc::TrackRemote> remote,
                                    std::shared_ptr<webrtc::RTPReceiver> receiver) {
  // Stays empty when the connection has gone; the key then rests on the track ID alone.
  std::string mid;
  if (pc) {
    for (auto& tr : pc->GetTransceivers()) {
      if (tr->Receiver() == receiver) mid = tr->Mid();
    }
  }
  // Every layer of a simulcast stream shares its transceiver and SDP track ID.
  const std::pair<std::string, std::string> key{mid, remote->ID()};
  std::shared_ptr<PublishedTrack> track;
  std::vector<UnmatchedStream> attach;
  {
    std::lock_guard lock(mu);
    if (p->gone) return;
    auto kind = remote->Kind() == webrtc::RTPCodecType::kVideo ? pb::VIDEO : pb::AUDIO;
    // The stream's track ID is the client's track ID of one of the track's codecs, else the
    // stream is one a track has taken already; fall back to a track of the kind still without
    // media (a client may announce an ID other than its SDP's).
    for (auto& [sid, t] : p->tracks) {
      if (t->cids.count(remote->ID())) track = t;
    }
    if (!track) {
      for (auto& [sid, t] : p->tracks) {
        // Catches the further layers of a track that was matched by kind: its cids lack the
        // stream's ID, but the first layer left the key here.
        if (t->streamKeys.count(key)) track = t;
      }
    }
    if (!track) {
      for (auto& [sid, t] : p->tracks) {
        if (t->streamKeys.empty() && t->type == kind) {
          track = t;
          break;
        }
      }
    }
    if (!track) {
      p->log.Infow("media for a track not announced yet", "trackID", remote->ID(), "rid", remote->RID());
      p->unmatched.push_back({remote, mid});
      return;
    }
    // Layers that came before the stream had a track follow it now.
    if (track->streamKeys.insert(key).second) {
      // Only a new key gets here, as later layers of a known key find the track directly. If
      // layers a and b waited and c is the first to match, all three are attached now.
      for (auto it = p->unmatched.begin(); it != p->unmatched.end();) {
        if (it->mid == mid && it->remote->ID() == remote->ID()) {
          attach.push_back(std::move(*it));
          it = p->unmatched.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Added last, so layers that waited longer are attached first; AttachRemote forwards the first
    // suitable one it is given.
    attach.push_back({remote, mid});
  }
  // Outside the lock, because AttachRemote takes mu itself.
  for (auto& s : attach) AttachRemote(p, track, s.remote, s.mid);
}

// Sets up one stream of a track: decides whether it is a backup, opens its recording, publishes
// the track's details and starts ReadLoop. The lock is taken twice so that the file is created
// without holding it.
void Server::Core::AttachRemote(const std::shared_ptr<Member>& p, const std::shared_ptr<PublishedTrack>& t,
                                std::shared_ptr<webrtc::TrackRemote> remote, const std::string& mid) {
  auto stream = std::make_shared<TrackStream>();
  stream->remote = remote;
  stream->rid = remote->RID();
  stream->codec = remote->Codec();
  const std::string& mime = stream->codec.Capability.MimeType;
  bool backup = false;
  {
    std::lock_guard lock(mu);
    if (p->gone) return;
    // With no primary type known yet, the stream is not a backup and sets that type further down.
    backup = !t->primaryMime.empty() && !IsMime(mime, t->primaryMime);
  }
  std::shared_ptr<IVFRecorder> recorder;
  if (StreamRecording::Rebuilds(mime) && !opts.RecordDir.empty()) {
    std::string path = RecordingPath(opts.RecordDir, *t, *stream, backup);
    auto r = IVFRecorder::Create(path, IsMime(mime, "video/vp9") ? "VP90" : "VP80");
    if (r) {
      recorder = std::move(*r);
      p->log.Infow("recording track", "trackID", t->sid, "rid", stream->rid, "path", path);
    } else {
      // The stream carries on without a recorder, so a full or unwritable directory does not stop
      // forwarding.
      p->log.Errorw("cannot record track", r.error(), "trackID", t->sid);
    }
  }
  stream->recorder = recorder;
  std::vector<std::shared_ptr<Member>> subscribers;
  {
    std::lock_guard lock(mu);
    // Checked again because the member may have left while the file was being created; the
    // recorder is then dropped with this call.
    if (p->gone) return;
    if (t->primaryMime.empty()) t->primaryMime = mime;
    // One stream of a track is forwarded, the first that is not a backup. Of three simulcast
    // layers, the first attached sets t->remote and the other two find it set.
    stream->forwarded = !t->remote && !backup;
    t->streams.push_back(stream);
    if (recorder) {
      recordings.push_back({t->room, t->publisherIdentity, t->sid, stream->rid, mime, recorder, stream->ended});
    }
    for (auto& ti : *p->info.mutable_tracks()) {
      if (ti.sid() != t->sid) continue;
      // Every stream fills in the type of its own codec entry, but only the forwarded one sets the
      // type and mid of the track as a whole.
      for (auto& ci : *ti.mutable_codecs()) {
        if (ci.cid() == remote->ID()) ci.set_mime_type(mime);
      }
      if (!stream->forwarded) continue;
      ti.set_mime_type(mime);
      if (!mid.empty()) ti.set_mid(mid);
    }
    if (stream->forwarded) {
      t->remote = remote;
      t->codec = stream->codec;
      BumpLocked(p);
      BroadcastInfoLocked(p, /*includeSelf=*/true);
      if (auto room = RoomLocked(p->roomName)) {
        for (auto& q : room->participants) {
          // Single-connection members are left out because they have no subscriber connection to
          // add the track to.
          if (q != p && !q->gone && !q->single && q->Wants(t->sid)) subscribers.push_back(q);
        }
      }
    }
  }
  p->log.Infow("receiving track", "trackID", t->sid, "mimeType", mime, "ssrc", remote->SSRC(), "mid", mid,
               "rid", stream->rid, "forwarded", stream->forwarded);
  auto self = shared_from_this();
  for (auto& q : subscribers) {
    // Posted to each subscriber's own queue, where its senders and negotiation state are used,
    // instead of touching them from the publisher's side.
    Post(q, [self, q, t] {
      if (self->AddSubscription(q, t)) self->Negotiate(q, false);
    });
  }
  // Counted before the task starts, so that a wait on tasks cannot finish between the two.
  tasks->Add();
  std::weak_ptr<Core> weak = weak_from_this();
  // The task holds Core weakly but the task counter strongly: a running stream does not keep the
  // server alive, yet Done can be called after Core has gone.
  core::Go([weak, wg = tasks, t, stream, log = p->log] {
    ReadLoop(t, stream, log);
    if (auto self = weak.lock()) self->OnStreamEnded(t);
    wg->Done();
  });
}

void Server::Core::OnStreamEnded(const std::shared_ptr<PublishedTrack>& t) {
  {
    std::lock_guard lock(mu);
    // A simulcast track ends with its last stream, not its first.
    for (const auto& s : t->streams) {
      if (!s->ended->load()) return;
    }
    // Two streams ending together can both find all streams ended; the exchange lets only one go
    // on to OnTrackEnded.
    if (t->ended.exchange(true)) return;
  }
  OnTrackEnded(t);
}

// Takes the track out of the room's state under the lock, then has each other member drop its
// subscription on its own queue.
void Server::Core::OnTrackEnded(const std::shared_ptr<PublishedTrack>& t) {
  std::shared_ptr<Member> p;
  std::vector<std::shared_ptr<Member>> others;
  {
    std::lock_guard lock(mu);
    auto room = RoomLocked(t->room);
    if (!room) return;
    for (auto& q : room->participants) {
      if (q->sid == t->publisherSID) p = q;
      // Subscription choices for the track are dropped for all members, the publisher included,
      // even if the publisher is gone and the rest is skipped.
      q->wantOn.erase(t->sid);
      q->wantOff.erase(t->sid);
    }
    if (!p || p->gone) return;
    p->tracks.erase(t->sid);
    auto* tracks = p->info.mutable_tracks();
    for (int i = 0; i < tracks->size(); ++i) {
      if (tracks->Get(i).sid() == t->sid) {
        tracks->DeleteSubrange(i, 1);
        break;
      }
    }
    BumpLocked(p);
    BroadcastInfoLocked(p, /*includeSelf=*/true);
    for (auto& q : room->participants) {
      if (q != p && !q->gone) others.push_back(q);
    }
  }
  p->log.Infow("track unpublished", "trackID", t->sid);
  auto self = shared_from_this();
  for (auto& q : others) {
    Post(q, [self, q, t] {
      if (self->RemoveSubscription(q, t->sid)) self->Negotiate(q, false);
    });
  }
}

// Returns true only when a sender was added, which is the caller's cue to negotiate. A track can
// be offered twice, by SetUpPeerConnections and by AttachRemote; the subSenders check makes the
// second a no-op.
bool Server::Core::AddSubscription(const std::shared_ptr<Member>& s,
                                   const std::shared_ptr<PublishedTrack>& t) {
  if (!s->sub || s->subSenders.count(t->sid) || t->ended) return false;
  // The stream ID joins publisher and track: PA1 and TR2 give PA1|TR2.
  auto local = std::make_shared<webrtc::TrackLocalStaticRTP>(t->codec.Capability, t->sid,
                                                             t->publisherSID + "|" + t->sid);
  auto sender = s->sub->AddTrack(local);
  if (!sender) {
    s->Warn("cannot subscribe to track", sender.error(), "trackID", t->sid);
    return false;
  }
  s->subSenders[t->sid] = {*sender, t};
  const auto params = (*sender)->GetParameters();
  {
    std::lock_guard lock(t->mu);
    // From here ReadLoop sees the output. Its gate starts fresh, so this subscriber's wait for a
    // key frame does not disturb the others.
    t->outputs.push_back({s->sid, local, s->sub, std::make_shared<DownTrackGate>(t->codec.Capability.MimeType)});
  }
  s->log.Infow("subscribed to track", "trackID", t->sid, "publisher", t->publisherIdentity);
  {
    std::lock_guard lock(mu);
    // Key-frame requests of the subscriber go to the publisher.
    for (const auto& e : params.Encodings) s->keyFrameRoutes[e.SSRC] = t;
    if (auto room = RoomLocked(t->room)) {
      for (auto& q : room->participants) {
        if (q->sid == t->publisherSID && !q->gone) {
          pb::SignalResponse res;
          res.mutable_track_subscribed()->set_track_sid(t->sid);
          SendLocked(q, std::move(res));
        }
      }
    }
  }
  return true;
}

// Undoes AddSubscription and returns true when there was something to undo, so a repeated call
// causes no negotiation.
bool Server::Core::RemoveSubscription(const std::shared_ptr<Member>& s, const std::string& trackSID) {
  auto it = s->subSenders.find(trackSID);
  if (it == s->subSenders.end()) return false;
  if (s->sub) {
    if (auto err = s->sub->RemoveTrack(it->second.sender)) {
      // A failure is only reported; the output and routes must still go, or packets would keep
      // being written for this subscriber.
      s->Warn("cannot remove subscribed track", err, "trackID", trackSID);
    }
  }
  if (auto t = it->second.track.lock()) {
    std::lock_guard lock(t->mu);
    std::erase_if(t->outputs, [&](const Output& o) { return o.subscriberSID == s->sid; });
  }
  {
    std::lock_guard lock(mu);
    // Reads the SSRCs from the sender held in the entry, so the entry is erased only afterwards.
    for (const auto& e : it->second.sender->GetParameters().Encodings) {
      s->keyFrameRoutes.erase(e.SSRC);
    }
  }
  s->subSenders.erase(it);
  s->log.Infow("unsubscribed from track", "trackID", trackSID);
  return true;
}

// An SSRC without a route, or one whose track has gone, is ignored. The request is written after
// mu is released, so the RTCP path does not hold the lock while sending.
void Server::Core::OnKeyFrameRequest(const std::shared_ptr<Member>& s, uint32_t ssrc) {
  std::shared_ptr<PublishedTrack> t;
  {
    std::lock_guard lock(mu);
    auto it = s->keyFrameRoutes.find(ssrc);
    if (it != s->keyFrameRoutes.end()) t = it->second.lock();
  }
  if (t) RequestKeyFrame(t);
}

}  // namespace ruzodoz::devserver
