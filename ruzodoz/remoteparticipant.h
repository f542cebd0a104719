// Another participant of the room: its description diffed against each new one (published,
// unpublished, muted and unmuted tracks), arriving media bound to its publications, and a way to
// ask its sender for a key frame.
//
//   room callback:  OnTrackPublished = [](auto pub, auto rp) { pub->SetSubscribed(true); };
//                   OnTrackSubscribed = [](auto track, auto pub, auto rp) {
//                     rp->WritePLI(track->SSRC());   // a key frame, please
//                   };
//
// Lifetime: made and owned by the room (shared_ptr); owns its publications, holds the engine.
// A task that waits for a publication to bind media to holds the participant.
// Threads: description updates arrive on the signal reader task; media on the WebRTC stack's
// track task. Callbacks run on the task of the event, except a delayed binding, whose
// OnTrackSubscribed or OnTrackSubscriptionFailed runs on its waiting task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/task.h"
#include "ruzodoz/participant.h"

namespace webrtc {
class RTPReceiver;
class TrackRemote;
}  // namespace webrtc

namespace ruzodoz {

class RTCEngine;

// Sends a picture-loss indication for the media stream with this SSRC.
using PLIWriter = std::function<void(uint32_t ssrc)>;

class RemoteParticipant final : public baseParticipant {
 public:
  // Asks the sender of the stream `ssrc` for a key frame.
  void WritePLI(uint32_t ssrc);
  // The logger, with "isLocal" false added.
  void SetLogger(core::Logger log) override;

  // How long arriving media waits for its publication to be described, and how often it looks.
  static constexpr core::Duration kBindWait = std::chrono::seconds(5);
  static constexpr core::Duration kBindPoll = std::chrono::milliseconds(50);

 private:
  friend struct ModelTestAccess;
  friend class Room;
  friend std::shared_ptr<RemoteParticipant> newRemoteParticipant(
      std::shared_ptr<const RoomCallback>, std::shared_ptr<RTCEngine>, PLIWriter, core::Logger,
      std::shared_ptr<CallbackGate>);

  RemoteParticipant(std::shared_ptr<const RoomCallback> roomCallback,
                    std::shared_ptr<RTCEngine> engine, PLIWriter pliWriter, core::Logger log,
                    std::shared_ptr<CallbackGate> gate);

  std::shared_ptr<RemoteParticipant> self() {
    return std::static_pointer_cast<RemoteParticipant>(shared_from_this());
  }
  core::Logger engineLog() const;
  core::ThrottledLogger serverLog() const;

  // Applies a description and diffs its tracks against the publications held.
  void updateInfo(const pb::ParticipantInfo& pi);
  // Binds arriving media to the publication `trackSID`, now or once it is described.
  void addSubscribedMediaTrack(std::shared_ptr<webrtc::TrackRemote> track, const std::string& trackSID,
                               std::shared_ptr<webrtc::RTPReceiver> receiver);
  // True when the publication was there and the media is bound.
  bool bindMediaTrack(const std::shared_ptr<webrtc::TrackRemote>& track, const std::string& trackSID,
                      const std::shared_ptr<webrtc::RTPReceiver>& receiver);
  void unpublishTrack(const std::string& sid, bool sendUnpublish);
  // Drops every publication as the participant leaves: OnTrackUnsubscribed where media was bound.
  void unpublishAllTracks();

  const std::shared_ptr<RTCEngine> engine_;
  const PLIWriter pliWriter_;
  // Publications held but not yet announced: media waiting for one binds only after
  // OnTrackPublished, so that OnTrackSubscribed never comes first.
  std::mutex announceMu_;
  std::set<std::string> unannounced_;
};

// A participant with no description yet; the room registers it, then applies its first
// description, so that the callbacks that description raises find it in the room.
std::shared_ptr<RemoteParticipant> newRemoteParticipant(std::shared_ptr<const RoomCallback> roomCallback,
                                                        std::shared_ptr<RTCEngine> engine,
                                                        PLIWriter pliWriter, core::Logger log,
                                                        std::shared_ptr<CallbackGate> gate = nullptr);

}  // namespace ruzodoz
