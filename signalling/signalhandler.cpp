/*
 * Translates signalling protobuf messages to and from the client's own types and hands each server
 * response to a SignalProcessor. HandleMessage picks the callback by message case; offers, answers
 * and trickled candidates go through the From converters first, while the other handled kinds are
 * passed on as protobuf data. ICE candidates travel as JSON inside a protobuf string, so that path
 * can fail and is validated field by field. RedactedText works apart from the dispatch and renders
 * a message as text with its secrets masked.
 */
#include "signalling/signalhandler.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace ruzodoz::signalling {

std::string_view SDPTypeString(SDPType type) {
  switch (type) {
    case SDPType::kOffer: return "offer";
    case SDPType::kPranswer: return "pranswer";
    case SDPType::kAnswer: return "answer";
    case SDPType::kRollback: return "rollback";
    default: return "unknown";
  }
}

// Matching is exact and case-sensitive, so "Offer" gives kUnknown. That makes the pair round-trip,
// since kUnknown is written as "unknown", which parses back to kUnknown.
SDPType SDPTypeFromString(std::string_view text) {
  if (text == "offer") return SDPType::kOffer;
  if (text == "answer") return SDPType::kAnswer;
  if (text == "pranswer") return SDPType::kPranswer;
  if (text == "rollback") return SDPType::kRollback;
  return SDPType::kUnknown;
}

// Yields nullopt when there is no SDP text, so callers must check before sending.
std::optional<pb::SessionDescription> ToProtoSessionDescription(const SessionDescription& sd,
                                                                uint32_t id,
                                                                const MidToTrackID& midToTrackID) {
  if (sd.sdp.empty()) return std::nullopt;
  pb::SessionDescription out;
  out.set_type(std::string(SDPTypeString(sd.type)));
  out.set_sdp(sd.sdp);
  out.set_id(id);
  for (const auto& [mid, track] : midToTrackID) (*out.mutable_mid_to_track_id())[mid] = track;
  return out;
}

// Never fails: an unrecognised type becomes kUnknown and the SDP text is passed on unchecked.
ProtoSessionDescription FromProtoSessionDescription(const pb::SessionDescription& sd) {
  ProtoSessionDescription out;
  out.description.type = SDPTypeFromString(sd.type());
  out.description.sdp = sd.sdp();
  out.id = sd.id();
  for (const auto& [mid, track] : sd.mid_to_track_id()) out.midToTrackID.emplace(mid, track);
  return out;
}

// Packs the candidate as a JSON object with four fixed keys. Unset optionals are written as null,
// not left out: a candidate "c" with mid "0", index 0 and no fragment becomes
// {"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}.
pb::TrickleRequest ToProtoTrickle(const ICECandidateInit& init, pb::SignalTarget target,
                                  bool final) {
  pb::TrickleRequest out;
  nlohmann::ordered_json j;
  j["candidate"] = init.candidate;
  // Both arms are wrapped in ordered_json because the conditional needs one common type; a
  // default-constructed value is null.
  j["sdpMid"] = init.sdpMid ? nlohmann::ordered_json(*init.sdpMid) : nlohmann::ordered_json();
  j["sdpMLineIndex"] =
      init.sdpMLineIndex ? nlohmann::ordered_json(*init.sdpMLineIndex) : nlohmann::ordered_json();
  j["usernameFragment"] = init.usernameFragment ? nlohmann::ordered_json(*init.usernameFragment)
                                                : nlohmann::ordered_json();
  // dump() throws on strings that are not valid UTF-8. The request then goes out without a
  // candidate but still carries its target and final flag.
  try {
    out.set_candidateinit(j.dump());
  } catch (const nlohmann::json::exception&) {
    out.clear_candidateinit();
  }
  out.set_target(target);
  out.set_final(final);
  return out;
}

// Reverses ToProtoTrickle. A key that is missing or null leaves its field at the default, while a
// wrong type rejects the whole candidate, and unknown keys are ignored.
core::Result<ICECandidateInit> FromProtoTrickle(const pb::TrickleRequest& trickle) {
  // With exceptions turned off, a parse failure comes back as a discarded value, which has to be
  // tested before anything else is read.
  auto j = nlohmann::json::parse(trickle.candidateinit(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return core::Fail(core::Error::New("invalid ICE candidate: not JSON"));
  if (!j.is_object()) {
    return core::Fail(core::Error::New("invalid ICE candidate: not a JSON object"));
  }
  ICECandidateInit init;
  // An empty Error means success, including when the key is absent and the target stays unset.
  auto optional_string = [&](const char* key,
                             std::optional<std::string>& into) -> core::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return core::Error::New(std::string("invalid ICE candidate: \"") + key + "\" is not a string");
    }
    into = it->get<std::string>();
    return {};
  };
  if (auto it = j.find("candidate"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return core::Fail(core::Error::New("invalid ICE candidate: \"candidate\" is not a string"));
    }
    init.candidate = it->get<std::string>();
  }
  if (auto err = optional_string("sdpMid", init.sdpMid)) return core::Fail(err);
  if (auto err = optional_string("usernameFragment", init.usernameFragment)) return core::Fail(err);
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && !it->is_null()) {
    // The range is checked on the 64-bit value before narrowing, because 65536 cast to uint16_t
    // would turn into 0. Negative numbers and fractions such as 1.0 fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > 65535) {
      return core::Fail(
          core::Error::New("invalid ICE candidate: \"sdpMLineIndex\" is not a 16-bit unsigned integer"));
    }
    init.sdpMLineIndex = static_cast<uint16_t>(it->get<uint64_t>());
  }
  return init;
}

// Keeps the servers in their received order and marks each one as using password credentials.
std::vector<ICEServer> FromProtoIceServers(
    const google::protobuf::RepeatedPtrField<pb::ICEServer>& iceservers) {
  std::vector<ICEServer> out;
  out.reserve(static_cast<size_t>(iceservers.size()));
  for (const auto& s : iceservers) {
    ICEServer server;
    server.urls.assign(s.urls().begin(), s.urls().end());
    server.username = s.username();
    server.credential = s.credential();
    server.credentialType = ICECredentialType::kPassword;
    out.push_back(std::move(server));
  }
  return out;
}

namespace {

// Decides by field name alone, except that ICEServer has its own list: a username is masked there
// but stays readable in other messages. A new secret field under another name must be added here
// to be masked.
bool IsSecretField(const google::protobuf::FieldDescriptor* f) {
  const std::string& containing = f->containing_type()->full_name();
  const std::string& name = f->name();
  if (containing == pb::ICEServer::descriptor()->full_name()) {
    return name == "username" || name == "credential";
  }
  return name == "token" || name == "refresh_token" || name == "secret" || name == "credential" ||
         name == "password" || name == "api_secret";
}

// Overwrites secrets in place and descends into nested messages, so it must be given a copy the
// caller can afford to change.
void Redact(google::protobuf::Message& m) {
  const auto* refl = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields returns only the fields that are set, so unset ones stay absent from the output and
  // MutableMessage below creates no new submessages.
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    using FD = google::protobuf::FieldDescriptor;
    // CPPTYPE_STRING covers both string and bytes fields, so a secret of either kind is caught.
    if (f->cpp_type() == FD::CPPTYPE_STRING && IsSecretField(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) refl->SetRepeatedString(&m, f, i, "<redacted>");
      } else {
        refl->SetString(&m, f, "<redacted>");
      }
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) Redact(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        Redact(*refl->MutableMessage(&m, f));
      }
    }
  }
}

// Dispatches synchronously on the calling thread. It holds the processor weakly, so the owner must
// keep that object alive for messages to be delivered.
class signalhandler final : public signalhandlerUnimplemented {
 public:
  // Without a throttle in the params the handler makes its own; passing one in lets several
  // handlers share the same limit.
  explicit signalhandler(SignalHandlerParams params)
      : logger_(std::move(params.Logger)),
        processor_(std::move(params.Processor)),
        serverLogs_(params.ServerLogs ? std::move(params.ServerLogs) : std::make_shared<core::LogThrottle>()) {}

  void SetLogger(core::Logger logger) override {
    std::lock_guard lock(mu_);
    logger_ = std::move(logger);
  }

  // Returns ErrInvalidMessageType for null or any type other than SignalResponse, and the
  // conversion error for a bad candidate. Everything else returns an empty Error, including kinds
  // that are ignored.
  core::Error HandleMessage(const google::protobuf::Message* message) override {
    const auto* res = dynamic_cast<const pb::SignalResponse*>(message);
    if (res == nullptr) {
      Log().Warnw("unknown message type", core::Error(), "messageType",
                  message ? message->GetTypeName() : std::string("<nil>"));
      return ErrInvalidMessageType;
    }
    // The shared pointer keeps the processor alive until its callback returns, even if the owner
    // lets go meanwhile.
    auto p = processor_.lock();
    if (!p) return {};  // the engine is gone; nothing left to tell
    using R = pb::SignalResponse;
    // The results of OnJoinResponse and OnReconnectResponse are dropped on purpose, so a failure
    // there does not reach the caller.
    switch (res->message_case()) {
      case R::kJoin:
        (void)p->OnJoinResponse(res->join());
        return {};
      case R::kAnswer: {
        auto sd = FromProtoSessionDescription(res->answer());
        p->OnAnswer(sd.description, sd.id, sd.midToTrackID);
        return {};
      }
      case R::kOffer: {
        auto sd = FromProtoSessionDescription(res->offer());
        p->OnOffer(sd.description, sd.id, sd.midToTrackID);
        return {};
      }
      case R::kTrickle: {
        auto init = FromProtoTrickle(res->trickle());
        if (!init) {
          // Throttled because the server controls how many malformed candidates arrive.
          core::ThrottledLogger(Log(), serverLogs_).Warnw("could not unmarshal ICE candidate", init.error());
          return init.error();
        }
        p->OnTrickle(*init, res->trickle().target());
        return {};
      }
      case R::kUpdate:
        p->OnParticipantUpdate(res->update().participants());
        return {};
      case R::kTrackPublished:
        p->OnLocalTrackPublished(res->track_published());
        return {};
      case R::kLeave:
        p->OnLeave(res->leave());
        return {};
      case R::kMute:
        p->OnTrackRemoteMuted(res->mute());
        return {};
      case R::kSpeakersChanged:
        p->OnSpeakersChanged(res->speakers_changed().speakers());
        return {};
      case R::kRoomUpdate:
        p->OnRoomUpdate(res->room_update().room());
        return {};
      case R::kConnectionQuality:
        p->OnConnectionQuality(res->connection_quality().updates());
        return {};
      case R::kSubscribedQualityUpdate:
        p->OnSubscribedQualityUpdate(res->subscribed_quality_update());
        return {};
      case R::kRefreshToken:
        p->OnTokenRefresh(res->refresh_token());
        return {};
      case R::kTrackUnpublished:
        p->OnLocalTrackUnpublished(res->track_unpublished());
        return {};
      case R::kReconnect:
        (void)p->OnReconnectResponse(res->reconnect());
        return {};
      case R::kTrackSubscribed:
        p->OnLocalTrackSubscribed(res->track_subscribed());
        return {};
      case R::kRoomMoved:
        // The new token is delivered first, so the processor already has it when OnRoomMoved runs.
        p->OnTokenRefresh(res->room_moved().token());
        p->OnRoomMoved(res->room_moved());
        return {};
      case R::kMediaSectionsRequirement:
        p->OnMediaSectionsRequirement(res->media_sections_requirement());
        return {};
      case R::kSubscribedAudioCodecUpdate:
        p->OnSubscribedAudioCodecUpdate(res->subscribed_audio_codec_update());
        return {};
      default:
        // Kinds this client does not act on, and an empty response.
        return {};
    }
  }

 private:
  // Returns a copy so that mu_ is not held while logging.
  core::Logger Log() const {
    std::lock_guard lock(mu_);
    return logger_;
  }

  // Guards logger_ alone, the one member replaced after construction.
  mutable std::mutex mu_;
  core::Logger logger_;
  std::weak_ptr<SignalProcessor> processor_;
  const std::shared_ptr<core::LogThrottle> serverLogs_;
};

}  // namespace

// Redacts a copy of the same concrete type, leaving the caller's message intact, and prints it on
// a single line.
std::string RedactedText(const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  Redact(*copy);
  return copy->ShortDebugString();
}

std::shared_ptr<SignalHandler> NewSignalHandler(SignalHandlerParams params) {
  return std::make_shared<signalhandler>(std::move(params));
}

}  // namespace ruzodoz::signalling
