// The server-message dispatcher: routes each SignalResponse kind to its SignalProcessor
// operation, converting session descriptions and trickled candidates on the way.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "proto/ruzodoz_models.pb.h"
#include "proto/ruzodoz_rtc.pb.h"
#include "signalling/errors.h"
#include "signalling/rtc_values.h"

namespace ruzodoz::signalling {

using MidToTrackID = std::map<std::string, std::string>;

// What the dispatcher calls; the engine implements it. Operations run on the dispatching task
// and must not call the signal transport's Close, Join or Reconnect.
class SignalProcessor {
 public:
  virtual ~SignalProcessor() = default;
  virtual void OnAnswer(const SessionDescription& sd, uint32_t answerID,
                        const MidToTrackID& midToTrackID) = 0;
  virtual void OnConnectionQuality(
      const google::protobuf::RepeatedPtrField<pb::ConnectionQualityInfo>& updates) = 0;
  virtual core::Error OnJoinResponse(const pb::JoinResponse& res) = 0;
  virtual void OnLeave(const pb::LeaveRequest& leave) = 0;
  virtual void OnLocalTrackPublished(const pb::TrackPublishedResponse& res) = 0;
  virtual void OnLocalTrackSubscribed(const pb::TrackSubscribed& res) = 0;
  virtual void OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse& res) = 0;
  virtual void OnMediaSectionsRequirement(const pb::MediaSectionsRequirement& req) = 0;
  virtual void OnOffer(const SessionDescription& sd, uint32_t offerID,
                       const MidToTrackID& midToTrackID) = 0;
  virtual void OnParticipantUpdate(
      const google::protobuf::RepeatedPtrField<pb::ParticipantInfo>& participants) = 0;
  virtual core::Error OnReconnectResponse(const pb::ReconnectResponse& res) = 0;
  virtual void OnRoomMoved(const pb::RoomMovedResponse& res) = 0;
  virtual void OnRoomUpdate(const pb::Room& room) = 0;
  virtual void OnSpeakersChanged(
      const google::protobuf::RepeatedPtrField<pb::SpeakerInfo>& speakers) = 0;
  virtual void OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& update) = 0;
  virtual void OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& update) = 0;
  virtual void OnTokenRefresh(const std::string& token) = 0;
  virtual void OnTrackRemoteMuted(const pb::MuteTrackRequest& req) = 0;
  virtual void OnTrickle(const ICECandidateInit& init, pb::SignalTarget target) = 0;
};

class SignalHandler {
 public:
  virtual ~SignalHandler() = default;
  // `message` should be a SignalResponse; anything else (or none) is ErrInvalidMessageType.
  virtual core::Error HandleMessage(const google::protobuf::Message* message) = 0;
  virtual void SetLogger(core::Logger logger) = 0;
};

class signalhandlerUnimplemented : public SignalHandler {
 public:
  core::Error HandleMessage(const google::protobuf::Message*) override { return {}; }
  void SetLogger(core::Logger) override {}
};

struct SignalHandlerParams {
  core::Logger Logger;
  // Held weakly: the engine owns the dispatcher and is its processor.
  std::weak_ptr<SignalProcessor> Processor;
  // Throttles the lines that the server's messages raise here, shared with the processor's own;
  // empty: one of the dispatcher's own.
  std::shared_ptr<core::LogThrottle> ServerLogs;
};

std::shared_ptr<SignalHandler> NewSignalHandler(SignalHandlerParams params);

// Conversions between protocol and WebRTC values.

// None when the SDP text is empty.
std::optional<pb::SessionDescription> ToProtoSessionDescription(const SessionDescription& sd,
                                                                uint32_t id,
                                                                const MidToTrackID& midToTrackID);

struct ProtoSessionDescription {
  SessionDescription description;
  uint32_t id = 0;
  MidToTrackID midToTrackID;
};
ProtoSessionDescription FromProtoSessionDescription(const pb::SessionDescription& sd);

// candidateInit is the JSON object {"candidate","sdpMid","sdpMLineIndex","usernameFragment"},
// absent values as null.
pb::TrickleRequest ToProtoTrickle(const ICECandidateInit& init, pb::SignalTarget target,
                                  bool final);
// A candidateInit that is not such an object (or has a value of the wrong type or range) is an
// error.
core::Result<ICECandidateInit> FromProtoTrickle(const pb::TrickleRequest& trickle);

std::vector<ICEServer> FromProtoIceServers(
    const google::protobuf::RepeatedPtrField<pb::ICEServer>& iceservers);

// The message's text form with ICE-server credentials blanked, for log lines.
std::string RedactedText(const google::protobuf::Message& message);

}  // namespace ruzodoz::signalling
