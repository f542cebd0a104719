// What a participant asks of its own description: tracks to publish (within the per-participant
// limit), mutes, metadata, and which tracks of the others it wants.
#include <algorithm>

#include "devserver/server_core.h"
#include "utils/guid/guid.h"

namespace ruzodoz::devserver {

namespace {

// Builds the description that goes both into the response and into the participant's own info.
// Simulcast needs more than one layer: a request with 3 layers sets it, one with 1 or 0 does not.
pb::TrackInfo NewTrackInfo(const std::string& sid, const pb::AddTrackRequest& req) {
  pb::TrackInfo ti;
  ti.set_sid(sid);
  ti.set_type(req.type());
  ti.set_name(req.name());
  ti.set_muted(req.muted());
  ti.set_width(req.width());
  ti.set_height(req.height());
  ti.set_simulcast(req.layers_size() > 1);
  ti.set_disable_dtx(req.disable_dtx());
  ti.set_source(req.source());
  *ti.mutable_layers() = req.layers();
  // The first listed codec stands for the whole track. HandleAddTrack fills primaryMime from the
  // same entry, so the two have to change together. Without a list the type stays unset.
  if (req.simulcast_codecs_size() > 0) ti.set_mime_type(req.simulcast_codecs(0).codec());
  for (const auto& sc : req.simulcast_codecs()) {
    auto* ci = ti.add_codecs();
    ci->set_mime_type(sc.codec());
    ci->set_cid(sc.cid());
    *ci->mutable_layers() = sc.layers();
    ci->set_video_layer_mode(sc.video_layer_mode());
  }
  ti.set_stereo(req.stereo());
  ti.set_disable_red(req.disable_red());
  ti.set_encryption(req.encryption());
  ti.set_stream(req.stream());
  ti.set_backup_codec_policy(req.backup_codec_policy());
  *ti.mutable_audio_features() = req.audio_features();
  *ti.mutable_packet_trailer_features() = req.packet_trailer_features();
  return ti;
}

}  // namespace

// Handles three cases under mu: a request with a sid adds a codec to a published track, one with a
// cid already published gets the existing description back, and one with a new cid creates a
// track. Each refusal returns before a response is held or sent and before the description
// changes. Waiting streams are attached only after the lock is released.
void Server::Core::HandleAddTrack(const std::shared_ptr<Member>& p, const pb::AddTrackRequest& req) {
  // Declared outside the locked block because the streams are collected under mu and handed to
  // AttachRemote once it is free.
  std::vector<UnmatchedStream> matched;
  std::shared_ptr<PublishedTrack> track;
  bool changed = false;
  {
    std::lock_guard lock(mu);
    // Tested under the lock, so a request handled after the participant was marked gone changes
    // nothing.
    if (p->gone) return;
    pb::SignalResponse res;
    auto* tp = res.mutable_track_published();
    tp->set_cid(req.cid());
    if (!req.sid().empty()) {
      // A further codec of a published track.
      auto it = p->tracks.find(req.sid());
      // Points into p->info itself, so codecs added through it below change what the others are
      // told.
      pb::TrackInfo* ti = nullptr;
      for (auto& info : *p->info.mutable_tracks()) {
        if (info.sid() == req.sid()) ti = &info;
      }
      // The track has to be found twice, as the internal record in p->tracks and as the
      // description in p->info, since both are extended.
      if (it == p->tracks.end() || !ti) {
        p->Warn("additional codec for an unknown track", core::Error(), "trackID", req.sid(), "cid", req.cid());
        return;
      }
      track = it->second;
      track->cids.insert(req.cid());
      for (const auto& sc : req.simulcast_codecs()) {
        track->cids.insert(sc.cid());
        // A codec is recognised by its cid. Announcing it again adds no second entry and leaves
        // changed false, so the client still gets its response but nothing is broadcast.
        bool known = std::any_of(ti->codecs().begin(), ti->codecs().end(),
                                 [&](const pb::SimulcastCodecInfo& ci) { return ci.cid() == sc.cid(); });
        if (known) continue;
        auto* ci = ti->add_codecs();
        ci->set_mime_type(sc.codec());
        ci->set_cid(sc.cid());
        changed = true;
        p->log.Infow("additional codec announced", "trackID", req.sid(), "cid", sc.cid(), "codec", sc.codec());
      }
      *tp->mutable_track() = *ti;
      if (changed) BumpLocked(p);
    } else if (TakeTrackRefusalLocked(*p, req)) {
      // This test comes before the search for an existing cid, so a refusal also applies to a
      // track that is already published.
      p->Warn("refusing the track (test control)", core::Error(), "cid", req.cid(), "name", req.name());
      return;
    } else {
      // Compares with the cid the track was first published under, not with the larger cids set
      // that holds the codecs' own.
      const pb::TrackInfo* existing = nullptr;
      for (const auto& ti : p->info.tracks()) {
        auto it = p->tracks.find(ti.sid());
        if (it != p->tracks.end() && it->second->cid == req.cid()) existing = &ti;
      }
      if (existing) {
        *tp->mutable_track() = *existing;
        // A repeat skips the permission and limit checks and leaves track null, so the stream
        // matching below is skipped too.
        p->log.Debugw("track published again", "trackID", existing->sid(), "cid", req.cid());
      } else {
        if (!p->info.permission().can_publish()) {
          p->Warn("refusing to publish without permission", core::Error(), "cid", req.cid());
          return;
        }
        // A limit of 0 or less means no limit. With a limit of 2, a participant with two tracks is
        // refused a third, while further codecs of those two still pass because they take the sid
        // branch.
        if (opts.MaxTracksPerParticipant > 0 &&
            p->tracks.size() >= static_cast<size_t>(opts.MaxTracksPerParticipant)) {
          p->Warn("refusing to publish past the track limit", core::Error(), "cid", req.cid(),
                  "limit", opts.MaxTracksPerParticipant);
          return;
        }
        track = std::make_shared<PublishedTrack>();
        track->sid = guid::New("TR_");
        track->cid = req.cid();
        track->cids.insert(req.cid());
        // Each codec may arrive as a stream of its own, so all their cids must lead to this one
        // track.
        for (const auto& sc : req.simulcast_codecs()) track->cids.insert(sc.cid());
        if (req.simulcast_codecs_size() > 0) track->primaryMime = req.simulcast_codecs(0).codec();
        track->room = p->roomName;
        track->publisherSID = p->sid;
        track->publisherIdentity = p->identity;
        track->type = req.type();
        track->publisherPC = p->pub;
        *tp->mutable_track() = NewTrackInfo(track->sid, req);
        *p->info.add_tracks() = tp->track();
        p->info.set_is_publisher(true);
        BumpLocked(p);
        p->tracks[track->sid] = track;
        changed = true;
        p->log.Infow("track published", "trackID", tp->track().sid(), "cid", req.cid(), "name",
                     req.name(), "type", pb::TrackType_Name(req.type()), "source",
                     pb::TrackSource_Name(req.source()), "layers", req.layers_size());
      }
    }
    if (track) {
      // Media can arrive before the request that names it and then waits in unmatched. With
      // streams A and B waiting and cids holding only B, A stays and B moves to matched.
      for (auto it = p->unmatched.begin(); it != p->unmatched.end();) {
        if (track->cids.count(it->remote->ID())) {
          // Has to come before the move below, which may leave the entry's fields empty.
          track->streamKeys.insert({it->mid, it->remote->ID()});
          matched.push_back(std::move(*it));
          it = p->unmatched.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Only the response is held back. The broadcast below still goes out, to the participant
    // itself as well.
    if (p->holdPublished) {
      p->log.Infow("holding back track published response (test control)", "cid", req.cid());
      p->held.push_back(*tp);
    } else {
      SendLocked(p, std::move(res));
    }
    if (changed) BroadcastInfoLocked(p, /*includeSelf=*/true);
  }
  // The list is filled only when track is set, so track is never null inside this loop.
  for (auto& s : matched) AttachRemote(p, track, s.remote, s.mid);
}

// Looks only through the sender's own tracks, so a sid of another participant ends in the debug
// line. A request that repeats the current state causes no broadcast.
void Server::Core::HandleMute(const std::shared_ptr<Member>& p, const pb::MuteTrackRequest& req) {
  std::lock_guard lock(mu);
  for (auto& ti : *p->info.mutable_tracks()) {
    if (ti.sid() != req.sid()) continue;
    if (ti.muted() != req.muted()) {
      ti.set_muted(req.muted());
      BumpLocked(p);
      BroadcastInfoLocked(p, /*includeSelf=*/true);
    }
    p->log.Infow("track mute changed", "trackID", req.sid(), "muted", req.muted());
    return;
  }
  p->log.Debugw("mute for an unknown track", "trackID", req.sid());
}

void Server::Core::HandleUpdateMetadata(const std::shared_ptr<Member>& p,
                                        const pb::UpdateParticipantMetadata& req) {
  std::lock_guard lock(mu);
  // Each field the request sets; a request of metadata alone may also clear it.
  if (!req.metadata().empty() || (req.name().empty() && req.attributes().empty())) {
    // A request with only a name keeps the old metadata, while one with no field set at all clears
    // it.
    p->info.set_metadata(req.metadata());
  }
  if (!req.name().empty()) p->info.set_name(req.name());
  // Attributes are merged: keys the request leaves out keep their value, and an empty value
  // removes its key.
  for (const auto& [k, v] : req.attributes()) {
    if (v.empty()) {
      p->info.mutable_attributes()->erase(k);
    } else {
      (*p->info.mutable_attributes())[k] = v;
    }
  }
  BumpLocked(p);
  BroadcastInfoLocked(p, /*includeSelf=*/true);
  p->log.Debugw("participant metadata updated");
}

// The caller holds mu. Returns null when the room is unknown or none of its participants has the
// track; the shared pointer keeps the track alive after the lock is released.
std::shared_ptr<PublishedTrack> Server::Core::TrackBySIDLocked(const std::string& room,
                                                               const std::string& sid) {
  auto r = RoomLocked(room);
  if (!r) return nullptr;
  for (auto& q : r->participants) {
    if (auto it = q->tracks.find(sid); it != q->tracks.end()) return it->second;
  }
  return nullptr;
}

// Works in two steps: wishes are stored and tracks collected under mu, then the subscriptions are
// changed without it.
void Server::Core::HandleSubscription(const std::shared_ptr<Member>& p,
                                      const pb::UpdateSubscription& req) {
  std::vector<std::string> sids(req.track_sids().begin(), req.track_sids().end());
  for (const auto& pt : req.participant_tracks()) {
    sids.insert(sids.end(), pt.track_sids().begin(), pt.track_sids().end());
  }
  std::vector<std::shared_ptr<PublishedTrack>> found;
  {
    std::lock_guard lock(mu);
    for (const auto& sid : sids) {
      auto t = TrackBySIDLocked(p->roomName, sid);
      // Only tracks that exist are remembered: a client cannot grow the sets without bound.
      if (!t) continue;
      if (req.subscribe()) {
        // Inserting into one set and erasing from the other keeps a sid out of both at once, so
        // the latest request decides.
        p->wantOn.insert(sid);
        p->wantOff.erase(sid);
      } else {
        p->wantOff.insert(sid);
        p->wantOn.erase(sid);
      }
      // The participant's own tracks and tracks without a remote are remembered above but not
      // acted on here.
      if (t->publisherSID != p->sid && t->remote) found.push_back(t);
    }
  }
  p->log.Debugw("subscription update", "subscribe", req.subscribe(), "tracks", sids.size());
  bool changed = false;
  for (auto& t : found) {
    // The |= runs the call for every track; a short-circuiting || would stop subscribing after the
    // first change.
    changed |= req.subscribe() ? AddSubscription(p, t) : RemoveSubscription(p, t->sid);
  }
  // One negotiation covers the whole batch, and none is started when nothing changed.
  if (changed) Negotiate(p, false);
}

}  // namespace ruzodoz::devserver

