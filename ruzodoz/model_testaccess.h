// The room model's internal operations, as the room calls them, for the model's tests.
#pragma once

#include <memory>
#include <string>

#include "ruzodoz/localpublication.h"
#include "ruzodoz/participant.h"
#include "ruzodoz/publication.h"
#include "ruzodoz/remoteparticipant.h"

namespace ruzodoz {

// Each function forwards to one member of the participant or publication it is given and hands
// back that member's result where there is one. The struct holds no state, so a test sees the same
// effects as a direct call, including any callbacks the member raises. For participants, access
// rests on the friend declaration in baseParticipant, which opens members such as setIsSpeaking.
struct ModelTestAccess {
  static void UpdateInfo(RemoteParticipant& rp, const pb::ParticipantInfo& pi) { rp.updateInfo(pi); }
  static void AddMedia(RemoteParticipant& rp, std::shared_ptr<webrtc::TrackRemote> track,
                       const std::string& sid, std::shared_ptr<webrtc::RTPReceiver> receiver) {
    // The track and the receiver arrive by value and are moved on, so a test that wants to inspect
    // them afterwards must keep its own shared_ptr.
    rp.addSubscribedMediaTrack(std::move(track), sid, std::move(receiver));
  }
  static void UnpublishAll(RemoteParticipant& rp) { rp.unpublishAllTracks(); }
  // An event is raised only when the value changes, so passing the same state twice gives one
  // callback.
  static void SetSpeaking(baseParticipant& p, bool s) { p.setIsSpeaking(s); }
  // The result is null both for an unknown sid and for a publication of another type, because the
  // cast of a null pointer is null too.
  static std::shared_ptr<RemoteTrackPublication> RemotePublication(RemoteParticipant& rp,
                                                                   const std::string& sid) {
    return std::dynamic_pointer_cast<RemoteTrackPublication>(rp.getPublication(sid));
  }

  static void SetMuted(LocalTrackPublication& p, bool muted, bool byRemote) { p.setMuted(muted, byRemote); }
  static void OnMuteChanged(LocalTrackPublication& p,
                            std::function<void(std::shared_ptr<LocalTrackPublication>, bool)> cb) {
    p.setOnMuteChanged(std::move(cb));
  }
  static void AddLayer(LocalTrackPublication& p, std::shared_ptr<LocalTrack> t) { p.addSimulcastTrack(std::move(t)); }
  static void SetBackup(LocalTrackPublication& p, std::shared_ptr<TrackLocalWithCodec> t) {
    p.setBackupCodecTrack(std::move(t));
  }
  static void SetBackupLayers(LocalTrackPublication& p, const std::vector<std::shared_ptr<LocalTrack>>& t) {
    p.setBackupCodecTracksForSimulcast(t);
  }
  static bool MarkBackupPublished(LocalTrackPublication& p) { return p.markBackupCodecPublished(); }
  static std::vector<std::string> CodecsQuality(LocalTrackPublication& p,
                                                const google::protobuf::RepeatedPtrField<pb::SubscribedCodec>& c) {
    return p.setPublishingCodecsQuality(c);
  }
  static std::vector<std::string> AudioCodecs(
      LocalTrackPublication& p, const google::protobuf::RepeatedPtrField<pb::SubscribedAudioCodec>& c) {
    return p.setAudioCodecSubscribed(c);
  }
  static core::Error Unpublish(LocalTrackPublication& p, const std::shared_ptr<PCTransport>& t) {
    return p.unpublish(t);
  }
};

}  // namespace ruzodoz
