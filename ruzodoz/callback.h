// The records through which an application hears what happens in a room: RoomCallback for the
// room-level events, with the participant-level ParticipantCallback built in.
//
//   RoomCallback cb;
//   cb.OnParticipantConnected = [](std::shared_ptr<RemoteParticipant> p) { ... };
//   cb.OnTrackSubscribed = [](auto track, auto pub, auto rp) { ... };
//   auto room = ConnectToRoom(url, info, &cb);
//
// An empty std::function is an absent callback. NewRoomCallback() and NewParticipantCallback()
// fill every field with a no-op; Merge overlays only the fields the other record sets.
//
// Lifetime: records are values; the room and every participant hold copies, so changing the
// application's record after handing it over changes nothing.
// Threads: OnParticipantConnected, OnParticipantDisconnected, OnActiveSpeakersChanged,
// OnRoomMetadataChanged, OnRecordingStatusChanged and OnRoomMoved run each on a task of their
// own; every other callback runs on the task that raised the event (the signal reader, a data
// channel's task, a media task or the application's publishing call), with no lock of the room
// or a participant held, so a callback may call the room's getters. A participant-level event
// calls the participant's own record first, then the room's. No callback about a local
// publication comes before its OnLocalTrackPublished: one the server caused earlier waits for it
// and runs right after it, on the publishing call's task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/ruzodoz_models.pb.h"

namespace webrtc {
class TrackRemote;
}

namespace ruzodoz {

class DataPacket;
class LocalParticipant;
class LocalTrackPublication;
class Participant;
class RemoteParticipant;
class RemoteTrackPublication;
class TrackPublication;

// Who sent a data packet, and on which topic.
struct DataReceiveParams {
  std::shared_ptr<RemoteParticipant> Sender;  // null when the room does not know the sender
  std::string SenderIdentity;
  std::string Topic;
};

struct TranscriptionSegment {
  std::string ID;
  std::string Text;
  std::string Language;
  uint64_t StartTime = 0;
  uint64_t EndTime = 0;
  bool Final = false;
  bool operator==(const TranscriptionSegment&) const = default;
};

// "leave requested by user", "duplicate identity", ...: why the room was disconnected.
using DisconnectionReason = std::string;

using ParticipantAttributesChangedFunc =
    std::function<void(const std::map<std::string, std::string>& changed,
                       std::shared_ptr<Participant> p)>;

struct ParticipantCallback {
  std::function<void(std::shared_ptr<LocalTrackPublication>, std::shared_ptr<LocalParticipant>)>
      OnLocalTrackPublished;
  // While the room is connected, this says that the publication's tracks are published no more;
  // a full reconnection raises it for the old session's publications while the room is
  // reconnecting, and publishes their tracks again (see localparticipant.h).
  std::function<void(std::shared_ptr<LocalTrackPublication>, std::shared_ptr<LocalParticipant>)>
      OnLocalTrackUnpublished;
  std::function<void(std::shared_ptr<TrackPublication>, std::shared_ptr<Participant>)> OnTrackMuted;
  std::function<void(std::shared_ptr<TrackPublication>, std::shared_ptr<Participant>)>
      OnTrackUnmuted;
  std::function<void(const std::string& oldMetadata, std::shared_ptr<Participant>)>
      OnMetadataChanged;
  ParticipantAttributesChangedFunc OnAttributesChanged;
  std::function<void(std::shared_ptr<Participant>)> OnIsSpeakingChanged;
  std::function<void(const pb::ConnectionQualityInfo&, std::shared_ptr<Participant>)>
      OnConnectionQualityChanged;
  std::function<void(std::shared_ptr<webrtc::TrackRemote>, std::shared_ptr<RemoteTrackPublication>,
                     std::shared_ptr<RemoteParticipant>)>
      OnTrackSubscribed;
  std::function<void(std::shared_ptr<webrtc::TrackRemote>, std::shared_ptr<RemoteTrackPublication>,
                     std::shared_ptr<RemoteParticipant>)>
      OnTrackUnsubscribed;
  std::function<void(const std::string& trackSID, std::shared_ptr<RemoteParticipant>)>
      OnTrackSubscriptionFailed;
  std::function<void(std::shared_ptr<RemoteTrackPublication>, std::shared_ptr<RemoteParticipant>)>
      OnTrackPublished;
  std::function<void(std::shared_ptr<RemoteTrackPublication>, std::shared_ptr<RemoteParticipant>)>
      OnTrackUnpublished;
  std::function<void(const std::string& data, const DataReceiveParams&)> OnDataReceived;
  std::function<void(std::shared_ptr<DataPacket>, const DataReceiveParams&)> OnDataPacket;
  std::function<void(const std::vector<TranscriptionSegment>&, std::shared_ptr<Participant>,
                     std::shared_ptr<TrackPublication>)>
      OnTranscriptionReceived;

  // Every field present in `other` replaces this record's.
  void Merge(const ParticipantCallback& other);
};

// The participant-level fields are inherited, so `cb.OnTrackMuted` reads as on the record itself.
struct RoomCallback : ParticipantCallback {
  std::function<void()> OnDisconnected;
  std::function<void(const DisconnectionReason&)> OnDisconnectedWithReason;
  std::function<void(std::shared_ptr<RemoteParticipant>)> OnParticipantConnected;
  std::function<void(std::shared_ptr<RemoteParticipant>)> OnParticipantDisconnected;
  std::function<void(const std::vector<std::shared_ptr<Participant>>&)> OnActiveSpeakersChanged;
  std::function<void(const std::string& metadata)> OnRoomMetadataChanged;
  std::function<void(bool isRecording)> OnRecordingStatusChanged;
  std::function<void(const std::string& roomName, const std::string& token)> OnRoomMoved;
  std::function<void()> OnReconnecting;
  std::function<void()> OnReconnected;
  std::function<void(std::shared_ptr<LocalTrackPublication>, std::shared_ptr<LocalParticipant>)>
      OnLocalTrackSubscribed;

  // The room fields present in `other` replace this record's, then the participant fields merge.
  // A null `other` changes nothing.
  void Merge(const RoomCallback* other);
};

ParticipantCallback NewParticipantCallback();
RoomCallback NewRoomCallback();

}  // namespace ruzodoz
