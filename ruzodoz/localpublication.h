// A track that the local participant publishes: one local track, or a set of simulcast layer
// tracks the server treats as one publication, plus backup codec tracks sent only when a
// subscriber asks for their codec. It mirrors its mute state into every one of its tracks and to
// the server, and closes its tracks when it ends.
//
//   auto pub = room->LocalParticipant()->PublishTrack(track, &opts).value();
//   pub->SetMuted(true);                     // MuteTrackRequest, and the writers go silent
//   room->LocalParticipant()->UnpublishTrack(pub->SID());
//
// A full reconnection publishes the tracks again as new publications. The mute state belongs to
// the tracks: the one an older publication of them is asked for, or reports, is that of their
// publication of the moment.
//
// Lifetime: the local participant owns its publications by shared_ptr; a publication owns its
// tracks in that closing it closes them, and holds the engine its requests go through.
// Threads: every operation may be called from any task. Mute requests leave in the order of the
// local changes; the mute callback runs after the change, with no lock held.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "proto/ruzodoz_rtc.pb.h"
#include "ruzodoz/localtrackoptions.h"
#include "ruzodoz/publication.h"

namespace webrtc {
class RTPSender;
class TrackLocal;
}  // namespace webrtc

namespace ruzodoz {

class LocalTrack;
class PCTransport;
class TrackLocalWithCodec;

using MuteFunc = std::function<core::Error(bool muted)>;

// A track of the application's own type takes part in muting by offering this.
class MuteFuncProvider {
 public:
  virtual ~MuteFuncProvider() = default;
  virtual MuteFunc GetMuteFunc() const = 0;
};

class LocalTrackPublication final : public trackPublicationBase,
                                    public std::enable_shared_from_this<LocalTrackPublication> {
 public:
  // A copy of the options, with the default source filled in.
  TrackPublicationOptions PublicationOptions() const { return opts_; }
  // The published track when it is a local track of the stack; none for simulcast.
  std::shared_ptr<webrtc::TrackLocal> TrackLocal() const;
  std::vector<std::shared_ptr<LocalTrack>> TrackLocalForSimulcast() const;
  std::shared_ptr<LocalTrack> GetSimulcastTrack(pb::VideoQuality quality) const;

  // Mutes every track of the publication and tells the server.
  void SetMuted(bool muted) { setMuted(muted, false); }
  bool IsMuted() const override;
  // The track's packets are dropped for `duration`, or until further notice when it is zero.
  void SimulateDisconnection(core::Duration duration);
  // Closes every track of the publication; errors are ignored.
  void CloseTrack();
  void SetLogger(core::Logger log);

 private:
  friend struct ModelTestAccess;
  friend class LocalParticipant;
  friend class Room;
  friend std::shared_ptr<LocalTrackPublication> NewLocalTrackPublication(
      TrackKind, std::shared_ptr<ruzodoz::Track>, TrackPublicationOptions,
      std::shared_ptr<RTCEngine>, core::Logger);

  LocalTrackPublication(TrackKind kind, std::shared_ptr<ruzodoz::Track> track,
                        TrackPublicationOptions opts, std::shared_ptr<RTCEngine> engine,
                        core::Logger log);

  // `byRemote`: the server asked, so nothing is sent back. Asked of an older publication of the
  // tracks, the change goes to their publication of the moment.
  void setMuted(bool muted, bool byRemote);
  // Publishes the tracks of `older` again: this one shares its succession and mute state.
  void succeed(const LocalTrackPublication& older);
  // The mute state a request for this publication carries: the tracks' latest.
  bool mutedForRequest() const;
  // Confirmed: this one stands for its tracks from now on, with their mute state, which the
  // server is told when the confirmation says otherwise.
  void takeOver();
  void setOnMuteChanged(std::function<void(std::shared_ptr<LocalTrackPublication>, bool)> cb);

  void addSimulcastTrack(std::shared_ptr<LocalTrack> track);
  void setBackupCodecTrack(std::shared_ptr<TrackLocalWithCodec> track);
  void setBackupCodecTracksForSimulcast(const std::vector<std::shared_ptr<LocalTrack>>& tracks);
  struct BackupTracks {
    std::shared_ptr<TrackLocalWithCodec> track;
    std::vector<std::shared_ptr<LocalTrack>> layers;
  };
  BackupTracks getBackupCodecTrack() const;
  bool backupCodecPublished() const { return backupCodecPublished_.load(); }
  // True for the one call that marks the backup codec as announced.
  bool markBackupCodecPublished();
  // Its announcement failed before the request went out.
  void unmarkBackupCodecPublished() { backupCodecPublished_.store(false); }

  // Drains the RTCP of a sender whose track reads none itself.
  void readRTCP(std::shared_ptr<webrtc::RTPSender> sender);

  // The backup codec names that must be published first, in entry order.
  std::vector<std::string> setPublishingCodecsQuality(
      const google::protobuf::RepeatedPtrField<pb::SubscribedCodec>& codecs);
  std::vector<std::string> setAudioCodecSubscribed(
      const google::protobuf::RepeatedPtrField<pb::SubscribedAudioCodec>& codecs);

  // Removes the senders of the publication's tracks, and ends it; no signalling.
  core::Error unpublish(const std::shared_ptr<PCTransport>& transport);
  // Unpublished or closed: no sender is added for it any more.
  void end();
  bool ended() const;
  // Runs `add` unless the publication has ended, and holds its unpublish off meanwhile, so that
  // whatever `add` puts on the connection the unpublish takes off; false when it had ended.
  bool unlessEnded(const std::function<void()>& add);
  // The publisher connection its tracks were added to; a full reconnection replaces it.
  void setTransport(const std::shared_ptr<PCTransport>& transport);
  bool publishedOn(const std::shared_ptr<PCTransport>& transport) const;

  // Puts the mute state into every track: a layer sends only while the publication is unmuted
  // and subscribers want the layer. Tracks added before the first mute start unmuted, as the
  // publication does.
  void applyMute();
  // The foreign tracks' mute hooks, to be run once the lock is released.
  std::vector<std::function<void()>> applyMuteLocked();
  void setLayerEnabled(bool backup, pb::VideoQuality quality, bool enabled,
                       const std::string& codec);
  core::Logger log() const;
  core::ThrottledLogger serverLog() const;

  const TrackPublicationOptions opts_;

  // Guarded by lock_ (the base's), with track_.
  std::optional<std::map<pb::VideoQuality, std::shared_ptr<LocalTrack>>> simulcastTracks_;
  std::shared_ptr<TrackLocalWithCodec> backupCodecTrack_;
  std::optional<std::map<pb::VideoQuality, std::shared_ptr<LocalTrack>>> backupCodecTracksForSimulcast_;
  // Layers the subscribers do not need; absent means enabled.
  std::map<pb::VideoQuality, bool> layerDisabled_, backupLayerDisabled_;
  std::weak_ptr<PCTransport> transport_;

  std::atomic<bool> backupCodecPublished_{false};
  // Orders senders added late (a backup codec's) with the unpublish that removes them.
  mutable std::mutex sendersMu_;
  bool ended_ = false;  // guarded by sendersMu_
  // What the publications of the same tracks share across full reconnections.
  struct Succession {
    // Orders mute changes with their requests, so the server sees them in the order they
    // happened, whichever publication of the tracks they were asked of.
    std::mutex mu;
    std::weak_ptr<LocalTrackPublication> current;  // the confirmed one that stands for the tracks
    bool muted = false;                             // the tracks' state, as last asked for
  };
  // Set before the publication is shared, never changed after.
  std::shared_ptr<Succession> succession_ = std::make_shared<Succession>();
  // The publication a change asked of this one goes to; `succession_->mu` held.
  std::shared_ptr<LocalTrackPublication> standingLocked();

  mutable std::mutex cbMu_;  // guards onMuteChanged_ and log_
  std::function<void(std::shared_ptr<LocalTrackPublication>, bool)> onMuteChanged_;
  core::Logger log_;
};

std::shared_ptr<LocalTrackPublication> NewLocalTrackPublication(
    TrackKind kind, std::shared_ptr<ruzodoz::Track> track, TrackPublicationOptions opts,
    std::shared_ptr<RTCEngine> engine, core::Logger log);

// A subscribed codec name matches a MIME type when the lower-cased MIME type ends with it.
bool codecMatches(std::string_view mimeType, std::string_view codec);

}  // namespace ruzodoz
