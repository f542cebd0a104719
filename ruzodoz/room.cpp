/*
 * Builds a room, keeps the model of who is in it, and takes it down. NewRoom wires the engine,
 * local participant and stream receiver to the room through weak references, so the room owns them
 * without a cycle. The model lives in maps under lock_: participants are keyed by identity, and a
 * SID is first translated through sidToIdentity_. Methods change the maps under the lock, then
 * release it before work that may call back into the room. Updates held for a participant SID wait
 * in sidDefers_ until they are run or pruned. Disconnect and the destructor both go through
 * closeDown, and sendSyncState reports the model to the server.
 */
#include "ruzodoz/room.h"

#include <thread>

#include "ruzodoz/localtrack.h"
#include "ruzodoz/regionurlprovider.h"
#include "ruzodoz/stream_receiver.h"
#include "ruzodoz/transport.h"
#include "signalling/errors.h"
#include "signalling/signalhandler.h"
#include "signalling/webrtc_mapping.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {

// ---- construction ----

Room::Room(const RoomCallback* callback) {
  auto cb = NewRoomCallback();
  cb.Merge(callback);
  // The merged set is frozen behind a pointer to const because the local and remote participants
  // hold the same object and read it from several tasks.
  callback_ = std::make_shared<const RoomCallback>(std::move(cb));
  regionURLProvider_ = newRegionURLProvider();
}

// Construction takes two steps because the engine, the local participant and the stream receiver
// need a weak pointer to the room, which exists only once a shared_ptr owns it.
std::shared_ptr<Room> NewRoom(const RoomCallback* callback, RTCEngineOptions engineOptions) {
  std::shared_ptr<Room> room(new Room(callback));
  std::weak_ptr<Room> weak = room;
  // The temporary shared_ptr shares ownership with `room`, so the engine's weak handler expires
  // together with the room. The cast is spelled out because engineHandler is a private base,
  // reachable here through friendship.
  room->engine_ = NewRTCEngine(
      false, std::weak_ptr<engineHandler>(std::shared_ptr<engineHandler>(room, static_cast<engineHandler*>(room.get()))),
      [weak]() -> std::string {
        auto r = weak.lock();
        // The engine exists before the local participant does, so a call in between yields an
        // empty SID instead of dereferencing null.
        return r && r->localParticipant_ ? r->localParticipant_->SID() : std::string();
      },
      std::move(engineOptions));
  room->localParticipant_ = newLocalParticipant(room->engine_, room->callback_, std::nullopt, room->log(), room->gate_);
  // The receiver asks for the logger each time instead of holding one, which is why SetLogger has
  // no need to tell it about a change.
  room->streams_ = std::make_shared<streamReceiver>([weak] {
    auto r = weak.lock();
    return r ? r->log() : core::Logger();
  });
  return room;
}

Room::~Room() {
  // The last holder let go without disconnecting: the connection must not outlive the room, and
  // nothing may go on waiting for it. This may run on any task, inside a delivery too, so it
  // does not wait for deliveries.
  if (engine_ && localParticipant_ && streams_) closeDown();
}

core::Logger Room::log() const {
  std::lock_guard lock(logMu_);
  return log_;
}

void Room::SetLogger(core::Logger logger) {
  {
    std::lock_guard lock(logMu_);
    log_ = logger;
  }
  // logMu_ is released before lock_ is taken below. addRemoteParticipant calls log() while holding
  // lock_, so nesting the two the other way round here could deadlock.
  engine_->SetLogger(logger);
  localParticipant_->SetLogger(logger);
  std::shared_lock lock(lock_);
  for (const auto& [identity, rp] : remoteParticipants_) rp->SetLogger(logger.WithValues("participant", identity));
}

void Room::Simulate(SimulateScenario scenario) { engine_->Simulate(scenario); }

// ---- leaving and teardown ----

void Room::Disconnect() { DisconnectWithReason(pb::CLIENT_INITIATED); }

// A repeated call skips the drain and the leave but still runs cleanup. The reason goes to the
// engine; this method does not store it for DisconnectReason().
void Room::DisconnectWithReason(pb::DisconnectReason reason) {
  // One leave per room, and none once the engine has reported the room gone. The reliable data
  // already sent reaches the server first: the leave ends the connection it travels on.
  if (!tornDown_.exchange(true)) {
    engine_->drainReliableData();
    (void)engine_->SendLeaveWithReason(reason);
  }
  cleanup();
}

void Room::cleanup() {
  const bool first = !cleanedUp_.exchange(true);
  // closeDown has to precede the wait: a running callback may be blocked in publishing, an RPC
  // call, a stream read or SID(), and closeDown is what releases it.
  closeDown();
  // Deliveries still running on other tasks finish before the room counts as torn down. A later
  // teardown from inside a delivery does not wait: the first one may be waiting for that very
  // delivery, and it waits for the rest.
  if (first || !gate_->Inside()) gate_->Wait();
}

void Room::closeDown() {
  // Set before setConnectionState takes lock_. A competing "connected" either was written earlier
  // and is overwritten below, or gets the lock later, sees the flag and is ignored.
  tornDown_ = true;
  gate_->Close();
  localParticipant_->cancelWaits();
  setConnectionState(ConnectionStateDisconnected);
  engine_->Close();
  localParticipant_->closeTracks();
  // Releases callers blocked in SID(), who then get the empty text. If the SID is already known
  // this does nothing, so SID() keeps answering with it after a disconnect.
  setSid("", true);
  // Handlers still reading an open stream return: the stream ends with an error, since what
  // they read so far is not the whole of it.
  streams_->closeAll(ErrStreamRoomClosed);
  rpcHandlers_.Clear();
  // Calls in flight end now: nothing would deliver their replies.
  localParticipant_->cleanup();
}

// ---- getters ----

std::string Room::Name() const {
  std::shared_lock lock(lock_);
  return name_;
}

std::string Room::Metadata() const {
  std::shared_lock lock(lock_);
  return metadata_;
}

bool Room::IsRecording() const {
  std::shared_lock lock(lock_);
  return activeRecording_;
}

std::string Room::ConnectionState() const {
  std::shared_lock lock(lock_);
  return connectionState_;
}

std::string Room::SID() const {
  // The wait comes before the lock: setSid needs lock_ exclusively to store the SID, so waiting
  // with it held would never end.
  sidReady_.Wait();
  std::shared_lock lock(lock_);
  return sid_;
}

std::optional<pb::ServerInfo> Room::ServerInfo() const {
  std::shared_lock lock(lock_);
  return serverInfo_;
}

std::string Room::SifTrailer() const {
  std::shared_lock lock(lock_);
  return sifTrailer_;
}

std::vector<std::shared_ptr<Participant>> Room::ActiveSpeakers() const {
  std::shared_lock lock(lock_);
  return activeSpeakers_;
}

std::vector<std::shared_ptr<RemoteParticipant>> Room::GetRemoteParticipants() const {
  std::shared_lock lock(lock_);
  std::vector<std::shared_ptr<RemoteParticipant>> out;
  for (const auto& [id, rp] : remoteParticipants_) out.push_back(rp);
  return out;
}

std::shared_ptr<RemoteParticipant> Room::GetParticipantByIdentity(const std::string& identity) const {
  std::shared_lock lock(lock_);
  auto it = remoteParticipants_.find(identity);
  return it == remoteParticipants_.end() ? nullptr : it->second;
}

std::shared_ptr<RemoteParticipant> Room::GetParticipantBySID(const std::string& sid) const {
  std::shared_lock lock(lock_);
  auto id = sidToIdentity_.find(sid);
  if (id == sidToIdentity_.end()) return nullptr;
  auto it = remoteParticipants_.find(id->second);
  // Both lookups happen under one lock. A SID whose identity is no longer registered gives null,
  // like an unknown SID.
  return it == remoteParticipants_.end() ? nullptr : it->second;
}

pb::DisconnectReason Room::DisconnectReason() const {
  std::shared_lock lock(lock_);
  return disconnectReason_;
}

// ---- the model ----

void Room::setConnectionState(const std::string& state) {
  std::unique_lock lock(lock_);
  // A join, resume or restart that completes after the teardown began does not bring it back.
  if (tornDown_ && state != ConnectionStateDisconnected) return;
  connectionState_ = state;
}

void Room::setSid(const std::string& sid, bool allowEmpty) {
  {
    std::unique_lock lock(lock_);
    // The first accepted value stays: once the fuse is broken later calls are ignored, and an
    // empty SID counts only when the caller allows it.
    if ((sid.empty() && !allowEmpty) || sidReady_.IsBroken()) return;
    sid_ = sid;
  }
  // Broken only after sid_ is stored, so a woken SID() call reads the new value.
  sidReady_.Break();
}

std::shared_ptr<RemoteParticipant> Room::addRemoteParticipant(const pb::ParticipantInfo& info, bool updateExisting,
                                                              bool* created) {
  std::shared_ptr<RemoteParticipant> rp;
  bool isNew = false;
  {
    // Lookup and insertion share one exclusive lock, so two tasks reporting the same new identity
    // end up with one participant.
    std::unique_lock lock(lock_);
    auto it = remoteParticipants_.find(info.identity());
    if (it != remoteParticipants_.end()) {
      rp = it->second;
      // A known identity may arrive with a new SID; this makes it findable by that SID too.
      if (updateExisting) sidToIdentity_[info.sid()] = info.identity();
    } else {
      std::weak_ptr<Room> weak = weak_from_this();
      rp = newRemoteParticipant(
          callback_, engine_,
          [weak](uint32_t ssrc) {
            // The room owns the participant, which owns this function, so a strong reference here
            // would keep the room alive forever.
            if (auto r = weak.lock()) r->writePLI(ssrc);
          },
          log().WithValues("participant", info.identity()), gate_);
      remoteParticipants_[info.identity()] = rp;
      sidToIdentity_[info.sid()] = info.identity();
      isNew = true;
    }
  }
  if (created) *created = isNew;
  // Runs after lock_ is released, because the update raises callbacks that may call the room's
  // getters. A known participant is left untouched when updateExisting is false.
  if (isNew || updateExisting) rp->updateInfo(info);
  return rp;
}

void Room::writePLI(uint32_t ssrc) {
  // With one peer connection, remote media arrives on the publisher's.
  auto t = useSinglePeerConnection_ ? engine_->Publisher() : engine_->Subscriber();
  if (!t) return;
  (void)t->PeerConnection()->WriteRTCP({webrtc::rtcp::PictureLossIndication{ssrc, ssrc}});
}

void Room::deferParticipantUpdate(const std::string& participantSID, const std::string& trackSID,
                                  std::function<void(const std::shared_ptr<RemoteParticipant>&)> update) {
  std::unique_lock lock(lock_);
  // One update is kept per track: a second one for the same participant and track replaces the
  // first.
  sidDefers_[participantSID][trackSID] = std::move(update);
}

void Room::runParticipantDefers(const std::string& participantSID, const std::shared_ptr<RemoteParticipant>& rp) {
  std::map<std::string, std::function<void(const std::shared_ptr<RemoteParticipant>&)>> updates;
  {
    std::unique_lock lock(lock_);
    auto it = sidDefers_.find(participantSID);
    if (it == sidDefers_.end()) return;
    // The updates are moved out and their entry erased under the lock, then run without it. Each
    // therefore runs at most once and may itself use the room.
    updates = std::move(it->second);
    sidDefers_.erase(it);
  }
  if (updates.empty()) return;
  serverLog().Infow("running deferred updates for participant", "participant", core::Wire(rp->Identity()),
                    "participantID", core::Wire(participantSID), "numUpdates", updates.size());
  for (const auto& [trackSID, update] : updates) update(rp);
}

// Keeps the deferred updates whose track `info` still lists and drops the others. With updates
// held for tracks A and B and only B listed, A is dropped and B goes on waiting.
void Room::clearParticipantDefers(const std::string& participantSID, const pb::ParticipantInfo& info) {
  std::vector<std::string> dropped;
  {
    std::unique_lock lock(lock_);
    auto it = sidDefers_.find(participantSID);
    if (it == sidDefers_.end()) return;
    for (auto d = it->second.begin(); d != it->second.end();) {
      bool listed = std::any_of(info.tracks().begin(), info.tracks().end(),
                                [&](const auto& t) { return t.sid() == d->first; });
      if (listed) {
        ++d;
        continue;
      }
      dropped.push_back(d->first);
      d = it->second.erase(d);
    }
    if (it->second.empty()) sidDefers_.erase(it);
  }
  for (const auto& trackID : dropped) {
    serverLog().Infow("deleting deferred update for participant", "participant", core::Wire(info.identity()),
                      "participantID", core::Wire(participantSID), "trackID", core::Wire(trackID));
  }
}

void Room::sendSyncState() {
  auto transport = useSinglePeerConnection_ ? engine_->Publisher() : engine_->Subscriber();
  if (!transport) return;
  auto pc = transport->PeerConnection();
  auto remote = pc->RemoteDescription();
  auto local = pc->LocalDescription();
  // Nothing is sent until both descriptions are set, that is, before a negotiation has completed.
  if (!remote || !local) return;
  pb::SyncState state;
  if (auto offer = signalling::ToProtoSessionDescription(signalling::FromWebRTC(*remote), 0, {})) {
    *state.mutable_offer() = *offer;
  }
  if (auto answer = signalling::ToProtoSessionDescription(signalling::FromWebRTC(*local), 0, {})) {
    *state.mutable_answer() = *answer;
  }

  bool autoSubscribe = true;
  {
    std::shared_lock lock(lock_);
    if (connectParams_) autoSubscribe = connectParams_->AutoSubscribe;
  }
  auto* sub = state.mutable_subscription();
  // The track list holds the exceptions to the auto-subscribe default. With it on, track A
  // subscribed and B not, the message says subscribe=false with B; with it off, subscribe=true
  // with A.
  sub->set_subscribe(!autoSubscribe);
  for (const auto& rp : GetRemoteParticipants()) {
    for (const auto& p : rp->TrackPublications()) {
      if (p->IsSubscribed() != autoSubscribe) sub->add_track_sids(p->SID());
      auto remotePub = std::dynamic_pointer_cast<RemoteTrackPublication>(p);
      if (remotePub && !remotePub->IsEnabled()) state.add_track_sids_disabled(p->SID());
    }
  }

  for (const auto& p : localParticipant_->TrackPublications()) {
    auto pub = std::dynamic_pointer_cast<LocalTrackPublication>(p);
    if (!pub) continue;
    // A simulcast publication is known to the server by its widest layer's ID.
    std::string cid;
    if (auto t = pub->Track()) {
      cid = t->ID();
    } else if (auto layers = pub->TrackLocalForSimulcast(); !layers.empty()) {
      // A layer without a description counts as width 0. Of widths 320, 640 and 1280 the last is
      // chosen.
      auto widest = std::max_element(layers.begin(), layers.end(), [](const auto& a, const auto& b) {
        return a->VideoLayer().value_or(pb::VideoLayer()).width() < b->VideoLayer().value_or(pb::VideoLayer()).width();
      });
      cid = (*widest)->ID();
    } else {
      // With neither a track nor layers there is no ID to report, so the publication is left out.
      continue;
    }
    auto* tp = state.add_publish_tracks();
    tp->set_cid(cid);
    if (auto info = pub->TrackInfo()) *tp->mutable_track() = *info;
  }

  auto addChannel = [&](const std::shared_ptr<webrtc::DataChannel>& dc, pb::SignalTarget target) {
    // Tests whether an ID is present, not its value: a channel with ID 0 is reported, one with no
    // ID yet is skipped.
    if (!dc || !dc->ID()) return;
    auto* info = state.add_data_channels();
    info->set_label(dc->Label());
    info->set_id(*dc->ID());
    info->set_target(target);
  };
  addChannel(engine_->GetDataChannel(pb::DataPacket::RELIABLE), pb::PUBLISHER);
  addChannel(engine_->GetDataChannel(pb::DataPacket::LOSSY), pb::PUBLISHER);
  addChannel(engine_->GetDataChannelSub(pb::DataPacket::RELIABLE), pb::SUBSCRIBER);
  addChannel(engine_->GetDataChannelSub(pb::DataPacket::LOSSY), pb::SUBSCRIBER);
  (void)engine_->SendSyncState(std::move(state));
}

}  // namespace ruzodoz
