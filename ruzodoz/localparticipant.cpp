/*
 * Publishes local tracks and data through the engine and tracks each publication until it is
 * withdrawn or unpublished. A publish runs in stages: a sender is added and a request built, the
 * request is sent, and the caller waits while a listener keeps the publication once the server
 * answers. The waiter and the listener may run on different threads, so a shared confirmation
 * state settles which of them wins. Work that arrives for a kept publication before its
 * announcement is held in unannounced_ and run afterwards. Where locks nest, the order is the
 * confirmation's mutex, republishMu_, then unannouncedMu_.
 */
#include "ruzodoz/localparticipant.h"

#include <algorithm>

#include "ruzodoz/engine.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/transport.h"
#include "signalling/errors.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {

const core::Error ErrTrackPublishTimeout = core::Error::New("timed out publishing track");
const core::Error ErrCannotFindTrack = core::Error::New("could not find the track");
const core::Error ErrMissingPrimaryCodec =
    core::Error::New("primary track must be TrackLocalWithCodec when backup codec is present");
const core::Error ErrNoTrackInResponse = core::Error::New("track published response without track");
// publish treats this error apart from the others: the sender stays on the connection when it is
// returned.
const core::Error LocalParticipant::ErrSignalLost = core::Error::New("signal connection lost");

LocalParticipant::LocalParticipant(std::shared_ptr<RTCEngine> engine,
                                   std::shared_ptr<const RoomCallback> roomCallback,
                                   std::optional<pb::ServerInfo> serverInfo, core::Logger log,
                                   std::shared_ptr<CallbackGate> gate)
    : baseParticipant(std::move(roomCallback), std::move(gate), log.WithValues("isLocal", true)),
      engine_(std::move(engine)),
      serverInfo_(std::move(serverInfo)) {}

std::shared_ptr<LocalParticipant> newLocalParticipant(std::shared_ptr<RTCEngine> engine,
                                                      std::shared_ptr<const RoomCallback> roomCallback,
                                                      std::optional<pb::ServerInfo> serverInfo,
                                                      core::Logger log, std::shared_ptr<CallbackGate> gate) {
  return std::shared_ptr<LocalParticipant>(new LocalParticipant(
      std::move(engine), std::move(roomCallback), std::move(serverInfo), std::move(log), std::move(gate)));
}

core::ThrottledLogger LocalParticipant::serverLog() const { return ServerLogOf(engine_, log()); }

void LocalParticipant::SetLogger(core::Logger log) {
  auto derived = log.WithValues("isLocal", true);
  baseParticipant::SetLogger(derived);
  // Publications took their logger when newPublication made them, so those already held need the
  // new one passed on.
  for (const auto& pub : tracks_.Values()) {
    if (auto lp = std::dynamic_pointer_cast<LocalTrackPublication>(pub)) lp->SetLogger(derived);
  }
}

// Returns a copy taken under the lock, so the caller can read it while setServerInfo replaces the
// original.
std::optional<pb::ServerInfo> LocalParticipant::serverInfo() const {
  std::lock_guard lock(serverInfoMu_);
  return serverInfo_;
}

void LocalParticipant::setServerInfo(const pb::ServerInfo& info) {
  std::lock_guard lock(serverInfoMu_);
  serverInfo_ = info;
}

core::Error LocalParticipant::PublishData(std::string payload, std::vector<DataPublishOption> options) {
  return PublishDataPacket(UserData(std::move(payload)), std::move(options));
}

// Later options win over earlier ones where they set the same field. With no reliability option
// the packet goes out on the lossy channel.
core::Error LocalParticipant::PublishDataPacket(const DataPacket& packet, std::vector<DataPublishOption> options) {
  dataPublishOptions o;
  for (const auto& f : options) f(o);
  pb::DataPacket msg = packet.ToProto();
  // An empty topic option leaves the packet's own topic alone, and packets other than user packets
  // ignore the option.
  if (!o.Topic.empty() && msg.has_user()) msg.mutable_user()->set_topic(o.Topic);
  // Destinations come from the options alone; any that ToProto filled in are dropped. Options
  // naming a and b give the list {a, b}, and no such option gives an empty list.
  msg.clear_destination_identities();
  for (const auto& d : o.DestinationIdentities) msg.add_destination_identities(d);
  // A user packet carries the list a second time in its own field. Assigning replaces it, so the
  // two lists cannot disagree.
  if (msg.has_user()) *msg.mutable_user()->mutable_destination_identities() = msg.destination_identities();
  // The kind only picks the channel; the packet's own field stays unset.
  return engine_->publishDataPacket(std::move(msg), o.Reliable.value_or(false) ? pb::DataPacket::RELIABLE
                                                                               : pb::DataPacket::LOSSY);
}

// Being a destructor, this covers each return of publish, so the listener for the cid, and the
// publication it captures, are not left registered with the engine.
LocalParticipant::ListenerGuard::~ListenerGuard() { engine->UnregisterTrackPublishedListener(cid); }

// Moves one codec to the front of the transceiver's preferences. The transceiver is found through
// its sender, so the track must already have been added to the connection.
void LocalParticipant::preferCodec(const std::shared_ptr<webrtc::PeerConnection>& pc,
                                   const std::shared_ptr<webrtc::RTPSender>& sender,
                                   const std::string& mimeType) {
  for (const auto& tr : pc->GetTransceivers()) {
    if (tr->Sender() != sender) continue;
    auto codecs = sender->GetParameters().Codecs;
    auto it = std::find_if(codecs.begin(), codecs.end(),
                           [&](const auto& c) { return EqualFold(c.Capability.MimeType, mimeType); });
    // The match trades places with the first codec: VP8, H264, AV1 with AV1 preferred becomes AV1,
    // H264, VP8. Without a match the order is handed back unchanged.
    if (it != codecs.end()) std::iter_swap(codecs.begin(), it);
    (void)tr->SetCodecPreferences(std::move(codecs));
  }
}

std::shared_ptr<PCTransport> LocalParticipant::getPublishTransport() const { return engine_->Publisher(); }

// Null both for an unknown sid and for a publication that is not a LocalTrackPublication.
std::shared_ptr<LocalTrackPublication> LocalParticipant::getLocalPublication(const std::string& sid) const {
  return std::dynamic_pointer_cast<LocalTrackPublication>(getPublication(sid));
}

// Null while the engine has no publisher transport, so callers must check before use.
std::shared_ptr<webrtc::PeerConnection> LocalParticipant::GetPublisherPeerConnection() const {
  auto t = engine_->Publisher();
  return t ? t->PeerConnection() : nullptr;
}

std::shared_ptr<webrtc::PeerConnection> LocalParticipant::GetSubscriberPeerConnection() const {
  auto t = engine_->Subscriber();
  return t ? t->PeerConnection() : nullptr;
}

std::shared_ptr<LocalTrackPublication> LocalParticipant::newPublication(TrackKind kind,
                                                                        std::shared_ptr<ruzodoz::Track> track,
                                                                        const TrackPublicationOptions& opts) {
  auto pub = NewLocalTrackPublication(std::move(kind), std::move(track), opts, engine_, log());
  // The participant keeps its publications, so a strong pointer in this callback would form a
  // cycle and neither would be freed. Once the participant is gone the callback does nothing.
  std::weak_ptr<LocalParticipant> weak = self();
  pub->setOnMuteChanged([weak](std::shared_ptr<LocalTrackPublication> p, bool muted) {
    if (auto lp = weak.lock()) lp->onTrackMuted(p, muted);
  });
  return pub;
}

// Adds the sender and builds the request, but sends nothing and does not store the publication.
// The parameter and transport checks come before AddTrack, so a refusal there leaves no sender
// behind.
core::Result<LocalParticipant::Prepared> LocalParticipant::prepareTrackPublication(
    std::shared_ptr<webrtc::TrackLocal> track, TrackPublicationOptions* opts,
    const std::vector<LocalTrackPublishOption>& pubOpts) {
  if (!track) return core::Fail(signalling::ErrInvalidParameter);
  LocalTrackPublishOptions options;
  for (const auto& o : pubOpts) o(options);
  auto withCodec = std::dynamic_pointer_cast<TrackLocalWithCodec>(track);
  // The request names the primary's codec beside the backup's, so a primary that cannot tell its
  // codec is refused.
  if (options.backupCodecTrack && !withCodec) return core::Fail(ErrMissingPrimaryCodec);
  TrackPublicationOptions own;
  // A null opts is replaced by local defaults, so the code below can use the pointer without
  // checking.
  if (!opts) opts = &own;

  const TrackKind kind = KindFromRTPType(track->Kind());
  // The source is filled in through the pointer, so a caller who passed options sees the change:
  // UNKNOWN becomes MICROPHONE for audio and CAMERA for video. A source already set is kept.
  if (opts->Source == pb::UNKNOWN) {
    if (kind == TrackKindAudio) opts->Source = pb::MICROPHONE;
    if (kind == TrackKindVideo) opts->Source = pb::CAMERA;
  }
  auto transport = getPublishTransport();
  if (!transport) return core::Fail(ErrNoPeerConnection);

  auto pub = newPublication(kind, track, *opts);
  auto pc = transport->PeerConnection();
  auto sender = pc->AddTrack(track);
  if (!sender) return core::Fail(sender.error());
  pub->setTransport(transport);

  // A LocalTrack reads its own RTCP; any other track's must be drained for it.
  if (!std::dynamic_pointer_cast<LocalTrack>(track)) pub->readRTCP(*sender);
  // Stays empty for a track without a known codec, which leaves the connection's codec order as it
  // is.
  const std::string primaryMime = withCodec ? withCodec->Codec().MimeType : "";
  if (!primaryMime.empty()) preferCodec(pc, *sender, primaryMime);

  pb::AddTrackRequest req;
  // The track's ID serves as the cid, the key under which publish registers its listener and by
  // which the answer is matched to this request.
  req.set_cid(track->ID());
  req.set_name(opts->Name);
  req.set_type(kind.ProtoType());
  req.set_width(static_cast<uint32_t>(opts->VideoWidth));
  req.set_height(static_cast<uint32_t>(opts->VideoHeight));
  req.set_disable_dtx(opts->DisableDTX);
  req.set_source(opts->Source);
  // Video gets a single HIGH layer at the full size: 1280x720 options give one layer of 1280x720.
  if (kind == TrackKindVideo) {
    auto* layer = req.add_layers();
    layer->set_quality(pb::HIGH);
    layer->set_width(static_cast<uint32_t>(opts->VideoWidth));
    layer->set_height(static_cast<uint32_t>(opts->VideoHeight));
  }
  req.set_stereo(opts->Stereo);
  req.set_encryption(opts->Encryption);
  req.set_stream(opts->Stream);
  req.set_backup_codec_policy(opts->BackupCodecPolicy);
  for (auto f : packetTrailerFeaturesFromOpts(*opts)) req.add_packet_trailer_features(f);

  if (options.backupCodecTrack) {
    // Encryption costs the publication its backup codec, not the publish itself: the primary track
    // goes on alone.
    if (req.encryption() != pb::Encryption::NONE) {
      log().Warnw("backup codec publication with encryption is not supported, ignoring backup codec", {});
    } else {
      // The primary is listed first with the same cid as the request; the backup follows under its
      // own track's ID.
      auto* primary = req.add_simulcast_codecs();
      primary->set_codec(primaryMime);
      primary->set_cid(track->ID());
      auto* backup = req.add_simulcast_codecs();
      backup->set_codec(options.backupCodecTrack->Codec().MimeType);
      backup->set_cid(options.backupCodecTrack->ID());
      pub->setBackupCodecTrack(options.backupCodecTrack);
    }
  }
  // The last member is null when the track is not a LocalTrack.
  return Prepared{std::move(pub), std::move(req), std::dynamic_pointer_cast<LocalTrack>(track)};
}

core::Result<std::shared_ptr<LocalTrackPublication>> LocalParticipant::PublishTrack(
    std::shared_ptr<webrtc::TrackLocal> track, TrackPublicationOptions* opts,
    std::vector<LocalTrackPublishOption> pubOpts) {
  // Checked ahead of the preparation, so a missing transport is reported even when the track is
  // null as well.
  if (!getPublishTransport()) return core::Fail(ErrNoPeerConnection);
  auto prepared = prepareTrackPublication(std::move(track), opts, pubOpts);
  if (!prepared) return core::Fail(prepared.error());
  // The background context does not end, so this wait is bounded by the timeout and the
  // participant's lifetime, not by a session.
  return publish(std::move(*prepared), /*simulcast=*/false, core::Background());
}

// Sends the request and blocks until the server confirms, the timeout passes, or the lifetime or
// session ends. On success the publication has already been stored by the listener and announced
// when this returns.
core::Result<std::shared_ptr<LocalTrackPublication>> LocalParticipant::publish(Prepared prepared, bool simulcast,
                                                                               const core::Context& session) {
  auto& [pub, req, mainTrack] = prepared;
  auto queue = std::make_shared<TrackPublishedQueue>(1);
  // Registered before the request is sent, so that an answer arriving at once finds its listener.
  auto confirmation = listenForConfirmation(req.cid(), queue, pub);
  ListenerGuard guard{engine_, req.cid()};
  // A mute asked for after this is put right once the server confirms.
  req.set_muted(pub->mutedForRequest());
  // The failed publication is not kept, so nothing could unpublish its sender later: it would
  // send media the caller was told failed, once the server confirms late. One whose connection
  // was lost keeps it for the republish to ask again: taken off, it would end on the server
  // the track the request may have made there.
  auto withdraw = [&](const core::Error& err) {
    if (!err.SameAs(ErrSignalLost)) withdrawPublication(pub);
    return core::Fail(err);
  };
  // With the session already over nothing is sent, and the publish fails as a lost signal.
  core::Error sent = session.Done() ? ErrSignalLost : engine_->SendAddTrack(req);
  if (sent) {
    (void)settleConfirmation(*confirmation);
    return withdraw(sent);
  }
  auto transport = getPublishTransport();
  // An ordinary track negotiates while the answer is still awaited; a simulcast one waits for the
  // confirmation further down.
  if (!simulcast && transport) transport->Negotiate();

  std::optional<pb::TrackPublishedResponse> res;
  {
    auto [timeout, cancel] = core::WithTimeout(lifetime_.first, publishTimeout_);
    core::UntilEither wait(timeout, session);
    // Wakes on whichever comes first: an answer in the queue, publishTimeout_, the end of
    // lifetime_, or the end of the session.
    res = queue->ReceiveOrDone(wait.ctx);
    cancel();
  }
  // Runs in the gap between waking and settling, where a confirmation can still win.
  if (afterWake_) afterWake_();
  // The confirmation state decides, not res: if the timeout fires just as the listener confirms,
  // the publish still succeeds.
  if (!settleConfirmation(*confirmation)) {
    // Several causes can hold at once, so the order matters: a closed engine is reported before a
    // lost session, and both before a timeout. An answer that carried no track leaves res set but
    // the state unconfirmed, which gives ErrNoTrackInResponse.
    if (lifetime_.first.Done()) return withdraw(ErrEngineClosed);
    if (session.Done()) return withdraw(ErrSignalLost);
    return withdraw(res ? ErrNoTrackInResponse : ErrTrackPublishTimeout);
  }
  if (simulcast && transport) transport->Negotiate();
  // The published callback is raised before any held work runs, so handlers learn of the
  // publication first.
  announcePublished(pub, simulcast);
  runAfterAnnounced(pub);
  return pub;
}

void LocalParticipant::withdrawPublication(const std::shared_ptr<LocalTrackPublication>& pub) {
  // A room torn down has closed the connection already.
  if (lifetime_.first.Done()) return;
  auto transport = getPublishTransport();
  if (!transport) return;
  // A failure here is only logged, because the caller is to get the error that made the publish
  // fail.
  if (auto err = pub->unpublish(transport)) {
    log().Warnw("could not remove the sender of a failed publication", err, "name", pub->Name());
  }
  // Taking the sender off takes effect for the other side through a new negotiation.
  transport->Negotiate();
}

// The state leaves kWaiting at most once, under mu, for either kConfirmed or kAbandoned, and then
// stays there. That makes the listener and the waiting publish agree on one outcome.
struct LocalParticipant::publishConfirmation {
  enum class State { kWaiting, kConfirmed, kAbandoned };
  std::mutex mu;
  State state = State::kWaiting;
};

std::shared_ptr<LocalParticipant::publishConfirmation> LocalParticipant::listenForConfirmation(
    const std::string& cid, std::shared_ptr<TrackPublishedQueue> queue, std::shared_ptr<LocalTrackPublication> pub) {
  auto confirmation = std::make_shared<publishConfirmation>();
  // Held weakly so that a listener registered with the engine does not keep the participant alive.
  std::weak_ptr<LocalParticipant> weak = self();
  engine_->RegisterTrackPublishedListener(
      cid, std::move(queue), [weak, pub, confirmation](const pb::TrackPublishedResponse& res) {
        auto me = weak.lock();
        if (!me || !res.has_track()) return;
        {
          std::lock_guard lock(confirmation->mu);
          // Turns away an answer that comes after publish gave up, and a second answer to the same
          // request.
          if (confirmation->state != publishConfirmation::State::kWaiting) return;
          // Kept only while the teardown has not closed the tracks: one kept after that would
          // stay open with nothing left to close it.
          std::lock_guard closing(me->republishMu_);
          if (me->tracksClosed_) return;
          confirmation->state = publishConfirmation::State::kConfirmed;
          // The server's track info goes in first, since the lines below file the publication
          // under its SID.
          pub->updateInfo(res.track());
          {
            std::lock_guard ul(me->unannouncedMu_);
            // Indexing creates an empty entry, and its mere presence makes afterAnnounced hold
            // work back. It exists before addPublication, so whoever finds the publication by its
            // sid also finds the entry.
            me->unannounced_[pub->SID()];
          }
          me->addPublication(pub);
        }
        // Reached only by the answer that won, and called after the locks are released.
        pub->takeOver();
      });
  return confirmation;
}

bool LocalParticipant::settleConfirmation(publishConfirmation& c) {
  // Under the reader's lock: a confirmation that won is complete, its publication kept.
  std::lock_guard lock(c.mu);
  // A timeout that finds kWaiting sets kAbandoned and returns false, and a later answer then stops
  // at the listener's state check. If kConfirmed was set first, it stands and the result is true.
  if (c.state == publishConfirmation::State::kWaiting) c.state = publishConfirmation::State::kAbandoned;
  return c.state == publishConfirmation::State::kConfirmed;
}

void LocalParticipant::announcePublished(const std::shared_ptr<LocalTrackPublication>& pub, bool simulcast) {
  notifyTrackPublished(pub);
  const auto opts = pub->PublicationOptions();
  engine_->GetLogger().Infow(simulcast ? "published simulcast track" : "published track", "name", opts.Name,
                             "source", pb::TrackSource_Name(opts.Source), "trackID", pub->SID());
}

void LocalParticipant::runAfterAnnounced(const std::shared_ptr<LocalTrackPublication>& pub) {
  // What came for the publication meanwhile, in arrival order, and what comes while that runs.
  for (;;) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(unannouncedMu_);
      auto it = unannounced_.find(pub->SID());
      // The entry may be gone already, for instance through dropConfirmed, and then nothing is
      // left to run.
      if (it == unannounced_.end()) return;
      // The entry is erased only when seen empty under the lock. Work queued before that is picked
      // up by another pass, and work arriving after it runs directly, so none is lost.
      if (it->second.empty()) {
        unannounced_.erase(it);
        return;
      }
      // Takes the batch but leaves the entry in place. With a and b waiting, a c that arrives
      // while a runs is queued, runs on the second pass, and the third pass finds the entry empty
      // and ends.
      waiting.swap(it->second);
    }
    // No lock is held here, so a function may itself call afterAnnounced without deadlock.
    for (auto& fn : waiting) fn();
  }
}

// Undoes what the listener kept for a confirmed publication. Work still held for it is discarded
// without being run.
void LocalParticipant::dropConfirmed(const std::shared_ptr<LocalTrackPublication>& pub) {
  {
    std::lock_guard lock(unannouncedMu_);
    unannounced_.erase(pub->SID());
  }
  // Compares the pointer as well as the sid, so a different publication now filed under that sid
  // is left in place.
  if (getPublication(pub->SID()) == pub) removePublication(pub->SID());
}

// Runs fn on the calling thread before returning, unless the publication is kept but not yet
// announced; then runAfterAnnounced runs it later, on the publishing thread.
void LocalParticipant::afterAnnounced(const std::string& sid, std::function<void()> fn) {
  {
    std::lock_guard lock(unannouncedMu_);
    if (auto it = unannounced_.find(sid); it != unannounced_.end()) {
      it->second.push_back(std::move(fn));
      return;
    }
  }
  // Outside the lock, because fn may come back to code that takes unannouncedMu_.
  fn();
}

void LocalParticipant::notifyTrackPublished(const std::shared_ptr<LocalTrackPublication>& pub) {
  raise(&ParticipantCallback::OnLocalTrackPublished, pub, self());
}

core::Error LocalParticipant::UnpublishTrack(const std::string& sid) {
  auto entry = getPublication(sid);
  if (!entry) return ErrCannotFindTrack;
  auto pub = std::dynamic_pointer_cast<LocalTrackPublication>(entry);
  auto transport = getPublishTransport();
  // Without a transport the publication stays, so that teardown still closes its tracks.
  if (pub && !transport) return ErrNoPeerConnection;
  // Another unpublish, or a republish, may have taken it since: only the call that removed it
  // unpublishes, closes and reports it.
  if (!removePublication(sid)) return ErrCannotFindTrack;
  // An entry that is not a LocalTrackPublication is just removed, and that counts as success.
  if (!pub) return {};

  // An error here does not stop the steps below: the track is still closed and the callback
  // raised, and the error is returned at the end.
  auto err = pub->unpublish(transport);
  transport->Negotiate();
  pub->CloseTrack();
  raise(&ParticipantCallback::OnLocalTrackUnpublished, pub, self());
  engine_->GetLogger().Infow("unpublished track", "name", pub->Name(), "trackID", sid);
  return err;
}

// For mute state the local side wins over the server's. If the server lists a track as unmuted
// while the publication is muted, the muted state is sent again; tracks with no local publication
// are skipped.
void LocalParticipant::updateInfo(const pb::ParticipantInfo& pi) {
  (void)baseParticipant::updateInfo(pi, self());
  for (const auto& ti : pi.tracks()) {
    auto pub = getLocalPublication(ti.sid());
    if (!pub) continue;
    if (ti.muted() != pub->IsMuted()) (void)engine_->SendMuteTrack(pub->SID(), pub->IsMuted());
  }
}

void LocalParticipant::onTrackMuted(const std::shared_ptr<LocalTrackPublication>& pub, bool muted) {
  raise(muted ? &ParticipantCallback::OnTrackMuted : &ParticipantCallback::OnTrackUnmuted,
        std::shared_ptr<TrackPublication>(pub), std::shared_ptr<Participant>(self()));
}

void LocalParticipant::SetSubscriptionPermission(const pb::SubscriptionPermission& permission) {
  // Held across the send too, so that with two callers the permission stored last is also the one
  // sent last.
  std::lock_guard lock(permissionMu_);
  // Stored before the send and kept if it fails, so that updateSubscriptionPermission can send it
  // again.
  subscriptionPermission_ = permission;
  if (auto err = engine_->SendSubscriptionPermission(permission)) {
    core::Logger().Errorw("could not send subscription permission", err, "participant", Identity(),
                          "participantID", SID());
  }
}

void LocalParticipant::updateSubscriptionPermission() {
  std::lock_guard lock(permissionMu_);
  // With no permission ever set there is nothing to repeat, and nothing is sent.
  if (!subscriptionPermission_) return;
  if (auto err = engine_->SendSubscriptionPermission(*subscriptionPermission_)) {
    core::Logger().Errorw("could not send subscription permission", err, "participant", Identity(),
                          "participantID", SID());
  }
}

// Sends a request holding the name alone; nothing stored in this participant is changed here.
// SetMetadata and SetAttributes work the same way with their own field.
void LocalParticipant::SetName(const std::string& name) {
  pb::UpdateParticipantMetadata m;
  m.set_name(name);
  (void)engine_->SendUpdateParticipantMetadata(std::move(m));
}

void LocalParticipant::SetMetadata(const std::string& metadata) {
  pb::UpdateParticipantMetadata m;
  m.set_metadata(metadata);
  (void)engine_->SendUpdateParticipantMetadata(std::move(m));
}

void LocalParticipant::SetAttributes(const std::map<std::string, std::string>& attributes) {
  pb::UpdateParticipantMetadata m;
  // Copies the given entries into a fresh message, so attributes set by earlier calls are not
  // included.
  m.mutable_attributes()->insert(attributes.begin(), attributes.end());
  (void)engine_->SendUpdateParticipantMetadata(std::move(m));
}

}  // namespace ruzodoz
