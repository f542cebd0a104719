// Grant claims of an access token: who the participant is and what it may do in a room.
//
// Optional flags are three-valued: absent, true or false. Absent flags are left out of the
// token and the getters report a fixed default for them; a flag set to false is written.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "proto/ruzodoz_models.pb.h"

namespace ruzodoz::auth {

// The object encoder of a structured log description.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual void AddString(std::string_view key, std::string_view value) = 0;
  virtual void AddBool(std::string_view key, bool value) = 0;
  virtual void AddStrings(std::string_view key, const std::vector<std::string>& values) = 0;
  virtual void AddObject(std::string_view key,
                         const std::function<core::Error(ObjectEncoder&)>& marshal) = 0;
};

// Writes a description as "{Key: value, Nested: {...}, List: [a b]}" text.
class TextObjectEncoder : public ObjectEncoder {
 public:
  void AddString(std::string_view key, std::string_view value) override;
  void AddBool(std::string_view key, bool value) override;
  void AddStrings(std::string_view key, const std::vector<std::string>& values) override;
  void AddObject(std::string_view key,
                 const std::function<core::Error(ObjectEncoder&)>& marshal) override;
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_;
};

// Text forms of protocol enumerations: the schema name in lower case, or the decimal digits of
// a value the schema does not name. Reading upper-cases the text and looks it up.
std::string kindFromProto(pb::ParticipantInfo::Kind kind);
// STANDARD for a text that names no kind (the empty text included).
pb::ParticipantInfo::Kind kindToProto(std::string_view text);
std::vector<std::string> kindDetailsFromProto(const std::vector<pb::ParticipantInfo::KindDetail>& details);
// Texts that name no kind detail are skipped.
std::vector<pb::ParticipantInfo::KindDetail> kindDetailsToProto(const std::vector<std::string>& texts);
std::string sourceToString(pb::TrackSource source);
// UNKNOWN for a text that names no source.
pb::TrackSource sourceFromString(std::string_view text);

struct VideoGrant {
  bool RoomCreate = false;
  bool RoomList = false;
  bool RoomRecord = false;
  bool RoomAdmin = false;
  bool RoomJoin = false;
  std::string Room;
  std::optional<bool> CanPublish;
  std::optional<bool> CanSubscribe;
  std::optional<bool> CanPublishData;
  // Text forms of track sources; empty allows every source.
  std::vector<std::string> CanPublishSources;
  std::optional<bool> CanUpdateOwnMetadata;
  bool IngressAdmin = false;
  bool Hidden = false;
  bool Recorder = false;
  bool Agent = false;
  std::optional<bool> CanSubscribeMetrics;
  std::optional<bool> CanManageAgentSession;
  std::string DestinationRoom;

  void SetCanPublish(bool v) { CanPublish = v; }
  void SetCanPublishData(bool v) { CanPublishData = v; }
  void SetCanSubscribe(bool v) { CanSubscribe = v; }
  void SetCanUpdateOwnMetadata(bool v) { CanUpdateOwnMetadata = v; }
  void SetCanSubscribeMetrics(bool v) { CanSubscribeMetrics = v; }
  void SetCanManageAgentSession(bool v) { CanManageAgentSession = v; }
  void SetCanPublishSources(const std::vector<pb::TrackSource>& sources);

  bool GetCanPublish() const { return CanPublish.value_or(true); }
  bool GetCanSubscribe() const { return CanSubscribe.value_or(true); }
  bool GetCanPublishData() const { return CanPublishData.value_or(GetCanPublish()); }
  bool GetCanUpdateOwnMetadata() const { return CanUpdateOwnMetadata.value_or(false); }
  bool GetCanSubscribeMetrics() const { return CanSubscribeMetrics.value_or(false); }
  bool GetCanManageAgentSession() const { return CanManageAgentSession.value_or(false); }

  bool GetCanPublishSource(pb::TrackSource source) const;
  std::vector<pb::TrackSource> GetCanPublishSources() const;

  // False for an absent (null) permission.
  bool MatchesPermission(const pb::ParticipantPermission* permission) const;
  // Nothing changes for an absent (null) permission.
  void UpdateFromPermission(const pb::ParticipantPermission* permission);
  pb::ParticipantPermission ToPermission() const;

  VideoGrant Clone() const { return *this; }
  core::Error MarshalLogObject(ObjectEncoder& enc) const;

  bool operator==(const VideoGrant&) const = default;
};

struct SIPGrant {
  bool Admin = false;
  bool Call = false;
  SIPGrant Clone() const { return *this; }
  core::Error MarshalLogObject(ObjectEncoder& enc) const;
  bool operator==(const SIPGrant&) const = default;
};

struct AgentGrant {
  bool Admin = false;
  bool SimulationAdmin = false;
  AgentGrant Clone() const { return *this; }
  core::Error MarshalLogObject(ObjectEncoder& enc) const;
  bool operator==(const AgentGrant&) const = default;
};

struct InferenceGrant {
  bool Perform = false;
  InferenceGrant Clone() const { return *this; }
  core::Error MarshalLogObject(ObjectEncoder& enc) const;
  bool operator==(const InferenceGrant&) const = default;
};

struct ObservabilityGrant {
  bool Write = false;
  ObservabilityGrant Clone() const { return *this; }
  core::Error MarshalLogObject(ObjectEncoder& enc) const;
  bool operator==(const ObservabilityGrant&) const = default;
};

// The room configuration carried in a grant: the protocol message, written in the canonical
// Protocol Buffers JSON mapping.
struct RoomConfiguration {
  pb::RoomConfiguration Message;

  RoomConfiguration Clone() const { return *this; }
  core::Result<std::string> MarshalJSON() const;
  // Accepts incomplete messages and drops unknown fields. On failure the record is unchanged.
  core::Error UnmarshalJSON(std::string_view data);
  // ErrSensitiveCredentials when an egress output uploads with a credential or streams out.
  core::Error CheckCredentials() const;
  // The message's text form with every upload credential and stream URL replaced.
  std::string RedactedText() const;

  bool operator==(const RoomConfiguration& o) const;
};

struct ClaimGrants {
  std::string Identity;
  std::string Name;
  std::string Kind;
  std::vector<std::string> KindDetails;
  std::optional<VideoGrant> Video;
  std::optional<SIPGrant> SIP;
  std::optional<AgentGrant> Agent;
  std::optional<InferenceGrant> Inference;
  std::optional<ObservabilityGrant> Observability;
  std::optional<RoomConfiguration> RoomConfig;
  std::string RoomPreset;
  std::string Sha256;
  std::string Metadata;
  std::map<std::string, std::string> Attributes;

  void SetParticipantKind(pb::ParticipantInfo::Kind kind) { Kind = kindFromProto(kind); }
  pb::ParticipantInfo::Kind GetParticipantKind() const { return kindToProto(Kind); }
  void SetKindDetail(const std::vector<pb::ParticipantInfo::KindDetail>& details) {
    KindDetails = kindDetailsFromProto(details);
  }
  std::vector<pb::ParticipantInfo::KindDetail> GetKindDetails() const {
    return kindDetailsToProto(KindDetails);
  }
  std::optional<pb::RoomConfiguration> GetRoomConfiguration() const;

  ClaimGrants Clone() const { return *this; }
  // Name, metadata, attributes and the digest are left out; so is every upload credential of
  // the room configuration.
  core::Error MarshalLogObject(ObjectEncoder& enc) const;

  bool operator==(const ClaimGrants&) const = default;
};

// JSON objects of the token payload, with the omission rules of each field.
nlohmann::json ToJSON(const VideoGrant& g);
nlohmann::json ToJSON(const SIPGrant& g);
nlohmann::json ToJSON(const AgentGrant& g);
nlohmann::json ToJSON(const InferenceGrant& g);
nlohmann::json ToJSON(const ObservabilityGrant& g);
core::Result<nlohmann::json> ToJSON(const ClaimGrants& g);

// Reads grant claims from a token payload; unknown keys are ignored, a key of the wrong type
// is an error.
core::Result<ClaimGrants> ClaimGrantsFromJSON(const nlohmann::json& j);

// Log descriptions as text, for core::Logger values.
std::string LogDescription(const ClaimGrants& g);
std::string LogDescription(const VideoGrant& g);
std::ostream& operator<<(std::ostream& os, const ClaimGrants& g);
std::ostream& operator<<(std::ostream& os, const VideoGrant& g);

extern const core::Error ErrSensitiveCredentials;  // "room configuration should not contain sensitive credentials"
extern const core::Error ErrInvalidClaims;         // a payload key holds the wrong JSON type

}  // namespace ruzodoz::auth
