/*
 * Keeps the state of one published track or simulcast set and carries mute, layer and end-of-life
 * changes through to its tracks. Mute changes pass through a succession record shared with earlier
 * publications of the same tracks, then applyMute combines the result with the per-layer switches.
 * Subscription updates flip those switches and return the backup codecs the participant still has
 * to publish. Locks nest in a fixed order: the succession's mutex or sendersMu_ is taken before
 * lock_, so code holding lock_ must not reach for either.
 */
#include "ruzodoz/localpublication.h"

#include <algorithm>
#include <cctype>

#include "core/task.h"
#include "core/timer.h"
#include "ruzodoz/engine.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/transport.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {

LocalTrackPublishOption WithBackupCodec(std::shared_ptr<TrackLocalWithCodec> track) {
  // The captured track is copied into the options, not moved, so the same option can be applied
  // more than once.
  return [track = std::move(track)](LocalTrackPublishOptions& o) { o.backupCodecTrack = track; };
}

LocalTrackPublishOption WithBackupCodecForSimulcastTrack(std::vector<std::shared_ptr<LocalTrack>> tracks) {
  // Replaces the whole list: when the option is given twice, the later set wins.
  return [tracks = std::move(tracks)](LocalTrackPublishOptions& o) { o.backupCodecTracks = tracks; };
}

std::vector<pb::PacketTrailerFeature> packetTrailerFeaturesFromOpts(const TrackPublicationOptions& opts) {
  std::vector<pb::PacketTrailerFeature> out;
  if (opts.AttachUserTimestamp) out.push_back(pb::PTF_USER_TIMESTAMP);
  if (opts.AttachFrameId) out.push_back(pb::PTF_FRAME_ID);
  return out;
}

// Only the MIME type is lowered; `codec` is compared as given and is expected in lower case.
// "video/VP8" matches "vp8", and an empty codec matches any MIME type.
bool codecMatches(std::string_view mimeType, std::string_view codec) {
  std::string lower(mimeType);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.ends_with(codec);
}

namespace {

// Gives nothing for a null track or one without a video layer, which keeps such tracks out of the
// maps keyed by quality.
std::optional<pb::VideoQuality> LayerQuality(const std::shared_ptr<LocalTrack>& t) {
  if (!t) return std::nullopt;
  auto layer = t->VideoLayer();
  if (!layer) return std::nullopt;
  return layer->quality();
}

// Yields the tracks in ascending order of quality, since std::map iterates by key, and an empty
// list when the map was never set.
template <typename Map>
std::vector<std::shared_ptr<LocalTrack>> MapValues(const std::optional<Map>& m) {
  std::vector<std::shared_ptr<LocalTrack>> out;
  if (m) {
    for (const auto& [q, t] : *m) out.push_back(t);
  }
  return out;
}

}  // namespace

LocalTrackPublication::LocalTrackPublication(TrackKind kind, std::shared_ptr<ruzodoz::Track> track,
                                             TrackPublicationOptions opts,
                                             std::shared_ptr<RTCEngine> engine, core::Logger log)
    : trackPublicationBase(std::move(engine)), opts_(std::move(opts)), log_(std::move(log)) {
  track_ = std::move(track);
  setKind(std::move(kind));
  setName(opts_.Name);
}

std::shared_ptr<LocalTrackPublication> NewLocalTrackPublication(
    TrackKind kind, std::shared_ptr<ruzodoz::Track> track, TrackPublicationOptions opts,
    std::shared_ptr<RTCEngine> engine, core::Logger log) {
  // Uses new because the constructor is private and std::make_shared could not reach it. The
  // shared_ptr made here is also what lets shared_from_this and weak_from_this work.
  return std::shared_ptr<LocalTrackPublication>(new LocalTrackPublication(
      std::move(kind), std::move(track), std::move(opts), std::move(engine), std::move(log)));
}

core::Logger LocalTrackPublication::log() const {
  std::lock_guard lock(cbMu_);
  return log_;
}

// Built afresh on each call, so a logger set through SetLogger is picked up by the next message.
core::ThrottledLogger LocalTrackPublication::serverLog() const { return ServerLogOf(engine_, log()); }

void LocalTrackPublication::SetLogger(core::Logger log) {
  std::lock_guard lock(cbMu_);
  log_ = std::move(log);
}

void LocalTrackPublication::setOnMuteChanged(
    std::function<void(std::shared_ptr<LocalTrackPublication>, bool)> cb) {
  std::lock_guard lock(cbMu_);
  onMuteChanged_ = std::move(cb);
}

std::shared_ptr<webrtc::TrackLocal> LocalTrackPublication::TrackLocal() const {
  std::shared_lock lock(lock_);
  return std::dynamic_pointer_cast<webrtc::TrackLocal>(track_);
}

std::vector<std::shared_ptr<LocalTrack>> LocalTrackPublication::TrackLocalForSimulcast() const {
  std::shared_lock lock(lock_);
  return MapValues(simulcastTracks_);
}

std::shared_ptr<LocalTrack> LocalTrackPublication::GetSimulcastTrack(pb::VideoQuality quality) const {
  std::shared_lock lock(lock_);
  if (!simulcastTracks_) return nullptr;
  auto it = simulcastTracks_->find(quality);
  return it == simulcastTracks_->end() ? nullptr : it->second;
}

void LocalTrackPublication::addSimulcastTrack(std::shared_ptr<LocalTrack> track) {
  std::unique_lock lock(lock_);
  if (!simulcastTracks_) simulcastTracks_.emplace();
  // One track is kept per quality: a second one with the same quality replaces the first. A track
  // without a quality is not stored, though the map now exists.
  if (auto q = LayerQuality(track)) (*simulcastTracks_)[*q] = std::move(track);
}

void LocalTrackPublication::setBackupCodecTrack(std::shared_ptr<TrackLocalWithCodec> track) {
  std::unique_lock lock(lock_);
  backupCodecTrack_ = std::move(track);
}

void LocalTrackPublication::setBackupCodecTracksForSimulcast(
    const std::vector<std::shared_ptr<LocalTrack>>& tracks) {
  std::unique_lock lock(lock_);
  if (!backupCodecTracksForSimulcast_) backupCodecTracksForSimulcast_.emplace();
  for (const auto& t : tracks) {
    if (auto q = LayerQuality(t)) (*backupCodecTracksForSimulcast_)[*q] = t;
  }
}

// Reads both under one lock, so the caller gets a matching pair. The copies stay valid after the
// lock is released.
LocalTrackPublication::BackupTracks LocalTrackPublication::getBackupCodecTrack() const {
  std::shared_lock lock(lock_);
  return {backupCodecTrack_, MapValues(backupCodecTracksForSimulcast_)};
}

bool LocalTrackPublication::markBackupCodecPublished() {
  bool expected = false;
  // The exchange succeeds for one caller, which turns false into true; others get false until
  // unmarkBackupCodecPublished resets the flag.
  return backupCodecPublished_.compare_exchange_strong(expected, true);
}

// Needs lock_ held. LocalTrack instances are set at once, while tracks with a MuteFunc have their
// calls returned for later. If the publication is unmuted and one layer is disabled, that layer
// gets true and the others false; once the publication is muted, they all get true.
std::vector<std::function<void()>> LocalTrackPublication::applyMuteLocked() {
  const bool muted = isMuted_.load();
  std::vector<std::function<void()>> hooks;
  auto apply = [&](const std::shared_ptr<ruzodoz::Track>& t, bool layerOff) {
    if (!t) return;
    if (auto lt = std::dynamic_pointer_cast<LocalTrack>(t)) {
      lt->setMuted(muted || layerOff);
    } else if (auto provider = std::dynamic_pointer_cast<MuteFuncProvider>(t)) {
      // The application's own code: run it once no lock is held.
      if (auto fn = provider->GetMuteFunc()) hooks.push_back([fn, m = muted || layerOff] { (void)fn(m); });
    }
  };
  auto off = [](const std::map<pb::VideoQuality, bool>& m, pb::VideoQuality q) {
    auto it = m.find(q);
    return it != m.end() && it->second;
  };
  apply(track_, false);
  if (simulcastTracks_) {
    for (const auto& [q, t] : *simulcastTracks_) apply(t, off(layerDisabled_, q));
  }
  apply(backupCodecTrack_, false);
  if (backupCodecTracksForSimulcast_) {
    for (const auto& [q, t] : *backupCodecTracksForSimulcast_) apply(t, off(backupLayerDisabled_, q));
  }
  return hooks;
}

// Takes lock_ itself, so callers must have released it. The hooks run after the release because
// they may read this publication's tracks, which needs the same lock.
void LocalTrackPublication::applyMute() {
  std::vector<std::function<void()>> hooks;
  {
    std::unique_lock lock(lock_);
    hooks = applyMuteLocked();
  }
  for (auto& h : hooks) h();
}

// Falls back to this publication while none has been confirmed, or when the confirmed one is gone.
std::shared_ptr<LocalTrackPublication> LocalTrackPublication::standingLocked() {
  if (auto current = succession_->current.lock()) return current;
  return shared_from_this();
}

// Answers for the tracks, not this object: after a full reconnection, an older publication reports
// the state of the one that replaced it.
bool LocalTrackPublication::IsMuted() const {
  std::lock_guard lock(succession_->mu);
  auto current = succession_->current.lock();
  return current ? current->isMuted_.load() : isMuted_.load();
}

void LocalTrackPublication::setMuted(bool muted, bool byRemote) {
  std::shared_ptr<LocalTrackPublication> target;
  {
    std::lock_guard order(succession_->mu);
    // The server speaks of the SID it knows, which is the standing publication's.
    target = byRemote ? shared_from_this() : standingLocked();
    // Recorded before the early return, so the last wish is kept even if the target already has
    // that state; takeOver and mutedForRequest read it.
    succession_->muted = muted;
    if (target->isMuted_.exchange(muted) == muted) return;
    // Sent while succession_->mu is still held. Two quick changes could otherwise reach the server
    // in the wrong order.
    if (!byRemote && engine_) (void)engine_->SendMuteTrack(target->SID(), muted);
    target->applyMute();
  }
  // The callback is copied and then called with the locks released, so it may itself call SetMuted
  // or IsMuted.
  std::function<void(std::shared_ptr<LocalTrackPublication>, bool)> cb;
  {
    std::lock_guard lock(target->cbMu_);
    cb = target->onMuteChanged_;
  }
  if (cb) cb(target, muted);
}

void LocalTrackPublication::succeed(const LocalTrackPublication& older) { succession_ = older.succession_; }

bool LocalTrackPublication::mutedForRequest() const {
  std::lock_guard lock(succession_->mu);
  return succession_->muted;
}

// Settles changes made while the new publication was waiting for confirmation. If its request said
// unmuted and the user muted meanwhile, the exchange finds false against true and sends a mute for
// the new SID. applyMute runs even without a difference, as the tracks may not yet carry the
// state.
void LocalTrackPublication::takeOver() {
  std::lock_guard order(succession_->mu);
  succession_->current = weak_from_this();
  // A mute asked for after the request left, or the server's own idea, gives way to the state
  // last asked for.
  const bool muted = succession_->muted;
  if (isMuted_.exchange(muted) != muted && engine_) (void)engine_->SendMuteTrack(SID(), muted);
  applyMute();
}

void LocalTrackPublication::SimulateDisconnection(core::Duration duration) {
  auto lt = std::dynamic_pointer_cast<LocalTrack>(Track());
  if (!lt) return;
  lt->setDisconnected(true);
  if (duration.count() == 0) return;
  // A weak pointer, so a pending timer does not keep the track alive; if the track is gone, the
  // timer does nothing.
  std::weak_ptr<LocalTrack> weak = lt;
  core::AfterFunc(duration, [weak] {
    if (auto t = weak.lock()) t->setDisconnected(false);
  });
}

void LocalTrackPublication::readRTCP(std::shared_ptr<webrtc::RTPSender> sender) {
  if (!sender) return;
  // The task holds the sender and reads until ReadRTCP reports failure, which is what ends the
  // loop.
  core::Go([sender] {
    while (sender->ReadRTCP()) {
    }
  });
}

void LocalTrackPublication::end() {
  std::lock_guard lock(sendersMu_);
  ended_ = true;
}

bool LocalTrackPublication::ended() const {
  std::lock_guard lock(sendersMu_);
  return ended_;
}

// `add` runs under sendersMu_, the lock unpublish() holds throughout. It must not call back into
// end(), ended() or unpublish(), which would deadlock.
bool LocalTrackPublication::unlessEnded(const std::function<void()>& add) {
  std::lock_guard lock(sendersMu_);
  if (ended_) return false;
  add();
  return true;
}

// Ends the publication first, so that no sender is added for a track being closed. The tracks are
// collected under lock_ and closed after its release.
void LocalTrackPublication::CloseTrack() {
  end();
  std::vector<std::shared_ptr<LocalTrackWithClose>> tracks;
  {
    std::shared_lock lock(lock_);
    auto add = [&](const auto& t) {
      if (auto c = std::dynamic_pointer_cast<LocalTrackWithClose>(t)) tracks.push_back(c);
    };
    add(track_);
    for (const auto& t : MapValues(simulcastTracks_)) add(t);
    add(backupCodecTrack_);
    for (const auto& t : MapValues(backupCodecTracksForSimulcast_)) add(t);
  }
  for (const auto& t : tracks) (void)t->Close();
}

core::Error LocalTrackPublication::unpublish(const std::shared_ptr<PCTransport>& transport) {
  std::lock_guard senders(sendersMu_);
  // Set before the transport is looked at, so the publication ends even when there is no
  // connection to clean up.
  ended_ = true;
  std::vector<std::shared_ptr<webrtc::TrackLocal>> tracks;
  {
    std::shared_lock lock(lock_);
    auto add = [&](const auto& t) {
      if (auto l = std::dynamic_pointer_cast<webrtc::TrackLocal>(t)) tracks.push_back(l);
    };
    add(track_);
    for (const auto& t : MapValues(simulcastTracks_)) add(t);
    add(backupCodecTrack_);
    for (const auto& t : MapValues(backupCodecTracksForSimulcast_)) add(t);
  }
  if (!transport || !transport->PeerConnection()) return {};
  auto pc = transport->PeerConnection();
  for (const auto& sender : pc->GetSenders()) {
    auto current = sender->Track();
    if (!current) continue;
    // Senders are matched by track identity, which leaves those of other publications on the same
    // connection alone.
    if (std::find(tracks.begin(), tracks.end(), current) == tracks.end()) continue;
    if (auto err = pc->RemoveTrack(sender)) return err;
  }
  return {};
}

void LocalTrackPublication::setTransport(const std::shared_ptr<PCTransport>& transport) {
  std::unique_lock lock(lock_);
  transport_ = transport;
}

// The reference is weak, so a null argument, a transport never set and one already destroyed all
// give false.
bool LocalTrackPublication::publishedOn(const std::shared_ptr<PCTransport>& transport) const {
  std::shared_lock lock(lock_);
  return transport && transport_.lock() == transport;
}

// A quality without a track is ignored. The flag is stored inverted: enabled=false becomes true in
// the disabled map. The inner block releases lock_ before applyMute, which takes it again.
void LocalTrackPublication::setLayerEnabled(bool backup, pb::VideoQuality quality, bool enabled,
                                            const std::string& codec) {
  {
    std::unique_lock lock(lock_);
    const auto& layers = backup ? backupCodecTracksForSimulcast_ : simulcastTracks_;
    if (!layers || !layers->count(quality)) return;
    (backup ? backupLayerDisabled_ : layerDisabled_)[quality] = !enabled;
  }
  applyMute();
  serverLog().Infow("updating layer enable", "trackID", SID(), "quality", pb::VideoQuality_Name(quality), "enabled",
                    enabled, "codec", core::Wire(codec));
}

// Entries for the primary codec switch its layers at once. For a backup codec, the name is
// returned while it is unpublished and at least one quality is enabled; once published, its layers
// are switched instead. With primary "video/VP9" and backup "video/VP8", an entry "vp8" with one
// enabled quality returns "vp8".
std::vector<std::string> LocalTrackPublication::setPublishingCodecsQuality(
    const google::protobuf::RepeatedPtrField<pb::SubscribedCodec>& codecs) {
  std::vector<std::string> out;
  const std::string primary = MimeType();
  for (const auto& entry : codecs) {
    if (codecMatches(primary, entry.codec())) {
      for (const auto& q : entry.qualities()) setLayerEnabled(false, q.quality(), q.enabled(), entry.codec());
      continue;
    }
    auto backup = getBackupCodecTrack();
    std::shared_ptr<TrackLocalWithCodec> stand = backup.track;
    // One layer is enough for the codec check: it stands for the whole backup set.
    if (!backup.layers.empty()) stand = backup.layers.front();
    if (!stand || !codecMatches(stand->Codec().MimeType, entry.codec())) {
      serverLog().Warnw("subscriber requested backup codec but no track found", {}, "trackID", SID(), "codec",
                        core::Wire(entry.codec()));
      continue;
    }
    if (!backupCodecPublished()) {
      bool anyEnabled = std::any_of(entry.qualities().begin(), entry.qualities().end(),
                                    [](const auto& q) { return q.enabled(); });
      if (anyEnabled) out.push_back(entry.codec());
      continue;
    }
    // A single backup track has no layers to switch.
    if (backup.layers.empty()) continue;
    for (const auto& q : entry.qualities()) setLayerEnabled(true, q.quality(), q.enabled(), entry.codec());
  }
  return out;
}

// Works on whole codecs: an entry for the primary is skipped, and a matching backup is returned
// only if it is enabled and not yet published. A disabled entry changes nothing.
std::vector<std::string> LocalTrackPublication::setAudioCodecSubscribed(
    const google::protobuf::RepeatedPtrField<pb::SubscribedAudioCodec>& codecs) {
  std::vector<std::string> out;
  const std::string primary = MimeType();
  for (const auto& entry : codecs) {
    if (codecMatches(primary, entry.codec())) continue;
    auto backup = getBackupCodecTrack().track;
    if (!backup || !codecMatches(backup->Codec().MimeType, entry.codec())) {
      serverLog().Warnw("subscriber requested backup codec but no backup codec track found", {}, "trackID", SID(),
                        "codec", core::Wire(entry.codec()));
      continue;
    }
    if (!backupCodecPublished() && entry.enabled()) out.push_back(entry.codec());
  }
  return out;
}

}  // namespace ruzodoz
