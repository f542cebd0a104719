// Published media: matching received tracks to their announcements, reading and recording
// them, and forwarding them to the subscribers, with key-frame requests passed back.
#include <boost/algorithm/string/predicate.hpp>

#include <cctype>
#include <filesystem>

#include "core/task.h"
#include "devserver/server_core.h"
#include "webrtc/codec/depacketizers.h"

namespace ruzodoz::devserver {

namespace {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps file names to a safe alphabet whatever the room and identity hold.
std::string FileSafe(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

void RequestKeyFrame(const std::shared_ptr<PublishedTrack>& t) {
  auto pc = t->publisherPC.lock();
  if (!pc || !t->remote) return;
  webrtc::rtcp::PictureLossIndication pli;
  pli.mediaSSRC = t->remote->SSRC();
  (void)pc->WriteRTCP({pli});
}

void ReadLoop(const std::shared_ptr<PublishedTrack>& t, bool vp8, const core::Logger& log) {
  webrtc::codec::VP8FrameAssembler assembler;
  std::vector<std::shared_ptr<webrtc::TrackLocalStaticRTP>> outs;
  bool recordFailed = false;
  for (;;) {
    auto pkt = t->remote->ReadRTP();
    if (!pkt) break;
    t->packets.fetch_add(1, std::memory_order_relaxed);
    if (vp8) {
      if (auto f = assembler.Push(*pkt)) {
        t->frames.fetch_add(1, std::memory_order_relaxed);
        if (t->recorder && !recordFailed) {
          if (auto err = t->recorder->WriteFrame(f->data, f->timestamp, NowMicros())) {
            log.Errorw("recording stopped", err, "trackID", t->sid);
            recordFailed = true;
          }
        }
      }
    }
    {
      std::lock_guard lock(t->mu);
      outs.clear();
      for (auto& o : t->outputs) outs.push_back(o.local);
    }
    if (outs.empty()) continue;
    // The publisher's header extensions use its own IDs and mids; subscribers get none.
    webrtc::rtp::Packet fwd = std::move(*pkt);
    fwd.header.extension = false;
    fwd.header.extensionProfile = 0;
    fwd.header.extensions.clear();
    for (auto& o : outs) {
      if (!o->WriteRTP(fwd)) t->forwarded.fetch_add(1, std::memory_order_relaxed);
    }
  }
  t->ended = true;
  if (t->recorder) t->recorder->Close();
  log.Infow("track ended", "trackID", t->sid, "packets", t->packets.load(), "frames",
            t->frames.load(), "dropped", assembler.Dropped());
}

}  // namespace

void Server::Core::OnPublisherTrack(const std::shared_ptr<Member>& p,
                                    const std::shared_ptr<webrtc::PeerConnection>& pc,
                                    std::shared_ptr<webrtc::TrackRemote> remote,
                                    std::shared_ptr<webrtc::RTPReceiver> receiver) {
  std::shared_ptr<PublishedTrack> track;
  {
    std::lock_guard lock(mu);
    if (p->gone) return;
    auto kind = remote->Kind() == webrtc::RTPCodecType::kVideo ? pb::VIDEO : pb::AUDIO;
    for (auto& [sid, t] : p->tracks) {
      if (!t->remote && t->cid == remote->ID()) track = t;
    }
    if (!track) {
      // The stream's track ID is the client's track ID; fall back to the kind.
      for (auto& [sid, t] : p->tracks) {
        if (!t->remote && t->type == kind) {
          track = t;
          break;
        }
      }
    }
    if (!track) {
      p->log.Infow("media for a track not announced yet", "trackID", remote->ID());
      p->unmatched.emplace_back(remote, receiver);
      return;
    }
  }
  AttachRemote(p, track, remote, receiver, pc);
}

void Server::Core::AttachRemote(const std::shared_ptr<Member>& p, const std::shared_ptr<PublishedTrack>& t,
                                std::shared_ptr<webrtc::TrackRemote> remote,
                                std::shared_ptr<webrtc::RTPReceiver> receiver,
                                std::shared_ptr<webrtc::PeerConnection> pc) {
  if (!pc) pc = t->publisherPC.lock();
  std::string mid;
  if (pc) {
    for (auto& tr : pc->GetTransceivers()) {
      if (tr->Receiver() == receiver) mid = tr->Mid();
    }
  }
  auto codec = remote->Codec();
  std::shared_ptr<IVFRecorder> recorder;
  bool vp8 = boost::algorithm::iequals(codec.Capability.MimeType, "video/vp8");
  if (vp8 && !opts.RecordDir.empty()) {
    std::string path = (std::filesystem::path(opts.RecordDir) /
                        (FileSafe(t->room) + "-" + FileSafe(t->publisherIdentity) + "-" +
                         FileSafe(t->sid) + ".ivf"))
                           .string();
    auto r = IVFRecorder::Create(path);
    if (r) {
      recorder = std::move(*r);
      p->log.Infow("recording track", "trackID", t->sid, "path", path);
    } else {
      p->log.Errorw("cannot record track", r.error(), "trackID", t->sid);
    }
  }
  std::vector<std::shared_ptr<Member>> subscribers;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu);
    if (p->gone) return;
    t->remote = remote;
    t->codec = codec;
    t->recorder = recorder;
    if (recorder) recordings.push_back({t->room, t->publisherIdentity, t->sid, recorder, ended});
    for (auto& ti : *p->info.mutable_tracks()) {
      if (ti.sid() != t->sid) continue;
      ti.set_mime_type(codec.Capability.MimeType);
      if (!mid.empty()) ti.set_mid(mid);
    }
    BumpLocked(p);
    BroadcastInfoLocked(p, /*includeSelf=*/true);
    if (auto room = RoomLocked(p->roomName)) {
      for (auto& q : room->participants) {
        if (q != p && !q->gone && !q->single && q->Wants(t->sid)) subscribers.push_back(q);
      }
    }
  }
  p->log.Infow("receiving track", "trackID", t->sid, "mimeType", codec.Capability.MimeType, "ssrc",
               remote->SSRC(), "mid", mid);
  auto self = shared_from_this();
  for (auto& q : subscribers) {
    Post(q, [self, q, t] {
      if (self->AddSubscription(q, t)) self->Negotiate(q, false);
    });
  }
  tasks->Add();
  std::weak_ptr<Core> weak = weak_from_this();
  core::Go([weak, wg = tasks, t, vp8, ended, log = p->log] {
    ReadLoop(t, vp8, log);
    ended->store(true);
    if (auto self = weak.lock()) self->OnTrackEnded(t);
    wg->Done();
  });
}

void Server::Core::OnTrackEnded(const std::shared_ptr<PublishedTrack>& t) {
  std::shared_ptr<Member> p;
  std::vector<std::shared_ptr<Member>> others;
  {
    std::lock_guard lock(mu);
    auto room = RoomLocked(t->room);
    if (!room) return;
    for (auto& q : room->participants) {
      if (q->sid == t->publisherSID) p = q;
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

bool Server::Core::AddSubscription(const std::shared_ptr<Member>& s,
                                   const std::shared_ptr<PublishedTrack>& t) {
  if (!s->sub || s->subSenders.count(t->sid) || t->ended) return false;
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
    t->outputs.push_back({s->sid, local});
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
  RequestKeyFrame(t);
  return true;
}

bool Server::Core::RemoveSubscription(const std::shared_ptr<Member>& s, const std::string& trackSID) {
  auto it = s->subSenders.find(trackSID);
  if (it == s->subSenders.end()) return false;
  if (s->sub) {
    if (auto err = s->sub->RemoveTrack(it->second.sender)) {
      s->Warn("cannot remove subscribed track", err, "trackID", trackSID);
    }
  }
  if (auto t = it->second.track.lock()) {
    std::lock_guard lock(t->mu);
    std::erase_if(t->outputs, [&](const Output& o) { return o.subscriberSID == s->sid; });
  }
  {
    std::lock_guard lock(mu);
    for (const auto& e : it->second.sender->GetParameters().Encodings) {
      s->keyFrameRoutes.erase(e.SSRC);
    }
  }
  s->subSenders.erase(it);
  s->log.Infow("unsubscribed from track", "trackID", trackSID);
  return true;
}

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
