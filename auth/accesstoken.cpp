/*
 * Gathers the claims of one token through chained setters and turns them into a signed JSON Web
 * Token on demand. The setters edit one grant record in place and return the same object, so a
 * later call on the same claim replaces the earlier one, except for attributes, which merge. ToJWT
 * checks the keys and the room configuration, converts the record to JSON, adds the issuer,
 * subject and times, and passes the text to the signer. It is const, so one object can sign
 * repeatedly, each time with fresh times.
 */
#include "auth/accesstoken.h"

#include "auth/jwt.h"
#include "core/log.h"

namespace ruzodoz::auth {

const core::Error ErrKeysMissing = core::Error::New("missing API key or secret key");
const core::Error ErrTokenSerialization = core::Error::New("cannot serialise token claims");

AccessToken::AccessToken(std::string apiKey, std::string secret)
    : apiKey_(std::move(apiKey)), secret_(std::move(secret)) {}

AccessToken NewAccessToken(std::string apiKey, std::string secret) {
  return AccessToken(std::move(apiKey), std::move(secret));
}

AccessToken& AccessToken::SetVideoGrant(VideoGrant grant) {
  grant_.Video = std::move(grant);
  return *this;
}
AccessToken& AccessToken::SetSIPGrant(SIPGrant grant) {
  grant_.SIP = grant;
  return *this;
}
AccessToken& AccessToken::SetAgentGrant(AgentGrant grant) {
  grant_.Agent = grant;
  return *this;
}
AccessToken& AccessToken::SetInferenceGrant(InferenceGrant grant) {
  grant_.Inference = grant;
  return *this;
}
AccessToken& AccessToken::SetObservabilityGrant(ObservabilityGrant grant) {
  grant_.Observability = grant;
  return *this;
}
AccessToken& AccessToken::SetIdentity(std::string identity) {
  grant_.Identity = std::move(identity);
  return *this;
}
AccessToken& AccessToken::SetName(std::string name) {
  grant_.Name = std::move(name);
  return *this;
}
AccessToken& AccessToken::SetMetadata(std::string metadata) {
  grant_.Metadata = std::move(metadata);
  return *this;
}
AccessToken& AccessToken::SetAttributes(const std::map<std::string, std::string>& attrs) {
  for (const auto& [k, v] : attrs) grant_.Attributes[k] = v;
  return *this;
}
AccessToken& AccessToken::SetKind(pb::ParticipantInfo::Kind kind) {
  grant_.SetParticipantKind(kind);
  return *this;
}
AccessToken& AccessToken::SetKindDetail(const std::vector<pb::ParticipantInfo::KindDetail>& details) {
  grant_.SetKindDetail(details);
  return *this;
}
// Replaces the whole configuration, including dispatches stored by an earlier SetAgents, so
// SetRoomConfig has to come first when both are used.
AccessToken& AccessToken::SetRoomConfig(pb::RoomConfiguration config) {
  grant_.RoomConfig = RoomConfiguration{std::move(config)};
  return *this;
}
AccessToken& AccessToken::SetAgents(std::vector<pb::RoomAgentDispatch> agents) {
  if (!grant_.RoomConfig) grant_.RoomConfig.emplace();
  auto* list = grant_.RoomConfig->Message.mutable_agents();
  // Only the dispatch list is emptied; the other fields of an existing configuration stay.
  list->Clear();
  for (auto& a : agents) *list->Add() = std::move(a);
  return *this;
}
AccessToken& AccessToken::SetRoomPreset(std::string preset) {
  grant_.RoomPreset = std::move(preset);
  return *this;
}
AccessToken& AccessToken::SetSha256(std::string sha) {
  grant_.Sha256 = std::move(sha);
  return *this;
}
AccessToken& AccessToken::SetValidFor(std::chrono::nanoseconds validFor) {
  validFor_ = validFor;
  return *this;
}
AccessToken& AccessToken::SetAllowSensitiveCredentials(bool allow) {
  allowSensitiveCredentials_ = allow;
  return *this;
}

namespace {
// Rounds towards minus infinity, so half a second before the epoch gives -1 and not 0.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole seconds of `now + validity`, summed in parts so that no validity can overflow.
int64_t ExpirySeconds(std::chrono::system_clock::time_point now, std::chrono::nanoseconds validity) {
  constexpr int64_t kNano = 1'000'000'000;
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t v = validity.count();
  // With now at 10.7 s and a validity of 1.5 s the whole parts are 10 and 1, the remainders 0.7
  // and 0.5 s; the remainders carry one second, giving 12.
  const int64_t ts = t / kNano, tr = t % kNano, vs = v / kNano, vr = v % kNano;
  const int64_t carry = tr + vr;  // both non-negative after the Unix epoch
  // Division truncates towards zero, so a negative carry is shifted first to round down like
  // UnixSeconds.
  return ts + vs + (carry >= 0 ? carry / kNano : (carry - kNano + 1) / kNano);
}

// The JSON library throws on strings that are not valid UTF-8. The exception becomes an error that
// still matches ErrTokenSerialization and carries the library's own text.
core::Result<std::string> Dump(const nlohmann::json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return core::Fail(core::Error::Wrapping(ErrTokenSerialization.Text() + ": " + e.what(),
                                            ErrTokenSerialization));
  }
}
}  // namespace

core::Result<std::string> AccessToken::ToJWT() const {
  // Checked before anything else, so an object without keys reports this error whatever its grants
  // hold.
  if (apiKey_.empty() || secret_.empty()) return core::Fail(ErrKeysMissing);
  if (grant_.RoomConfig && !allowSensitiveCredentials_) {
    if (core::Error err = grant_.RoomConfig->CheckCredentials()) return core::Fail(err);
  }

  // Zero and negative values mean the default: -5 s gives six hours, or 21600 s.
  const auto validity = validFor_ > std::chrono::nanoseconds::zero()
                            ? validFor_
                            : std::chrono::nanoseconds(kDefaultValidity);
  // The clock is read once for nbf and again for exp, so exp - nbf can be one second above the
  // validity when a second boundary falls between the reads.
  const int64_t nbf = UnixSeconds(std::chrono::system_clock::now());
  const int64_t exp = ExpirySeconds(std::chrono::system_clock::now(), validity);

  // Of the claims, only the room configuration can fail here; bad UTF-8 in the others surfaces in
  // Dump.
  auto payload = ToJSON(grant_);
  if (!payload) return core::Fail(payload.error());
  // No grant key is a registered claim name; set these last so none could be overridden.
  (*payload)["iss"] = apiKey_;
  // Without an identity the subject is left out and not written as an empty string.
  if (!grant_.Identity.empty()) (*payload)["sub"] = grant_.Identity;
  (*payload)["nbf"] = nbf;
  (*payload)["exp"] = exp;

  auto payloadText = Dump(*payload);
  if (!payloadText) return core::Fail(payloadText.error());
  static const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";
  return jwt::SignHS256(kHeader, *payloadText, secret_);
}

core::Error AccessToken::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddString("APIKey", apiKey_);
  enc.AddString("ValidFor", core::ToLogValue(validFor_));
  enc.AddBool("AllowSensitiveCredentials", allowSensitiveCredentials_);
  enc.AddObject("Grants", [this](ObjectEncoder& e) { return grant_.MarshalLogObject(e); });
  return {};
}

std::string LogDescription(const AccessToken& t) {
  TextObjectEncoder enc;
  t.MarshalLogObject(enc);
  return enc.Text();
}

std::ostream& operator<<(std::ostream& os, const AccessToken& t) { return os << LogDescription(t); }

}  // namespace ruzodoz::auth
