/*
 * Holds a participant's current description and publications and raises events when they change.
 * updateInfo swaps in a new description under the write lock, works out the differences there, and
 * raises the callbacks after releasing it; connection quality follows the same store-then-raise
 * order. Getters copy values out under the shared lock. Publications are kept by SID in one map of
 * all tracks plus one each for audio and video. A separate mutex, cbMu_, guards the callback set
 * and logger, so fetching them does not involve the description's lock.
 */
#include "ruzodoz/participant.h"

namespace ruzodoz {

// Going from {a:1, b:2} to {a:1, c:3} gives {b:"", c:3}.
std::map<std::string, std::string> attributeChanges(
    const std::optional<std::map<std::string, std::string>>& before,
    const google::protobuf::Map<std::string, std::string>& after) {
  std::map<std::string, std::string> changes;
  auto old = [&](const std::string& key) -> std::string {
    if (!before) return "";
    auto it = before->find(key);
    return it == before->end() ? "" : it->second;
  };
  for (const auto& [k, v] : after) {
    // A new key with an empty value equals a missing one and is not reported.
    if (v != old(k)) changes[k] = v;
  }
  if (before) {
    for (const auto& [k, v] : *before) {
      // A removed key is reported even if its old value was already empty.
      if (!after.contains(k)) changes[k] = "";
    }
  }
  return changes;
}

// A null gate is replaced by a private one and callback_ is filled at once, so raise can use both
// without a null check.
baseParticipant::baseParticipant(std::shared_ptr<const RoomCallback> roomCallback,
                                 std::shared_ptr<CallbackGate> gate, core::Logger log)
    : roomCallback_(std::move(roomCallback)),
      gate_(gate ? std::move(gate) : std::make_shared<CallbackGate>()),
      callback_(std::make_shared<const ParticipantCallback>(NewParticipantCallback())),
      log_(std::move(log)) {}

std::optional<std::map<std::string, std::string>> baseParticipant::Attributes() const {
  std::shared_lock lock(lock_);
  return attributes_;
}

std::string baseParticipant::Identity() const {
  std::shared_lock lock(lock_);
  return identity_;
}

std::string baseParticipant::Metadata() const {
  std::shared_lock lock(lock_);
  return metadata_;
}

std::string baseParticipant::Name() const {
  std::shared_lock lock(lock_);
  return name_;
}

std::string baseParticipant::SID() const {
  std::shared_lock lock(lock_);
  return sid_;
}

ParticipantKind baseParticipant::Kind() const {
  std::shared_lock lock(lock_);
  return info_ ? static_cast<ParticipantKind>(info_->kind()) : ParticipantStandard;
}

std::optional<pb::ParticipantPermission> baseParticipant::Permissions() const {
  std::shared_lock lock(lock_);
  if (!info_ || !info_->has_permission()) return std::nullopt;
  return info_->permission();
}

pb::DisconnectReason baseParticipant::DisconnectReason() const {
  std::shared_lock lock(lock_);
  return info_ ? info_->disconnect_reason() : pb::UNKNOWN_REASON;
}

std::optional<pb::ConnectionQualityInfo> baseParticipant::ConnectionQuality() const {
  std::shared_lock lock(lock_);
  return connectionQuality_;
}

void baseParticipant::setDisconnectReason(pb::DisconnectReason reason) {
  std::unique_lock lock(lock_);
  // The reason lives inside info_, so it is dropped while there is no description, and the next
  // applied update overwrites it.
  if (info_) info_->set_disconnect_reason(reason);
}

std::vector<std::shared_ptr<TrackPublication>> baseParticipant::TrackPublications() const {
  return tracks_.Values();
}

std::shared_ptr<TrackPublication> baseParticipant::GetTrackPublication(pb::TrackSource source) const {
  for (auto& pub : tracks_.Values()) {
    if (pub->Source() == source) return pub;
  }
  return nullptr;
}

bool baseParticipant::enabled(pb::TrackSource source) const {
  auto pub = GetTrackPublication(source);
  return pub && !pub->IsMuted();
}

void baseParticipant::SetCallback(const ParticipantCallback& cb) {
  // Merging into a fresh set means a second call replaces the earlier callbacks instead of adding
  // to them.
  auto merged = NewParticipantCallback();
  merged.Merge(cb);
  std::lock_guard lock(cbMu_);
  // The set is swapped as a whole and never edited in place, so an event being raised keeps the
  // set it already fetched.
  callback_ = std::make_shared<const ParticipantCallback>(std::move(merged));
}

std::shared_ptr<const ParticipantCallback> baseParticipant::callback() const {
  std::lock_guard lock(cbMu_);
  return callback_;
}

void baseParticipant::SetLogger(core::Logger log) {
  std::lock_guard lock(cbMu_);
  log_ = std::move(log);
}

core::Logger baseParticipant::log() const {
  std::lock_guard lock(cbMu_);
  return log_;
}

bool baseParticipant::updateInfo(const pb::ParticipantInfo& pi, const std::shared_ptr<Participant>& self) {
  std::string oldMetadata;
  bool metadataChanged = false;
  std::map<std::string, std::string> changes;
  {
    std::unique_lock lock(lock_);
    // An older version is stale only under the same SID: version 4 after 5 is dropped, but is
    // accepted with a new SID. An equal version is applied again. The test must run before sid_ is
    // overwritten.
    if (info_ && pi.version() < info_->version() && pi.sid() == sid_) return false;
    info_ = pi;
    identity_ = pi.identity();
    sid_ = pi.sid();
    name_ = pi.name();
    oldMetadata = std::exchange(metadata_, pi.metadata());
    metadataChanged = oldMetadata != metadata_;
    // The comparison has to come before attributes_ is replaced below, or no change would be
    // found.
    changes = attributeChanges(attributes_, pi.attributes());
    if (pi.attributes().empty()) {
      attributes_.reset();
    } else {
      attributes_.emplace(pi.attributes().begin(), pi.attributes().end());
    }
  }
  // The lock is released by now, so a callback can call the getters, which take it again, and sees
  // the new values.
  if (metadataChanged) raise(&ParticipantCallback::OnMetadataChanged, oldMetadata, self);
  if (!changes.empty()) raise(&ParticipantCallback::OnAttributesChanged, changes, self);
  return true;
}

void baseParticipant::addPublication(const std::shared_ptr<TrackPublication>& pub) {
  const std::string sid = pub->SID();
  // tracks_ is filled first here and emptied last in removePublication, so an entry in the audio
  // or video map also has its entry in tracks_.
  tracks_.Store(sid, pub);
  const auto kind = pub->Kind();
  if (kind == TrackKindAudio) audioTracks_.Store(sid, pub);
  if (kind == TrackKindVideo) videoTracks_.Store(sid, pub);
}

std::shared_ptr<TrackPublication> baseParticipant::getPublication(const std::string& sid) const {
  return tracks_.Load(sid).value_or(nullptr);
}

std::shared_ptr<TrackPublication> baseParticipant::removePublication(const std::string& sid) {
  audioTracks_.Delete(sid);
  videoTracks_.Delete(sid);
  return tracks_.LoadAndDelete(sid).value_or(nullptr);
}

void baseParticipant::setIsSpeaking(bool speaking) {
  // The exchange stores and compares in one atomic step, so of two tasks setting the same new
  // value only one raises the event.
  if (isSpeaking_.exchange(speaking) == speaking) return;
  // shared_from_this requires that the participant is already owned by a shared_ptr; otherwise it
  // throws.
  raise(&ParticipantCallback::OnIsSpeakingChanged, std::shared_ptr<Participant>(shared_from_this()));
}

void baseParticipant::setConnectionQualityInfo(const pb::ConnectionQualityInfo& info) {
  {
    std::unique_lock lock(lock_);
    connectionQuality_ = info;
  }
  // Raised for each report, even one equal to the last.
  raise(&ParticipantCallback::OnConnectionQualityChanged, info,
        std::shared_ptr<Participant>(shared_from_this()));
}

}  // namespace ruzodoz
