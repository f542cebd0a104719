/*
 * Holds the conversions of the claim records: enum values to and from lower-case text, grants to
 * and from participant permissions, and whole records to and from JSON. Permissions and kinds are
 * stored as text and turned into enum values on request. Writing leaves out empty values, and
 * reading treats an absent or null key as unset, so the two directions fit together. A room
 * configuration travels through the protobuf JSON mapping, may be checked for upload credentials
 * before signing, and is logged only from a redacted copy.
 */
#include "auth/grants.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <set>

#include "auth/protojson.h"

namespace ruzodoz::auth {

const core::Error ErrSensitiveCredentials =
    core::Error::New("room configuration should not contain sensitive credentials");
// Wrapped by WrongType, so callers can match this one value whichever claim was at fault.
const core::Error ErrInvalidClaims = core::Error::New("invalid token claims");

namespace {

namespace gp = google::protobuf;

// Changes ASCII letters only and ignores the locale, so claim text is the same on every machine.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// CLOUD_AGENT becomes "cloud_agent". A number the descriptor does not know becomes its decimal
// form, so 5 without a name gives "5".
std::string EnumText(const gp::EnumDescriptor* d, int value) {
  if (const auto* v = d->FindValueByNumber(value)) return Lower(v->name());
  return std::to_string(value);
}

// Looks up names only, ignoring ASCII case. Decimal text written by EnumText for an unnamed number
// is not found and gives nullopt.
std::optional<int> EnumValue(const gp::EnumDescriptor* d, std::string_view text) {
  if (const auto* v = d->FindValueByName(Upper(text))) return v->number();
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text forms

std::string kindFromProto(pb::ParticipantInfo::Kind kind) {
  return EnumText(pb::ParticipantInfo_Kind_descriptor(), kind);
}

// Unrecognised text, the empty string included, falls back to STANDARD.
pb::ParticipantInfo::Kind kindToProto(std::string_view text) {
  auto v = EnumValue(pb::ParticipantInfo_Kind_descriptor(), text);
  return v ? static_cast<pb::ParticipantInfo::Kind>(*v) : pb::ParticipantInfo::STANDARD;
}

std::vector<std::string> kindDetailsFromProto(const std::vector<pb::ParticipantInfo::KindDetail>& details) {
  std::vector<std::string> out;
  out.reserve(details.size());
  for (auto d : details) out.push_back(EnumText(pb::ParticipantInfo_KindDetail_descriptor(), d));
  return out;
}

// Texts without a matching name are skipped, so the result can be shorter than the input and
// positions need not line up.
std::vector<pb::ParticipantInfo::KindDetail> kindDetailsToProto(const std::vector<std::string>& texts) {
  std::vector<pb::ParticipantInfo::KindDetail> out;
  for (const auto& t : texts) {
    if (auto v = EnumValue(pb::ParticipantInfo_KindDetail_descriptor(), t)) {
      out.push_back(static_cast<pb::ParticipantInfo::KindDetail>(*v));
    }
  }
  return out;
}

std::string sourceToString(pb::TrackSource source) {
  return EnumText(pb::TrackSource_descriptor(), source);
}

// Unrecognised text gives UNKNOWN and not an error; GetCanPublishSources relies on this to keep
// one result per stored text.
pb::TrackSource sourceFromString(std::string_view text) {
  auto v = EnumValue(pb::TrackSource_descriptor(), text);
  return v ? static_cast<pb::TrackSource>(*v) : pb::UNKNOWN;
}

// ---------------------------------------------------------------------------------------------
// Log descriptions

void TextObjectEncoder::Key(std::string_view key) {
  if (!body_.empty()) body_ += ", ";
  body_ += key;
  body_ += ": ";
}

void TextObjectEncoder::AddString(std::string_view key, std::string_view value) {
  Key(key);
  body_ += value;
}

void TextObjectEncoder::AddBool(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
}

// Writes values between brackets with single spaces, and "[]" for an empty list.
void TextObjectEncoder::AddStrings(std::string_view key, const std::vector<std::string>& values) {
  Key(key);
  body_ += "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) body_ += " ";
    body_ += values[i];
  }
  body_ += "]";
}

void TextObjectEncoder::AddObject(std::string_view key,
                                  const std::function<core::Error(ObjectEncoder&)>& marshal) {
  // The nested object gets its own encoder so that its first key starts without a separator.
  // Writing straight into this body would put a comma right after the outer key.
  TextObjectEncoder nested;
  core::Error err = marshal(nested);
  Key(key);
  body_ += nested.Text();
  // Whatever was written before a failure is kept, and the error text follows it.
  if (err) body_ += " (error: " + err.Text() + ")";
}

namespace {

// Keeps the three states apart in the log: true, false and never set.
void AddOptionalFlag(ObjectEncoder& enc, std::string_view key, const std::optional<bool>& v) {
  if (v) {
    enc.AddBool(key, *v);
  } else {
    enc.AddString(key, "not-set");
  }
}

template <typename Grant>
void AddGrant(ObjectEncoder& enc, std::string_view key, const std::optional<Grant>& g) {
  // An absent grant still logs its key, with nothing after it, whereas a present grant with no
  // permissions lists its flags as false. The lambda refers to g, so an encoder has to run it
  // before AddObject returns.
  enc.AddObject(key, [&g](ObjectEncoder& e) { return g ? g->MarshalLogObject(e) : core::Error(); });
}

}  // namespace

// Logs the stored optionals and not the resolved getters, so a permission left to its default
// shows as "not-set".
core::Error VideoGrant::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddBool("RoomCreate", RoomCreate);
  enc.AddBool("RoomList", RoomList);
  enc.AddBool("RoomRecord", RoomRecord);
  enc.AddBool("RoomAdmin", RoomAdmin);
  enc.AddBool("RoomJoin", RoomJoin);
  enc.AddString("Room", Room);
  AddOptionalFlag(enc, "CanPublish", CanPublish);
  AddOptionalFlag(enc, "CanSubscribe", CanSubscribe);
  AddOptionalFlag(enc, "CanPublishData", CanPublishData);
  enc.AddStrings("CanPublishSources", CanPublishSources);
  AddOptionalFlag(enc, "CanUpdateOwnMetadata", CanUpdateOwnMetadata);
  enc.AddBool("IngressAdmin", IngressAdmin);
  enc.AddBool("Hidden", Hidden);
  enc.AddBool("Recorder", Recorder);
  enc.AddBool("Agent", Agent);
  AddOptionalFlag(enc, "CanSubscribeMetrics", CanSubscribeMetrics);
  AddOptionalFlag(enc, "CanManageAgentSession", CanManageAgentSession);
  enc.AddString("DestinationRoom", DestinationRoom);
  return {};
}

core::Error SIPGrant::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddBool("Admin", Admin);
  enc.AddBool("Call", Call);
  return {};
}

core::Error AgentGrant::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddBool("Admin", Admin);
  enc.AddBool("SimulationAdmin", SimulationAdmin);
  return {};
}

core::Error InferenceGrant::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddBool("Perform", Perform);
  return {};
}

core::Error ObservabilityGrant::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddBool("Write", Write);
  return {};
}

// Name, Metadata, Attributes and Sha256 are deliberately absent from the output, and a test checks
// that their values do not appear. A new claim field is not logged until it is added here.
core::Error ClaimGrants::MarshalLogObject(ObjectEncoder& enc) const {
  enc.AddString("Identity", Identity);
  enc.AddString("Kind", Kind);
  enc.AddStrings("KindDetails", KindDetails);
  AddGrant(enc, "Video", Video);
  AddGrant(enc, "SIP", SIP);
  AddGrant(enc, "Agent", Agent);
  AddGrant(enc, "Inference", Inference);
  AddGrant(enc, "Observability", Observability);
  // The configuration may carry egress upload credentials: only a redacted form is logged.
  enc.AddString("RoomConfig", RoomConfig ? RoomConfig->RedactedText() : std::string());
  enc.AddString("RoomPreset", RoomPreset);
  return {};
}

std::string LogDescription(const ClaimGrants& g) {
  TextObjectEncoder enc;
  // The result can be ignored because the marshalling of a grant record always returns an empty
  // error.
  g.MarshalLogObject(enc);
  return enc.Text();
}

std::string LogDescription(const VideoGrant& g) {
  TextObjectEncoder enc;
  g.MarshalLogObject(enc);
  return enc.Text();
}

std::ostream& operator<<(std::ostream& os, const ClaimGrants& g) { return os << LogDescription(g); }
std::ostream& operator<<(std::ostream& os, const VideoGrant& g) { return os << LogDescription(g); }

// ---------------------------------------------------------------------------------------------
// VideoGrant

void VideoGrant::SetCanPublishSources(const std::vector<pb::TrackSource>& sources) {
  CanPublishSources.clear();
  for (auto s : sources) CanPublishSources.push_back(sourceToString(s));
}

// An explicit refusal to publish wins over the list. Otherwise an empty list permits each source,
// and a filled list permits only the sources it names. With CanPublish unset and one listed
// source, that source passes and others do not.
bool VideoGrant::GetCanPublishSource(pb::TrackSource source) const {
  if (CanPublish && !*CanPublish) return false;
  if (CanPublishSources.empty()) return true;
  const std::string text = sourceToString(source);
  // The comparison is on exact text, so it depends on entries being in the lower-case form
  // sourceToString produces.
  return std::find(CanPublishSources.begin(), CanPublishSources.end(), text) != CanPublishSources.end();
}

std::vector<pb::TrackSource> VideoGrant::GetCanPublishSources() const {
  std::vector<pb::TrackSource> out;
  out.reserve(CanPublishSources.size());
  for (const auto& s : CanPublishSources) out.push_back(sourceFromString(s));
  return out;
}

// Compares effective permissions: the getters turn unset optionals into plain values, so a grant
// with an unset flag can match one where the flag is explicit. A null permission matches nothing.
bool VideoGrant::MatchesPermission(const pb::ParticipantPermission* p) const {
  if (p == nullptr) return false;
  if (GetCanPublish() != p->can_publish() || GetCanPublishData() != p->can_publish_data() ||
      GetCanSubscribe() != p->can_subscribe() ||
      GetCanUpdateOwnMetadata() != p->can_update_metadata() || Hidden != p->hidden() ||
      Recorder != p->recorder() || Agent != p->agent() ||
      GetCanSubscribeMetrics() != p->can_subscribe_metrics() ||
      GetCanManageAgentSession() != p->can_manage_agent_session()) {
    return false;
  }
  auto sources = GetCanPublishSources();
  // The cast lets the size be compared with protobuf's signed count. Equal lengths are needed
  // before the loop indexes both lists.
  if (int(sources.size()) != p->can_publish_sources_size()) return false;
  for (size_t i = 0; i < sources.size(); ++i) {
    // Order counts: the same two sources listed the other way round do not match.
    if (sources[i] != p->can_publish_sources(int(i))) return false;
  }
  return true;
}

// A null pointer leaves the grant as it is. Otherwise each optional ends up set, so a permission
// that was unset is written explicitly in later JSON. Room names and the room-level flags such as
// RoomJoin are not part of a permission and stay untouched.
void VideoGrant::UpdateFromPermission(const pb::ParticipantPermission* p) {
  if (p == nullptr) return;
  CanPublish = p->can_publish();
  CanPublishData = p->can_publish_data();
  CanSubscribe = p->can_subscribe();
  CanUpdateOwnMetadata = p->can_update_metadata();
  CanSubscribeMetrics = p->can_subscribe_metrics();
  CanManageAgentSession = p->can_manage_agent_session();
  CanPublishSources.clear();
  // Protobuf exposes repeated enums as plain integers, hence the cast. A number without a name is
  // kept as decimal text.
  for (int s : p->can_publish_sources()) {
    CanPublishSources.push_back(sourceToString(static_cast<pb::TrackSource>(s)));
  }
  Hidden = p->hidden();
  Recorder = p->recorder();
  Agent = p->agent();
}

// Uses the same getters as MatchesPermission, so a grant matches the permission it produces. A new
// permission field has to be added here, in MatchesPermission and in UpdateFromPermission, or the
// three drift apart.
pb::ParticipantPermission VideoGrant::ToPermission() const {
  pb::ParticipantPermission p;
  p.set_can_publish(GetCanPublish());
  p.set_can_publish_data(GetCanPublishData());
  p.set_can_subscribe(GetCanSubscribe());
  p.set_can_update_metadata(GetCanUpdateOwnMetadata());
  p.set_can_subscribe_metrics(GetCanSubscribeMetrics());
  p.set_can_manage_agent_session(GetCanManageAgentSession());
  for (auto s : GetCanPublishSources()) p.add_can_publish_sources(s);
  p.set_hidden(Hidden);
  p.set_recorder(Recorder);
  p.set_agent(Agent);
  return p;
}

// ---------------------------------------------------------------------------------------------
// RoomConfiguration

core::Result<std::string> RoomConfiguration::MarshalJSON() const { return protojson::Marshal(Message); }

core::Error RoomConfiguration::UnmarshalJSON(std::string_view data) {
  // Unknown fields are dropped, so a configuration with fields this build does not know can still
  // be read.
  return protojson::Unmarshal(data, Message, /*discardUnknown=*/true);
}

bool RoomConfiguration::operator==(const RoomConfiguration& o) const {
  // Generated messages have no equality operator; this compares them field by field, with repeated
  // fields compared in order.
  return gp::util::MessageDifferencer::Equals(Message, o.Message);
}

namespace {

// A template because the output messages share the accessor names but no common base with them. A
// storage target counts only when its secret part is filled in, so an S3 target with just an
// access key gives false.
template <typename Output>
bool CarriesCredential(const Output& out) {
  return (out.has_s3() && !out.s3().secret().empty()) ||
         (out.has_gcp() && !out.gcp().credentials().empty()) ||
         (out.has_azure() && !out.azure().account_key().empty()) ||
         (out.has_alioss() && !out.alioss().secret().empty());
}

template <typename List>
bool AnyCarriesCredential(const List& outputs) {
  return std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return CarriesCredential(o); });
}

// Matched by field name in any message below the configuration. A secret field under another name
// stays readable in logs until it is listed here. The transparent comparator allows lookups by
// string view.
const std::set<std::string, std::less<>> kSecretFields = {"secret", "credentials", "account_key",
                                                          "session_token"};

bool IsSensitive(const gp::Descriptor* message, const gp::FieldDescriptor* field) {
  if (kSecretFields.contains(field->name())) return true;
  // Stream URLs carry the stream key.
  return message->full_name() == pb::StreamOutput::descriptor()->full_name() && field->name() == "urls";
}

// Walks the message by reflection, so nested messages are covered without being named here. It
// overwrites values in place and must be given a copy.
void Redact(gp::Message& m) {
  const gp::Reflection* refl = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  // Lists only fields that are set, so unset ones are neither visited nor created by the mutable
  // accessors, and empty secrets do not show up as redacted.
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) Redact(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        Redact(*refl->MutableMessage(&m, f));
      }
    } else if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING && IsSensitive(m.GetDescriptor(), f)) {
      if (f->is_repeated()) {
        // Each entry is replaced and none removed, so the log still shows how many there were.
        for (int i = 0; i < refl->FieldSize(m, f); ++i) refl->SetRepeatedString(&m, f, i, "<redacted>");
      } else {
        refl->SetString(&m, f, "<redacted>");
      }
    }
  }
}

}  // namespace

// Returns an empty error when nothing secret is found. Only the egress part is examined, so a
// configuration without one passes at once.
core::Error RoomConfiguration::CheckCredentials() const {
  if (!Message.has_egress()) return {};
  const auto& egress = Message.egress();
  if (egress.has_participant()) {
    const auto& p = egress.participant();
    if (AnyCarriesCredential(p.file_outputs()) || AnyCarriesCredential(p.segment_outputs())) {
      return ErrSensitiveCredentials;
    }
  }
  if (egress.has_room()) {
    const auto& r = egress.room();
    // Any stream output is refused, even without looking at its URLs, because a stream URL
    // normally embeds its key.
    if (AnyCarriesCredential(r.file_outputs()) || AnyCarriesCredential(r.segment_outputs()) ||
        AnyCarriesCredential(r.image_outputs()) || r.stream_outputs_size() > 0) {
      return ErrSensitiveCredentials;
    }
  }
  // Track egress carries its storage target directly and not in a list, so it is tested as a
  // single output.
  if (egress.has_tracks() && CarriesCredential(egress.tracks())) return ErrSensitiveCredentials;
  return {};
}

std::string RoomConfiguration::RedactedText() const {
  // Redaction runs on a copy; doing it on Message would put the placeholder into the next signed
  // token.
  pb::RoomConfiguration copy = Message;
  Redact(copy);
  return copy.ShortDebugString();
}

// ---------------------------------------------------------------------------------------------
// ClaimGrants

std::optional<pb::RoomConfiguration> ClaimGrants::GetRoomConfiguration() const {
  if (!RoomConfig) return std::nullopt;
  return RoomConfig->Message;
}

// ---------------------------------------------------------------------------------------------
// JSON

namespace {

using nlohmann::json;

// False is left out, which keeps tokens short; the reader then leaves the flag at its default.
void PutFlag(json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
// An explicit false has to be written, since leaving it out would read back as unset.
void PutOptional(json& j, const char* key, const std::optional<bool>& v) {
  if (v) j[key] = *v;
}
void PutString(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

json ToJSON(const VideoGrant& g) {
  // Starts as an object so that a grant with nothing set becomes {}. A default-constructed value
  // would be null, which ReadObject takes for an absent grant.
  json j = json::object();
  PutFlag(j, "roomCreate", g.RoomCreate);
  PutFlag(j, "roomList", g.RoomList);
  PutFlag(j, "roomRecord", g.RoomRecord);
  PutFlag(j, "roomAdmin", g.RoomAdmin);
  PutFlag(j, "roomJoin", g.RoomJoin);
  PutString(j, "room", g.Room);
  PutOptional(j, "canPublish", g.CanPublish);
  PutOptional(j, "canSubscribe", g.CanSubscribe);
  PutOptional(j, "canPublishData", g.CanPublishData);
  if (!g.CanPublishSources.empty()) j["canPublishSources"] = g.CanPublishSources;
  PutOptional(j, "canUpdateOwnMetadata", g.CanUpdateOwnMetadata);
  PutFlag(j, "ingressAdmin", g.IngressAdmin);
  PutFlag(j, "hidden", g.Hidden);
  PutFlag(j, "recorder", g.Recorder);
  PutFlag(j, "agent", g.Agent);
  PutOptional(j, "canSubscribeMetrics", g.CanSubscribeMetrics);
  PutOptional(j, "canManageAgentSession", g.CanManageAgentSession);
  PutString(j, "destinationRoom", g.DestinationRoom);
  return j;
}

json ToJSON(const SIPGrant& g) {
  json j = json::object();
  PutFlag(j, "admin", g.Admin);
  PutFlag(j, "call", g.Call);
  return j;
}

json ToJSON(const AgentGrant& g) {
  json j = json::object();
  PutFlag(j, "admin", g.Admin);
  PutFlag(j, "simulationAdmin", g.SimulationAdmin);
  return j;
}

json ToJSON(const InferenceGrant& g) {
  json j = json::object();
  PutFlag(j, "perform", g.Perform);
  return j;
}

json ToJSON(const ObservabilityGrant& g) {
  json j = json::object();
  PutFlag(j, "write", g.Write);
  return j;
}

// Returns a Result because converting the room configuration can fail; the remaining claims are
// only copied in. Issuer, subject and times are not written here, as ToJWT adds them.
core::Result<json> ToJSON(const ClaimGrants& g) {
  json j = json::object();
  PutString(j, "identity", g.Identity);
  PutString(j, "name", g.Name);
  PutString(j, "kind", g.Kind);
  if (!g.KindDetails.empty()) j["kindDetails"] = g.KindDetails;
  if (g.Video) j["video"] = ToJSON(*g.Video);
  if (g.SIP) j["sip"] = ToJSON(*g.SIP);
  if (g.Agent) j["agent"] = ToJSON(*g.Agent);
  if (g.Inference) j["inference"] = ToJSON(*g.Inference);
  if (g.Observability) j["observability"] = ToJSON(*g.Observability);
  if (g.RoomConfig) {
    auto text = g.RoomConfig->MarshalJSON();
    if (!text) return core::Fail(text.error());
    // The configuration arrives as JSON text and is parsed again so that it nests as an object and
    // not as a quoted string. Exceptions are off, so a parse failure shows as a discarded value.
    json cfg = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (cfg.is_discarded()) {
      return core::Fail(core::Error::Wrapping(protojson::ErrMarshal.Text() + ": room configuration",
                                              protojson::ErrMarshal));
    }
    j["roomConfig"] = std::move(cfg);
  }
  PutString(j, "roomPreset", g.RoomPreset);
  PutString(j, "sha256", g.Sha256);
  PutString(j, "metadata", g.Metadata);
  if (!g.Attributes.empty()) j["attributes"] = g.Attributes;
  return j;
}

namespace {

// Names the key but not the offending value, for example: invalid token claims: "video" has the
// wrong type.
core::Error WrongType(std::string_view key) {
  return core::Error::Wrapping(ErrInvalidClaims.Text() + ": \"" + std::string(key) + "\" has the wrong type",
                               ErrInvalidClaims);
}

// Each reader leaves its target untouched when the key is absent or null.
core::Error ReadString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Nothing is converted: a number where a string is expected is an error, not turned into text.
  if (!it->is_string()) return WrongType(key);
  out = it->get<std::string>();
  return {};
}

core::Error ReadBool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Accepts only JSON true and false; 1 and "true" are refused.
  if (!it->is_boolean()) return WrongType(key);
  out = it->get<bool>();
  return {};
}

core::Error ReadOptional(const json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return WrongType(key);
  // A present false is stored as a set optional, keeping it distinct from an absent key.
  out = it->get<bool>();
  return {};
}

core::Error ReadStrings(const json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return WrongType(key);
  // Values are gathered aside first, so for ["a", 3] the error leaves the target without the "a".
  std::vector<std::string> values;
  for (const auto& v : *it) {
    if (!v.is_string()) return WrongType(key);
    values.push_back(v.get<std::string>());
  }
  out = std::move(values);
  return {};
}

// Reads an object-valued key with `read`, making the record present.
template <typename T, typename F>
core::Error ReadObject(const json& j, const char* key, std::optional<T>& out, F read) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return WrongType(key);
  // Read into a local value and stored only on success, so a failed grant stays absent instead of
  // half filled. An empty object {} succeeds and makes the grant present.
  T value;
  if (core::Error err = read(*it, value)) return err;
  out = std::move(value);
  return {};
}

// Returns from the nearest enclosing function or lambda when the expression yields an error. The
// do-while form makes it one statement that takes a semicolon. It can be nested inside a lambda
// argument, because macro arguments are expanded before they are substituted.
#define RUZO_TRY(expr)                  \
  do {                                  \
    if (core::Error e_ = (expr)) return e_; \
  } while (0)

// Stops at the first key of the wrong type. The fields read so far do not matter then, since
// ReadObject discards the value.
core::Error ReadVideo(const json& j, VideoGrant& g) {
  RUZO_TRY(ReadBool(j, "roomCreate", g.RoomCreate));
  RUZO_TRY(ReadBool(j, "roomList", g.RoomList));
  RUZO_TRY(ReadBool(j, "roomRecord", g.RoomRecord));
  RUZO_TRY(ReadBool(j, "roomAdmin", g.RoomAdmin));
  RUZO_TRY(ReadBool(j, "roomJoin", g.RoomJoin));
  RUZO_TRY(ReadString(j, "room", g.Room));
  RUZO_TRY(ReadOptional(j, "canPublish", g.CanPublish));
  RUZO_TRY(ReadOptional(j, "canSubscribe", g.CanSubscribe));
  RUZO_TRY(ReadOptional(j, "canPublishData", g.CanPublishData));
  RUZO_TRY(ReadStrings(j, "canPublishSources", g.CanPublishSources));
  RUZO_TRY(ReadOptional(j, "canUpdateOwnMetadata", g.CanUpdateOwnMetadata));
  RUZO_TRY(ReadBool(j, "ingressAdmin", g.IngressAdmin));
  RUZO_TRY(ReadBool(j, "hidden", g.Hidden));
  RUZO_TRY(ReadBool(j, "recorder", g.Recorder));
  RUZO_TRY(ReadBool(j, "agent", g.Agent));
  RUZO_TRY(ReadOptional(j, "canSubscribeMetrics", g.CanSubscribeMetrics));
  RUZO_TRY(ReadOptional(j, "canManageAgentSession", g.CanManageAgentSession));
  RUZO_TRY(ReadString(j, "destinationRoom", g.DestinationRoom));
  return {};
}

}  // namespace

// Reads the claims this record knows and ignores other keys, such as iss, nbf and exp; checking
// the signature and the times is not done here.
core::Result<ClaimGrants> ClaimGrantsFromJSON(const json& j) {
  if (!j.is_object()) return core::Fail(WrongType("claims"));
  ClaimGrants g;
  // The macro returns a core::Error, while this function returns a Result, so the reading sits in
  // a lambda. Its return type is spelled out because the final empty braces could not be deduced.
  auto read = [&]() -> core::Error {
    RUZO_TRY(ReadString(j, "identity", g.Identity));
    RUZO_TRY(ReadString(j, "name", g.Name));
    RUZO_TRY(ReadString(j, "kind", g.Kind));
    RUZO_TRY(ReadStrings(j, "kindDetails", g.KindDetails));
    RUZO_TRY(ReadObject(j, "video", g.Video, ReadVideo));
    RUZO_TRY(ReadObject(j, "sip", g.SIP, [](const json& o, SIPGrant& s) -> core::Error {
      RUZO_TRY(ReadBool(o, "admin", s.Admin));
      return ReadBool(o, "call", s.Call);
    }));
    RUZO_TRY(ReadObject(j, "agent", g.Agent, [](const json& o, AgentGrant& s) -> core::Error {
      RUZO_TRY(ReadBool(o, "admin", s.Admin));
      return ReadBool(o, "simulationAdmin", s.SimulationAdmin);
    }));
    RUZO_TRY(ReadObject(j, "inference", g.Inference, [](const json& o, InferenceGrant& s) {
      return ReadBool(o, "perform", s.Perform);
    }));
    RUZO_TRY(ReadObject(j, "observability", g.Observability, [](const json& o, ObservabilityGrant& s) {
      return ReadBool(o, "write", s.Write);
    }));
    RUZO_TRY(ReadObject(j, "roomConfig", g.RoomConfig, [](const json& o, RoomConfiguration& c) {
      // The object is turned back into text for the protobuf parser. Invalid UTF-8 is replaced
      // during this dump, where the default handling would throw out of a function that reports
      // failures as errors.
      return c.UnmarshalJSON(o.dump(-1, ' ', false, json::error_handler_t::replace));
    }));
    RUZO_TRY(ReadString(j, "roomPreset", g.RoomPreset));
    RUZO_TRY(ReadString(j, "sha256", g.Sha256));
    RUZO_TRY(ReadString(j, "metadata", g.Metadata));
    auto it = j.find("attributes");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_object()) return WrongType("attributes");
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) return WrongType("attributes");
        // Pairs go straight into the record. If a later value is not a string, the whole local
        // record is dropped, so no partial map reaches the caller.
        g.Attributes[k] = v.get<std::string>();
      }
    }
    return {};
  };
  if (core::Error err = read()) return core::Fail(err);
  return g;
}

#undef RUZO_TRY

}  // namespace ruzodoz::auth
