// Participants: the server's latest description of each member of the room (identity, SID,
// name, metadata, attributes, kind, permissions), its speaking state, audio level, connection
// quality and track publications. Participant is what local and remote participants have in
// common; baseParticipant holds that state for both.
//
//   for (auto& p : room->GetRemoteParticipants()) {
//     if (p->IsCameraEnabled()) ... p->GetTrackPublication(pb::CAMERA) ...
//   }
//   participant->SetCallback(cb);   // this participant's own events, before the room's
//
// Lifetime: the room owns its participants by shared_ptr; a participant owns its publications.
// A participant the room dropped stays valid for whoever still holds it.
// Threads: every operation may be called from any task. Each participant has one read-write
// lock over its description; no callback runs under it. A task that holds the room's lock may
// take a participant's lock, never the reverse.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_throttle.h"
#include "proto/ruzodoz_models.pb.h"
#include "ruzodoz/callback.h"
#include "ruzodoz/publication.h"
#include "ruzodoz/utils.h"

namespace ruzodoz {

// A value of the protocol's participant kind.
using ParticipantKind = int64_t;
inline constexpr ParticipantKind ParticipantStandard = 0;
inline constexpr ParticipantKind ParticipantIngress = 1;
inline constexpr ParticipantKind ParticipantEgress = 2;
inline constexpr ParticipantKind ParticipantSIP = 3;
inline constexpr ParticipantKind ParticipantAgent = 4;
inline constexpr ParticipantKind ParticipantConnector = 7;

class Participant {
 public:
  virtual ~Participant() = default;
  // A copy; none when the participant has no attributes.
  virtual std::optional<std::map<std::string, std::string>> Attributes() const = 0;
  virtual float AudioLevel() const = 0;
  // A publication with that source; which one when several share it is not fixed.
  virtual std::shared_ptr<TrackPublication> GetTrackPublication(pb::TrackSource source) const = 0;
  virtual std::string Identity() const = 0;
  virtual bool IsCameraEnabled() const = 0;
  virtual bool IsMicrophoneEnabled() const = 0;
  virtual bool IsScreenShareAudioEnabled() const = 0;
  virtual bool IsScreenShareEnabled() const = 0;
  virtual bool IsSpeaking() const = 0;
  virtual ParticipantKind Kind() const = 0;
  virtual std::string Metadata() const = 0;
  virtual std::string Name() const = 0;
  // A copy; none without a description or without permissions.
  virtual std::optional<pb::ParticipantPermission> Permissions() const = 0;
  virtual std::string SID() const = 0;
  virtual std::vector<std::shared_ptr<TrackPublication>> TrackPublications() const = 0;
};

class baseParticipant : public Participant, public std::enable_shared_from_this<baseParticipant> {
 public:
  std::optional<std::map<std::string, std::string>> Attributes() const override;
  float AudioLevel() const override { return static_cast<float>(audioLevel_.load()); }
  std::shared_ptr<TrackPublication> GetTrackPublication(pb::TrackSource source) const override;
  std::string Identity() const override;
  bool IsCameraEnabled() const override { return enabled(pb::CAMERA); }
  bool IsMicrophoneEnabled() const override { return enabled(pb::MICROPHONE); }
  bool IsScreenShareAudioEnabled() const override { return enabled(pb::SCREEN_SHARE_AUDIO); }
  bool IsScreenShareEnabled() const override { return enabled(pb::SCREEN_SHARE); }
  bool IsSpeaking() const override { return isSpeaking_.load(); }
  ParticipantKind Kind() const override;
  std::string Metadata() const override;
  std::string Name() const override;
  std::optional<pb::ParticipantPermission> Permissions() const override;
  std::string SID() const override;
  std::vector<std::shared_ptr<TrackPublication>> TrackPublications() const override;

  // UNKNOWN_REASON until the participant left with a reason.
  pb::DisconnectReason DisconnectReason() const;
  // The last connection-quality report for this participant; none before the first.
  std::optional<pb::ConnectionQualityInfo> ConnectionQuality() const;

  // This participant's own callbacks, raised before the room's. Fields left empty are no-ops.
  void SetCallback(const ParticipantCallback& cb);
  virtual void SetLogger(core::Logger log);

 protected:
  // Events are delivered through `gate`, the room's: none once the room is torn down.
  baseParticipant(std::shared_ptr<const RoomCallback> roomCallback,
                  std::shared_ptr<CallbackGate> gate, core::Logger log);

  // Applies a description; false when it was stale and dropped. `self` is the enclosing
  // participant the metadata and attribute callbacks receive.
  bool updateInfo(const pb::ParticipantInfo& pi, const std::shared_ptr<Participant>& self);
  void addPublication(const std::shared_ptr<TrackPublication>& pub);
  std::shared_ptr<TrackPublication> getPublication(const std::string& sid) const;
  std::shared_ptr<TrackPublication> removePublication(const std::string& sid);

  // Raises one participant-level event: this participant's callback, then the room's.
  template <typename F, typename... A>
  void raise(F ParticipantCallback::*field, const A&... args) const {
    gate_->Run([&] {
      auto own = callback();
      if (const auto& f = own.get()->*field) f(args...);
      if (roomCallback_) {
        if (const auto& f = roomCallback_.get()->*field) f(args...);
      }
    });
  }

  core::Logger log() const;

  const std::shared_ptr<const RoomCallback> roomCallback_;
  const std::shared_ptr<CallbackGate> gate_;
  // Guarded by lock_.
  mutable std::shared_mutex lock_;
  std::string sid_, identity_, name_, metadata_;
  std::optional<std::map<std::string, std::string>> attributes_;
  std::optional<pb::ParticipantInfo> info_;
  std::optional<pb::ConnectionQualityInfo> connectionQuality_;

  SyncMap<std::string, std::shared_ptr<TrackPublication>> tracks_, audioTracks_, videoTracks_;

 private:
  friend struct ModelTestAccess;
  friend class Room;

  void setAudioLevel(float level) { audioLevel_ = level; }
  void setIsSpeaking(bool speaking);
  void setConnectionQualityInfo(const pb::ConnectionQualityInfo& info);
  void setDisconnectReason(pb::DisconnectReason reason);
  bool enabled(pb::TrackSource source) const;
  std::shared_ptr<const ParticipantCallback> callback() const;

  std::atomic<double> audioLevel_{0};
  std::atomic<bool> isSpeaking_{false};
  mutable std::mutex cbMu_;  // guards callback_ and log_
  std::shared_ptr<const ParticipantCallback> callback_;
  core::Logger log_;
};

// The changes from `before` to `after`: each key whose value differs (a missing key counts as the
// empty text) with its new value, and each key `after` lacks with the empty text.
std::map<std::string, std::string> attributeChanges(
    const std::optional<std::map<std::string, std::string>>& before,
    const google::protobuf::Map<std::string, std::string>& after);

}  // namespace ruzodoz
