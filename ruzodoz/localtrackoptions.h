// The options of one local publication: what the application fills for each track it
// publishes (TrackPublicationOptions) and the per-call extras (backup codec tracks).
//
//   TrackPublicationOptions opts{.Name = "test-pattern", .Source = pb::CAMERA,
//                                .VideoWidth = 320, .VideoHeight = 240};
//   auto pub = room->LocalParticipant()->PublishTrack(track, &opts, WithBackupCodec(vp9));
//
// Lifetime: plain values; the publication keeps a copy of the options it was made with.
// Threads: any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/ruzodoz_models.pb.h"

namespace ruzodoz {

class LocalTrack;
class TrackLocalWithCodec;

struct TrackPublicationOptions {
  std::string Name;
  // UNKNOWN is replaced when publishing: MICROPHONE for audio, CAMERA for video and simulcast.
  pb::TrackSource Source = pb::UNKNOWN;
  // A single track's size, sent as its one video layer; simulcast takes the layers' own sizes.
  int VideoWidth = 0;
  int VideoHeight = 0;
  // Single track only:
  bool DisableDTX = false;
  bool Stereo = false;
  std::string Stream;
  // Anything but NONE drops a single track's backup codec.
  pb::Encryption::Type Encryption = pb::Encryption::NONE;
  pb::BackupCodecPolicy BackupCodecPolicy = pb::PREFER_REGRESSION;
  // Frames carry the user timestamp and frame ID of the frame-metadata trailer.
  bool AttachUserTimestamp = false;
  bool AttachFrameId = false;
};

struct LocalTrackPublishOptions {
  // The backup codec track of a single-track publication.
  std::shared_ptr<TrackLocalWithCodec> backupCodecTrack;
  // The backup codec layer tracks of a simulcast publication.
  std::vector<std::shared_ptr<LocalTrack>> backupCodecTracks;
};

// Applied in order to an empty record; a later option overrides an earlier one.
using LocalTrackPublishOption = std::function<void(LocalTrackPublishOptions&)>;

LocalTrackPublishOption WithBackupCodec(std::shared_ptr<TrackLocalWithCodec> track);
LocalTrackPublishOption WithBackupCodecForSimulcastTrack(std::vector<std::shared_ptr<LocalTrack>> tracks);

// The packet-trailer features that the options ask for, user timestamp first.
std::vector<pb::PacketTrailerFeature> packetTrailerFeaturesFromOpts(const TrackPublicationOptions& opts);

}  // namespace ruzodoz
