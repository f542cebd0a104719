// The access token with which a client joins a room: a JSON Web Token signed with
// HMAC-SHA256 under the API secret.
//
//   auto token = auth::NewAccessToken(key, secret);
//   auth::VideoGrant grant;
//   grant.RoomJoin = true;
//   grant.Room = "my-room";
//   auto jwt = token.SetVideoGrant(grant).SetIdentity("alice").ToJWT();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "auth/grants.h"
#include "core/error.h"

namespace ruzodoz::auth {

extern const core::Error ErrKeysMissing;          // "missing API key or secret key"
extern const core::Error ErrTokenSerialization;   // the claims could not be written as JSON

// Validity of a token whose validFor is zero or negative.
inline constexpr std::chrono::hours kDefaultValidity{6};

class AccessToken {
 public:
  AccessToken(std::string apiKey, std::string secret);

  AccessToken& SetVideoGrant(VideoGrant grant);
  AccessToken& AddGrant(VideoGrant grant) { return SetVideoGrant(std::move(grant)); }
  AccessToken& SetSIPGrant(SIPGrant grant);
  AccessToken& AddSIPGrant(SIPGrant grant) { return SetSIPGrant(grant); }
  AccessToken& SetAgentGrant(AgentGrant grant);
  AccessToken& SetInferenceGrant(InferenceGrant grant);
  AccessToken& SetObservabilityGrant(ObservabilityGrant grant);
  AccessToken& SetIdentity(std::string identity);
  AccessToken& SetName(std::string name);
  AccessToken& SetMetadata(std::string metadata);
  // Adds every pair to the attribute map; existing keys are overwritten, others kept.
  AccessToken& SetAttributes(const std::map<std::string, std::string>& attrs);
  AccessToken& SetKind(pb::ParticipantInfo::Kind kind);
  AccessToken& SetKindDetail(const std::vector<pb::ParticipantInfo::KindDetail>& details);
  AccessToken& SetRoomConfig(pb::RoomConfiguration config);
  // Replaces the agent dispatches of the room configuration, creating it when absent.
  AccessToken& SetAgents(std::vector<pb::RoomAgentDispatch> agents);
  AccessToken& SetRoomPreset(std::string preset);
  AccessToken& SetSha256(std::string sha);
  AccessToken& SetValidFor(std::chrono::nanoseconds validFor);
  // Signs a room configuration without checking it for upload credentials.
  AccessToken& SetAllowSensitiveCredentials(bool allow);

  const ClaimGrants& GetGrants() const { return grant_; }
  ClaimGrants& GetGrants() { return grant_; }

  // The signed compact token. The record is left as it is, so a failed signing can be
  // retried once the record is mended.
  core::Result<std::string> ToJWT() const;

  // The API key, the validity and the grants; never the secret.
  core::Error MarshalLogObject(ObjectEncoder& enc) const;

 private:
  std::string apiKey_;
  std::string secret_;
  ClaimGrants grant_;
  std::chrono::nanoseconds validFor_{0};
  bool allowSensitiveCredentials_ = false;
};

AccessToken NewAccessToken(std::string apiKey, std::string secret);

std::string LogDescription(const AccessToken& t);
std::ostream& operator<<(std::ostream& os, const AccessToken& t);

}  // namespace ruzodoz::auth
