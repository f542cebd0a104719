/*
 * Keeps the record of a published track and, for a remote one, sends the application's wishes to
 * the server and passes its RTCP on. The server's track info is guarded by one mutex, the bound
 * track and the wishes by another lock, and no code here holds both at once. The setters for
 * enabled state, size and quality store the wish under the lock, release it, and then have the
 * full set sent. Binding media with a receiver starts a task that reads RTCP until the receiver
 * ends, the publication is gone or the gate has closed.
 */
#include "ruzodoz/publication.h"

#include <vector>

#include "core/task.h"
#include "ruzodoz/engine.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {

const core::Error ErrCannotSetVideoQualityOff = core::Error::New("cannot set video quality to OFF");

// ---- trackPublicationBase ----

trackPublicationBase::trackPublicationBase(std::shared_ptr<RTCEngine> engine)
    : engine_(std::move(engine)) {}

bool trackPublicationBase::IsSubscribed() const {
  std::shared_lock lock(lock_);
  return track_ != nullptr;
}

TrackKind trackPublicationBase::Kind() const {
  std::lock_guard lock(infoMu_);
  return kind_;
}

std::string trackPublicationBase::Name() const {
  std::lock_guard lock(infoMu_);
  return name_;
}

std::string trackPublicationBase::SID() const {
  std::lock_guard lock(infoMu_);
  return sid_;
}

// Hands out the immutable snapshot itself: updateInfo swaps the pointer and leaves the old message
// alone, so a reader can go on using it without the lock.
std::shared_ptr<const pb::TrackInfo> trackPublicationBase::info() const {
  std::lock_guard lock(infoMu_);
  return info_;
}

// The info's own type and the codec list are read from one snapshot. With an empty type and the
// codecs "" and "video/H264" the answer is "video/H264".
std::string trackPublicationBase::MimeType() const {
  auto i = info();
  if (!i) return "";
  if (!i->mime_type().empty()) return i->mime_type();
  for (const auto& c : i->codecs()) {
    if (!c.mime_type().empty()) return c.mime_type();
  }
  return "";
}

pb::TrackSource trackPublicationBase::Source() const {
  auto i = info();
  return i ? i->source() : pb::UNKNOWN;
}

std::shared_ptr<Track> trackPublicationBase::Track() const {
  std::shared_lock lock(lock_);
  return track_;
}

std::optional<pb::TrackInfo> trackPublicationBase::TrackInfo() const {
  auto i = info();
  if (!i) return std::nullopt;
  return *i;
}

// The message is copied before the lock is taken, so the lock covers just the assignments. IsMuted
// reads its atomic without this mutex, so a muted flag and a SID read one after the other may come
// from different infos.
void trackPublicationBase::updateInfo(const pb::TrackInfo& info) {
  auto held = std::make_shared<const pb::TrackInfo>(info);
  std::lock_guard lock(infoMu_);
  name_ = info.name();
  sid_ = info.sid();
  isMuted_ = info.muted();
  if (info.type() == pb::AUDIO) kind_ = TrackKindAudio;
  if (info.type() == pb::VIDEO) kind_ = TrackKindVideo;
  info_ = std::move(held);
}

void trackPublicationBase::setKind(TrackKind kind) {
  std::lock_guard lock(infoMu_);
  kind_ = std::move(kind);
}

void trackPublicationBase::setName(std::string name) {
  std::lock_guard lock(infoMu_);
  name_ = std::move(name);
}

core::Logger trackPublicationBase::engineLog() const {
  return engine_ ? engine_->GetLogger() : core::Logger();
}

// ---- RemoteTrackPublication ----

RemoteTrackPublication::RemoteTrackPublication(std::shared_ptr<RTCEngine> engine,
                                               std::string participantID,
                                               std::shared_ptr<CallbackGate> gate)
    : trackPublicationBase(std::move(engine)),
      participantID_(std::move(participantID)),
      gate_(gate ? std::move(gate) : std::make_shared<CallbackGate>()) {}

// The publication has to be owned by a shared_ptr, because setReceiverAndTrack takes a weak
// pointer to it. The private constructor rules out make_shared.
std::shared_ptr<RemoteTrackPublication> newRemoteTrackPublication(
    std::shared_ptr<RTCEngine> engine, std::string participantID, std::shared_ptr<CallbackGate> gate) {
  return std::shared_ptr<RemoteTrackPublication>(
      new RemoteTrackPublication(std::move(engine), std::move(participantID), std::move(gate)));
}

bool RemoteTrackPublication::IsSubscribed() const {
  std::shared_lock lock(lock_);
  return track_ != nullptr && !unsubscribed_;
}

std::shared_ptr<webrtc::TrackRemote> RemoteTrackPublication::TrackRemote() const {
  std::shared_lock lock(lock_);
  return std::dynamic_pointer_cast<webrtc::TrackRemote>(track_);
}

std::shared_ptr<webrtc::RTPReceiver> RemoteTrackPublication::Receiver() const {
  std::shared_lock lock(lock_);
  return receiver_;
}

// The flag changes once the send has succeeded, so a failed call leaves IsSubscribed as it was.
// Asking for true does not make IsSubscribed true by itself; a track has to be bound as well.
core::Error RemoteTrackPublication::SetSubscribed(bool subscribed) {
  pb::UpdateSubscription sub;
  sub.set_subscribe(subscribed);
  auto* pt = sub.add_participant_tracks();
  pt->set_participant_sid(participantID_);
  pt->add_track_sids(SID());
  if (!engine_) return ErrNoPeerConnection;
  auto err = engine_->SendUpdateSubscription(std::move(sub));
  if (!err) {
    std::unique_lock lock(lock_);
    unsubscribed_ = !subscribed;
  }
  return err;
}

bool RemoteTrackPublication::IsEnabled() const {
  std::shared_lock lock(lock_);
  return !disabled_;
}

// The inner scope matters: updateSettings takes the same lock, which is not recursive, so calling
// it with the lock held would deadlock.
void RemoteTrackPublication::SetEnabled(bool enabled) {
  {
    std::unique_lock lock(lock_);
    disabled_ = !enabled;
  }
  updateSettings();
}

void RemoteTrackPublication::SetVideoDimensions(uint32_t width, uint32_t height) {
  {
    std::unique_lock lock(lock_);
    videoWidth_ = width;
    videoHeight_ = height;
  }
  updateSettings();
}

// OFF is turned down before anything is stored, so the last quality stays in force. An empty error
// means the wish was stored; a failed send is just logged.
core::Error RemoteTrackPublication::SetVideoQuality(pb::VideoQuality quality) {
  if (quality == pb::OFF) return ErrCannotSetVideoQualityOff;
  {
    std::unique_lock lock(lock_);
    videoQuality_ = quality;
  }
  updateSettings();
  return {};
}

void RemoteTrackPublication::OnRTCP(std::function<void(const webrtc::rtcp::Packet&)> callback) {
  std::unique_lock lock(lock_);
  onRTCP_ = std::move(callback);
}

// After a size of 640x360 and then SetEnabled(false), the message says disabled, 640x360 and HIGH.
// Quality starts at HIGH and is replaced once one was chosen; a size not yet chosen is left out,
// which reads as 0 by 0.
void RemoteTrackPublication::updateSettings() {
  pb::UpdateTrackSettings settings;
  settings.add_track_sids(SID());
  settings.set_quality(pb::HIGH);
  {
    std::shared_lock lock(lock_);
    settings.set_disabled(disabled_);
    if (videoWidth_ && videoHeight_) {
      settings.set_width(*videoWidth_);
      settings.set_height(*videoHeight_);
    }
    if (videoQuality_) settings.set_quality(*videoQuality_);
  }
  if (!engine_) return;
  if (auto err = engine_->SendUpdateTrackSettings(std::move(settings))) {
    engineLog().Errorw("could not send track settings", err, "trackID", SID());
  }
}

void RemoteTrackPublication::setReceiverAndTrack(std::shared_ptr<webrtc::RTPReceiver> receiver,
                                                 std::shared_ptr<webrtc::TrackRemote> track) {
  {
    std::unique_lock lock(lock_);
    receiver_ = receiver;
    track_ = std::move(track);
    unsubscribed_ = false;
  }
  if (receiver) {
    std::weak_ptr<RemoteTrackPublication> weak = weak_from_this();
    core::Go([weak, receiver] { rtcpWorker(weak, receiver); });
  }
}

void RemoteTrackPublication::rtcpWorker(std::weak_ptr<RemoteTrackPublication> weak,
                                        std::shared_ptr<webrtc::RTPReceiver> receiver) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    // Only the end of the receiver ends the task: a batch that does not parse is skipped, so one
    // malformed packet from the network cannot stop the application's RTCP for good.
    auto n = receiver->Read(buf);
    if (!n) return;
    auto packets = webrtc::rtcp::Unmarshal(std::span<const uint8_t>(buf.data(), *n));
    // Locked after the read and let go at the end of the pass, so a read that blocks does not keep
    // the publication alive.
    auto self = weak.lock();
    if (!self) return;
    if (!packets) continue;
    std::function<void(const webrtc::rtcp::Packet&)> cb;
    {
      std::shared_lock lock(self->lock_);
      // Copied so that it runs without the lock; a callback that calls OnRTCP itself would
      // deadlock otherwise.
      cb = self->onRTCP_;
    }
    if (!cb) continue;
    if (!self->gate_->Run([&] {
          for (const auto& p : *packets) cb(p);
        })) {
      return;
    }
  }
}

}  // namespace ruzodoz
