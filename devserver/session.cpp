// A participant's signal session: join, resume, the wait for a resume, leave, and the
// dispatch of its requests.
#include <google/protobuf/util/json_util.h>

#include "devserver/server_core.h"
#include "utils/guid/guid.h"

namespace ruzodoz::devserver {

// The connection holds these callbacks, so they capture weak pointers. A strong `conn` captured
// here would make the connection own itself, and a strong `p` or core would keep them alive for as
// long as the socket is. `first` is a shared flag, so copies of the callback see the same value.
void Server::Core::StartReading(const std::shared_ptr<WsConn>& conn, const std::shared_ptr<Member>& p, bool resumed) {
  std::weak_ptr<Core> weak = weak_from_this();
  std::weak_ptr<Member> wp = p;
  std::weak_ptr<WsConn> wc = conn;
  // Messages of one connection come one at a time.
  auto first = std::make_shared<bool>(resumed);
  conn->Start(
      [weak, wp, wc, first](std::string data, bool text) {
        auto self = weak.lock();
        auto p = wp.lock();
        if (!self || !p) return;
        // The exchange clears the flag, so the drop check runs for the first message of a resumed
        // connection only. A fresh join starts with false and goes straight to dispatch.
        if (std::exchange(*first, false)) {
          bool drop;
          {
            std::lock_guard lock(self->mu);
            drop = self->dropResumed.count("") || self->dropResumed.count(p->identity);
          }
          if (auto c = wc.lock(); c && drop) {
            p->log.Infow("dropping resumed signal connection at its first request (test control)", "bytes",
                         data.size());
            // The message that triggers the drop is discarded here, before OnSignalMessage could
            // record or queue it.
            c->Drop();
            return;
          }
        }
        self->OnSignalMessage(p, data, text);
      },
      [weak, wp, wc](const core::Error& why) {
        auto self = weak.lock();
        auto p = wp.lock();
        // `wc.lock()` may yield null if the connection is already destroyed; OnSignalClosed
        // ignores a null connection.
        if (self && p) self->OnSignalClosed(p, wc.lock(), why);
      });
}

// Builds the member without the lock, then does everything other participants can observe in one
// hold of `mu`: replacing an older member, adding this one, answering and announcing it. Teardown
// of replaced members, peer connection set-up and reading follow once the lock is released.
void Server::Core::HandleJoin(const std::shared_ptr<WsConn>& conn, const Verified& who,
                              const JoinParams& params, const std::shared_ptr<Seat>& seat) {
  auto p = std::make_shared<Member>();
  p->sid = guid::New("PA_");
  p->identity = who.identity;
  p->roomName = who.room;
  p->log = log.WithValues("room", who.room, "participant", who.identity, "pID", p->sid);
  p->autoSubscribe = params.autoSubscribe;
  p->single = params.joinRequest;
  const auto& grants = who.token.Grants;
  auto& info = p->info;
  info.set_sid(p->sid);
  info.set_identity(who.identity);
  info.set_name(grants.Name);
  info.set_state(pb::ParticipantInfo::JOINED);
  info.set_metadata(params.metadata.empty() ? grants.Metadata : params.metadata);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  info.set_joined_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  info.set_joined_at_ms(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  info.set_version(1);
  *info.mutable_permission() = grants.Video->ToPermission();
  info.set_kind(grants.GetParticipantKind());
  for (const auto& [k, v] : grants.Attributes) (*info.mutable_attributes())[k] = v;
  // Written after the token's attributes, so for a key present in both the value from the join
  // parameters wins.
  for (const auto& [k, v] : params.attributes) (*info.mutable_attributes())[k] = v;

  std::vector<Removal> replaced;
  {
    std::lock_guard lock(mu);
    // `taken` makes sure one seat lowers the count once. This comes before the `stopped` check so
    // that a join refused there still gives its seat back.
    if (seat && !seat->taken) {
      seat->taken = true;
      --seats;
    }
    if (stopped) {
      conn->CloseAfterFlush();
      return;
    }
    // A second connection with the same identity replaces the first one. Found and replaced
    // under the lock that adds the new one, so that two joins at once cannot both stay.
    if (auto room = RoomLocked(who.room)) {
      // Walks a copy of the list, because DetachLocked erases from `room->participants` and would
      // invalidate the iterators.
      for (auto& q : std::vector(room->participants)) {
        if (q->identity != who.identity) continue;
        if (auto r = DetachLocked(q, pb::DUPLICATE_IDENTITY, /*sendLeave=*/true)) replaced.push_back(std::move(*r));
      }
    }
    // Looked up afresh because the detach above may have erased the room. If the only participant
    // of a room joins again, its room is closed and this creates a new one with a new sid.
    auto& room = rooms[who.room];
    if (!room) {
      room = std::make_shared<Room>();
      room->name = who.room;
      room->sid = guid::New("RM_");
      room->createdAt = std::chrono::duration_cast<std::chrono::seconds>(now).count();
      log.Infow("room created", "room", who.room, "roomID", room->sid);
    }
    room->participants.push_back(p);
    history.push_back({who.room, who.identity, p->sid, who.raw, {}});
    // Erasing consumes the entry: the hold applies to the next join of this identity and not to
    // later ones, unless it is set again.
    p->holdPublished = holdOnJoin.erase(who.identity) > 0;
    p->conn = conn;
    pb::SignalResponse res;
    auto* jr = res.mutable_join();
    auto* r = jr->mutable_room();
    r->set_sid(room->sid);
    r->set_name(room->name);
    r->set_creation_time(room->createdAt);
    // `createdAt` holds whole seconds, so the milliseconds always end in 000: 1700000000 becomes
    // 1700000000000.
    r->set_creation_time_ms(room->createdAt * 1000);
    r->set_metadata(room->metadata);
    r->set_active_recording(room->activeRecording);
    // The new member is already in the list, so the first one to join is told 1.
    r->set_num_participants(static_cast<uint32_t>(room->participants.size()));
    *jr->mutable_participant() = p->info;
    for (auto& q : room->participants) {
      if (q != p && !q->gone) *jr->add_other_participants() = q->info;
    }
    *jr->mutable_server_info() = MakeServerInfo();
    jr->set_server_version(jr->server_info().version());
    jr->set_server_region("local");
    jr->set_subscriber_primary(false);
    jr->set_fast_publish(false);
    // Answered under the same lock that took the snapshot of the other participants, so no join or
    // removal can slip in between and be missing from both the snapshot and later updates.
    SendLocked(p, std::move(res));
    BroadcastInfoLocked(p, /*includeSelf=*/false);
  }
  for (auto& r : replaced) {
    log.Infow("identity joined again, removing the earlier participant", "room", who.room,
              "participant", who.identity, "sid", r.p->sid);
    FinishRemoval(std::move(r));
  }
  p->log.Infow("participant joined", "remote", conn->Remote(), "autoSubscribe",
               params.autoSubscribe, "singlePeerConnection", params.joinRequest, "sdk", params.sdk,
               "version", params.version, "protocol", params.protocol);
  // Set-up first: every request of the connection is handled after it.
  auto self = shared_from_this();
  Post(p, [self, p, params] {
    // Replaced before this ran: its teardown has been and gone.
    {
      std::lock_guard lock(self->mu);
      if (p->gone) return;
    }
    self->SetUpPeerConnections(p, params);
  });
  StartReading(conn, p);
}

// Puts a new connection under an existing member. Its sid, tracks and peer connections stay as
// they are, and only the signal path changes.
void Server::Core::HandleResume(const std::shared_ptr<WsConn>& conn, const std::shared_ptr<Member>& p) {
  std::shared_ptr<WsConn> old;
  {
    std::lock_guard lock(mu);
    if (p->gone || stopped) {
      // Sent on the new connection directly, since `p->conn` is left untouched for a member that
      // can't be resumed.
      conn->Send(MessageOf(LeaveResponse(pb::LeaveRequest::RECONNECT, pb::STATE_MISMATCH)));
      conn->CloseAfterFlush();
      return;
    }
    // The swap must come before the old connection is dropped. When its close is reported,
    // OnSignalClosed finds a different `p->conn` and returns, so no departure timer starts for a
    // member that has just resumed.
    old = std::move(p->conn);
    p->conn = conn;
    if (p->departure) p->departure->Stop();
    p->departure.reset();
    pb::SignalResponse res;
    *res.mutable_reconnect()->mutable_server_info() = MakeServerInfo();
    SendLocked(p, std::move(res));
  }
  if (old) old->Drop();
  p->log.Infow("participant resumed", "remote", conn->Remote());
  StartReading(conn, p, /*resumed=*/true);
  auto self = shared_from_this();
  Post(p, [self, p] {
    if (!p->sub) return;
    // An offer is still unanswered, so the same description goes out again under the same
    // `offerID`, and an answer to either copy carries the id the member expects. No second
    // negotiation is started on top of it.
    if (p->negotiating) {
      // The offer may have been lost with the old connection.
      if (auto local = p->sub->LocalDescription()) {
        pb::SignalResponse res;
        auto* o = res.mutable_offer();
        o->set_type("offer");
        o->set_sdp(local->SDP);
        o->set_id(p->offerID);
        self->Send(p, std::move(res));
      }
      return;
    }
    // Media can outlive the signal connection. If ICE is still connected or completed nothing is
    // done; in any other state, such as disconnected or failed, a new offer with an ICE restart is
    // made.
    auto state = p->sub->GetICEConnectionState();
    if (state != webrtc::ICEConnectionState::kConnected &&
        state != webrtc::ICEConnectionState::kCompleted) {
      self->Negotiate(p, /*iceRestart=*/true);
    }
  });
}

// Starts the wait for a resume, but only if the closed connection is still the member's current
// one. The member stays in its room meanwhile, and others are not told.
void Server::Core::OnSignalClosed(const std::shared_ptr<Member>& p, const std::shared_ptr<WsConn>& conn,
                                  const core::Error& why) {
  std::lock_guard lock(mu);
  if (p->gone || !conn || p->conn != conn) return;
  p->conn.reset();
  if (stopped) return;
  p->log.Infow("signal connection closed, waiting for a resume", "reason", why.Text(), "timeout",
               opts.DepartureTimeout);
  std::weak_ptr<Core> weak = weak_from_this();
  std::weak_ptr<Member> wp = p;
  p->departure = core::AfterFunc(opts.DepartureTimeout, [weak, wp] {
    auto self = weak.lock();
    auto p = wp.lock();
    if (!self || !p) return;
    {
      std::lock_guard lock(self->mu);
      // Stopping a timer may come too late if it has already fired and is waiting for `mu`. A
      // resume that got the lock first has set `p->conn`, and this check then leaves the member
      // alone.
      if (p->gone || p->conn) return;
    }
    p->log.Infow("participant did not resume in time");
    self->RemoveParticipant(p, pb::CONNECTION_TIMEOUT, /*sendLeave=*/false);
  });
}

// Removal has two halves: DetachLocked changes the shared state under `mu`, FinishRemoval closes
// things after it is released. A second call for the same member gets nullopt and does nothing.
void Server::Core::RemoveParticipant(const std::shared_ptr<Member>& p, pb::DisconnectReason reason,
                                     bool sendLeave) {
  std::optional<Removal> r;
  {
    std::lock_guard lock(mu);
    r = DetachLocked(p, reason, sendLeave);
  }
  if (r) FinishRemoval(std::move(*r));
}

// The caller must hold `mu`. Whatever has to be closed later is moved into the returned Removal,
// which must then be passed to FinishRemoval, or the connection and outbox are never closed in
// order.
std::optional<Server::Core::Removal> Server::Core::DetachLocked(const std::shared_ptr<Member>& p,
                                                               pb::DisconnectReason reason, bool sendLeave) {
  if (p->gone) return std::nullopt;
  Removal r{.p = p, .reason = reason};
  p->gone = true;
  if (p->departure) p->departure->Stop();
  p->departure.reset();
  // Set before the bump and the broadcast, so that the info the others receive already says
  // disconnected and why.
  p->info.set_state(pb::ParticipantInfo::DISCONNECTED);
  p->info.set_disconnect_reason(reason);
  BumpLocked(p);
  BroadcastInfoLocked(p, /*includeSelf=*/false);
  // Has to precede the next line, which takes the connection away from the member.
  if (sendLeave) SendLocked(p, LeaveResponse(pb::LeaveRequest::DISCONNECT, reason));
  r.conn = std::move(p->conn);
  if (auto room = RoomLocked(p->roomName)) {
    std::erase(room->participants, p);
    for (auto& q : room->participants) {
      // `p` is already erased, so `others` holds just the members that stay and may need to
      // renegotiate.
      r.others.push_back(q);
      // What `p` subscribed to is forwarded no more.
      for (auto& [_, t] : q->tracks) {
        // Lock order is `mu` first, then the track's own mutex. Code that takes `mu` while holding
        // a track's mutex could deadlock with this.
        std::lock_guard tl(t->mu);
        std::erase_if(t->outputs, [&](const Output& o) { return o.subscriberSID == p->sid; });
      }
    }
    if (room->participants.empty()) {
      log.Infow("room closed", "room", room->name, "roomID", room->sid);
      rooms.erase(room->name);
      if (rooms.empty()) TrimWhenIdleLocked();
    }
  }
  // Keeps the published tracks referenced until each remaining member has removed its subscription
  // to them.
  for (auto& [_, t] : p->tracks) r.tracks.push_back(t);
  p->subReliable.reset();
  p->subLossy.reset();
  r.outbox = std::move(p->outbox);
  p->unmatched.clear();
  return r;
}

// Runs without `mu`. The peer connection work is posted to the member it belongs to, so it takes
// its turn among that member's other tasks.
void Server::Core::FinishRemoval(Removal r) {
  const auto& p = r.p;
  // The senders it held back go on.
  if (r.outbox) r.outbox->Close();
  // Closes after a flush rather than dropping, so that a leave message queued by DetachLocked can
  // still reach the client.
  if (r.conn) r.conn->CloseAfterFlush();
  p->log.Infow("participant left", "reason", pb::DisconnectReason_Name(r.reason));
  Post(p, [p] {
    if (p->pub) p->pub->Close();
    if (p->sub) p->sub->Close();
    p->subSenders.clear();
    p->pub.reset();
    p->sub.reset();
  });
  auto self = shared_from_this();
  for (auto& q : r.others) {
    Post(q, [self, q, gone = r.tracks] {
      bool changed = false;
      // `|=` does not short-circuit, so every track is removed even after the first hit. Three
      // lost tracks lead to one negotiation, not three.
      for (auto& t : gone) changed |= self->RemoveSubscription(q, t->sid);
      if (changed) self->Negotiate(q, false);
    });
  }
}

// Parses on the connection's callback and handles on the member's queue. The request is recorded
// before it is posted, so the record also has requests that HandleRequest later skips because the
// member is gone.
void Server::Core::OnSignalMessage(const std::shared_ptr<Member>& p, const std::string& data, bool text) {
  auto req = std::make_shared<pb::SignalRequest>();
  bool ok;
  if (text) {
    google::protobuf::util::JsonParseOptions jo;
    // A JSON message with an unknown field is rejected as a whole, while the binary parser accepts
    // unknown fields.
    jo.ignore_unknown_fields = false;
    ok = google::protobuf::util::JsonStringToMessage(data, req.get(), jo).ok();
  } else {
    ok = req->ParseFromString(data);
  }
  if (!ok) {
    p->Warn("dropping malformed signal message", core::Error(), "bytes", data.size(), "text", text);
    return;
  }
  requests.Record(p->roomName, p->identity, p->sid, *req);
  auto self = shared_from_this();
  Post(p, [self, p, req] { self->HandleRequest(p, *req); });
}

void Server::Core::HandleRequest(const std::shared_ptr<Member>& p, const pb::SignalRequest& req) {
  {
    // Held for the check alone, as RemoveParticipant in the leave case below takes `mu` itself.
    std::lock_guard lock(mu);
    if (p->gone) return;
  }
  switch (req.message_case()) {
    case pb::SignalRequest::kOffer:
      HandlePublisherOffer(p, req.offer());
      break;
    case pb::SignalRequest::kAnswer:
      HandleSubscriberAnswer(p, req.answer());
      break;
    case pb::SignalRequest::kTrickle:
      HandleTrickle(p, req.trickle());
      break;
    case pb::SignalRequest::kAddTrack:
      HandleAddTrack(p, req.add_track());
      break;
    case pb::SignalRequest::kMute:
      HandleMute(p, req.mute());
      break;
    case pb::SignalRequest::kSubscription:
      HandleSubscription(p, req.subscription());
      break;
    case pb::SignalRequest::kUpdateMetadata:
      HandleUpdateMetadata(p, req.update_metadata());
      break;
    case pb::SignalRequest::kLeave: {
      auto reason = req.leave().reason();
      p->log.Infow("participant asked to leave", "reason", pb::DisconnectReason_Name(reason));
      // Comes before the removal, which marks the member gone and takes it out of its room.
      ForwardDataBeforeLeave(p);
      // An unset reason reads as UNKNOWN_REASON, the enum's zero value, and is reported to the
      // others as CLIENT_INITIATED. A reason the client did give is passed on unchanged.
      RemoveParticipant(p, reason == pb::UNKNOWN_REASON ? pb::CLIENT_INITIATED : reason,
                        /*sendLeave=*/false);
      break;
    }
    case pb::SignalRequest::kTrackSetting:
      p->log.Debugw("track settings received", "tracks", req.track_setting().track_sids_size());
      break;
    case pb::SignalRequest::kSubscriptionPermission:
      p->log.Debugw("subscription permission received");
      break;
    case pb::SignalRequest::kSyncState:
      p->log.Debugw("sync state received");
      break;
    case pb::SignalRequest::kSimulate:
      p->log.Infow("simulate scenario ignored");
      break;
    // Also reached by request kinds that have no case above; they are logged and otherwise
    // ignored.
    default:
      p->log.Debugw("signal request without a message");
      break;
  }
}

}  // namespace ruzodoz::devserver
