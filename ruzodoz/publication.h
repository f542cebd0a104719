// Track publications: the room's record of one published track. TrackPublication is what local
// and remote publications have in common; RemoteTrackPublication is a track of another
// participant, with the media once it arrives and the application's wishes about it.
//
//   for (auto& pub : participant->TrackPublications()) {
//     if (auto rp = std::dynamic_pointer_cast<RemoteTrackPublication>(pub)) {
//       rp->SetVideoQuality(pb::LOW);
//       rp->OnRTCP([](const webrtc::rtcp::Packet& p) { ... });
//     }
//   }
//
// Lifetime: a participant owns its publications by shared_ptr; a publication holds the engine
// its requests go through. The RTCP reader task holds the publication weakly.
// Threads: every operation may be called from any task. Requests are sent and callbacks run with
// no lock of the publication held; the RTCP callback runs on the publication's RTCP reader task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "proto/ruzodoz_models.pb.h"
#include "ruzodoz/track.h"
#include "ruzodoz/utils.h"
#include "webrtc/rtcp/packets.h"

namespace webrtc {
class RTPReceiver;
class TrackRemote;
}  // namespace webrtc

namespace ruzodoz {

class RTCEngine;

extern const core::Error ErrCannotSetVideoQualityOff;  // "cannot set video quality to OFF"

class TrackPublication {
 public:
  virtual ~TrackPublication() = default;
  virtual bool IsMuted() const = 0;
  // A track is held.
  virtual bool IsSubscribed() const = 0;
  virtual TrackKind Kind() const = 0;
  // The track info's MIME type, else that of its first codec that has one.
  virtual std::string MimeType() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string SID() const = 0;
  // UNKNOWN until the server's track info is known.
  virtual pb::TrackSource Source() const = 0;
  virtual std::shared_ptr<ruzodoz::Track> Track() const = 0;
  // A copy of the server's track info; none before it is known.
  virtual std::optional<pb::TrackInfo> TrackInfo() const = 0;
};

// The state every publication shares: name, SID, kind, muted flag, the server's track info and
// the held track.
class trackPublicationBase : public TrackPublication {
 public:
  bool IsMuted() const override { return isMuted_.load(); }
  bool IsSubscribed() const override;
  TrackKind Kind() const override;
  std::string MimeType() const override;
  std::string Name() const override;
  std::string SID() const override;
  pb::TrackSource Source() const override;
  std::shared_ptr<ruzodoz::Track> Track() const override;
  std::optional<pb::TrackInfo> TrackInfo() const override;

  // Takes the server's track info: name, SID, muted flag, kind (AUDIO and VIDEO only) and the
  // info itself.
  void updateInfo(const pb::TrackInfo& info);

 protected:
  explicit trackPublicationBase(std::shared_ptr<RTCEngine> engine);
  std::shared_ptr<const pb::TrackInfo> info() const;
  void setKind(TrackKind kind);
  void setName(std::string name);
  core::Logger engineLog() const;

  const std::shared_ptr<RTCEngine> engine_;
  std::atomic<bool> isMuted_{false};

  // Guards track_ and the fields the publications built on this base add.
  mutable std::shared_mutex lock_;
  std::shared_ptr<ruzodoz::Track> track_;

 private:
  mutable std::mutex infoMu_;  // the fields below change together with each track info
  TrackKind kind_;
  std::string sid_;
  std::string name_;
  std::shared_ptr<const pb::TrackInfo> info_;
};

class RemoteTrackPublication final : public trackPublicationBase,
                                     public std::enable_shared_from_this<RemoteTrackPublication> {
 public:
  // False after SetSubscribed(false) until media is bound again: the binding of the track the
  // server stops sending is otherwise kept.
  bool IsSubscribed() const override;

  std::shared_ptr<webrtc::TrackRemote> TrackRemote() const;
  std::shared_ptr<webrtc::RTPReceiver> Receiver() const;

  // Asks the server to subscribe to this track or to stop.
  core::Error SetSubscribed(bool subscribed);
  bool IsEnabled() const;
  void SetEnabled(bool enabled);
  void SetVideoDimensions(uint32_t width, uint32_t height);
  // OFF is refused with ErrCannotSetVideoQualityOff.
  core::Error SetVideoQuality(pb::VideoQuality quality);
  // Called with every RTCP packet the publisher's side sends about this track.
  void OnRTCP(std::function<void(const webrtc::rtcp::Packet&)> callback);

 private:
  friend struct ModelTestAccess;
  friend class RemoteParticipant;
  friend class Room;
  friend std::shared_ptr<RemoteTrackPublication> newRemoteTrackPublication(
      std::shared_ptr<RTCEngine>, std::string, std::shared_ptr<CallbackGate>);

  RemoteTrackPublication(std::shared_ptr<RTCEngine> engine, std::string participantID,
                         std::shared_ptr<CallbackGate> gate);

  // Sends the full set of wishes (enabled, size, quality) as one settings message.
  void updateSettings();
  // Binds arriving media and starts reading its RTCP.
  void setReceiverAndTrack(std::shared_ptr<webrtc::RTPReceiver> receiver,
                           std::shared_ptr<webrtc::TrackRemote> track);
  static void rtcpWorker(std::weak_ptr<RemoteTrackPublication> weak,
                         std::shared_ptr<webrtc::RTPReceiver> receiver);

  const std::string participantID_;
  const std::shared_ptr<CallbackGate> gate_;  // the room's: no RTCP callback once it is torn down
  // Guarded by lock_.
  std::shared_ptr<webrtc::RTPReceiver> receiver_;
  std::function<void(const webrtc::rtcp::Packet&)> onRTCP_;
  bool disabled_ = false;
  bool unsubscribed_ = false;
  std::optional<uint32_t> videoWidth_, videoHeight_;
  std::optional<pb::VideoQuality> videoQuality_;
};

std::shared_ptr<RemoteTrackPublication> newRemoteTrackPublication(
    std::shared_ptr<RTCEngine> engine, std::string participantID,
    std::shared_ptr<CallbackGate> gate = nullptr);

}  // namespace ruzodoz
