/*
 * Builds what a client sends for signalling: the join query, the HTTP request that validates a
 * join, and the SignalRequest envelopes. A base object holds the logger behind a mutex and does
 * the work that doesn't depend on the join format. A forwarding class passes calls on to it, and
 * two subclasses differ in how they write the join query and whether publishing is part of it. For
 * validation, the subclass writes the query first and the base then turns it into a request. One
 * form is a list of plain parameters; the other is a protobuf message that is gzipped, wrapped and
 * base64-encoded into a single parameter.
 */
#include "signalling/signalling.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "signalling/base64.h"
#include "signalling/signalhandler.h"
#include "signalling/url.h"

namespace ruzodoz::signalling {

// Derives the name from the protobuf enum, so GO becomes "go" and the text stays in step with the
// SDK value set in the join request. The lambda takes unsigned char because std::tolower is
// undefined for negative values.
std::string SDKName() {
  std::string name = pb::ClientInfo_SDK_Name(pb::ClientInfo::GO);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// Compresses everything in one deflate call. The window bits 15 + 16 mean the largest window plus
// a gzip header and trailer instead of the zlib ones; GzipDecompress has to use the same setting.
core::Result<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return core::Fail(core::Error::New("gzip: cannot initialise"));
  }
  std::string out;
  // deflateBound gives the worst-case output size for these settings, so a single Z_FINISH call
  // has room to complete. It has to be called after deflateInit2, because the bound depends on the
  // chosen format. The 32 bytes are extra headroom.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The size is what was offered minus what is left: with 100 bytes offered and 40 unused, 60 were
  // written. The zlib state is then freed before the result is checked, so both outcomes release
  // it.
  size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Fail(core::Error::New("gzip: compression failed"));
  out.resize(written);
  return out;
}

// Inflates in 16384-byte steps and fails once the output exceeds max_out; a result of exactly
// max_out bytes is accepted. Empty input is an error, since inflate can make no progress on it.
// Reading stops at the end of the first gzip stream, and bytes after it are not looked at.
core::Result<std::string> GzipDecompress(std::string_view data, size_t max_out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return core::Fail(core::Error::New("gzip: cannot initialise"));
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR, which zlib returns when it can make no progress, also ends here. Without this
    // exit, the loop would repeat the same call forever.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return core::Fail(core::Error::New("gzip: corrupt data"));
    }
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Checking after each step keeps the overshoot to one buffer at most. With max_out at 20000,
    // the first 16384 bytes pass and a second full step, making 32768, fails.
    if (out.size() > max_out) {
      inflateEnd(&zs);
      return core::Fail(core::Error::New("gzip: data too large"));
    }
    // The input is used up, the buffer still has room and the stream hasn't ended, so zlib is
    // waiting for bytes that don't exist. A full buffer is no such proof, because output may still
    // be pending; in that case the loop runs once more.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return core::Fail(core::Error::New("gzip: truncated data"));
    }
  }
  inflateEnd(&zs);
  return out;
}

namespace {

// Allocates an empty request, lets the callable fill in one kind and hands ownership to the
// caller. It is a template so that each builder's lambda can be passed directly.
template <typename Set>
std::unique_ptr<pb::SignalRequest> Wrap(Set set) {
  auto req = std::make_unique<pb::SignalRequest>();
  set(*req);
  return req;
}

}  // namespace

// The shared part of both variants: paths, validate request, error body and the builders.
class signallingBase : public signallingUnimplemented {
 public:
  struct Params {
    core::Logger Logger;
  };
  explicit signallingBase(Params params) : logger_(std::move(params.Logger)) {}

  // Returns a copy taken under the lock, so callers write their log lines without holding the
  // mutex and SetLogger may run on another thread meanwhile.
  core::Logger Log() const {
    std::lock_guard lock(mu_);
    return logger_;
  }
  void SetLogger(core::Logger logger) override {
    std::lock_guard lock(mu_);
    logger_ = std::move(logger);
  }
  std::string Path() const override { return "/rtc"; }
  std::string ValidatePath() const override { return "/rtc/validate"; }
  std::string DecodeErrorResponse(std::string_view errorDetails) const override {
    return std::string(errorDetails);
  }

  // The validate request for a ready join query.
  core::Result<HTTPRequest> HTTPRequestForValidateWithQuery(const core::Context& ctx,
                                                            std::string_view urlPrefix,
                                                            std::string_view token,
                                                            std::string_view queryParams) const {
    // The checks run from cheap to complete: a missing URL, then the server URL alone, then the
    // whole URL with the query attached. A missing URL is returned without a log line; the other
    // two failures are logged as well.
    if (urlPrefix.empty()) return core::Fail(ErrURLNotProvided);
    if (auto err = CheckServerURL(urlPrefix)) {
      Log().Errorw("error creating validate request", err);
      return core::Fail(err);
    }
    // The path repeats the text of ValidatePath(), so a change to one has to be made in the other.
    std::string url = ToHttpURL(urlPrefix) + "/rtc/validate?" + std::string(queryParams);
    if (auto parsed = ParseURL(url); !parsed) {
      Log().Errorw("error creating validate request", parsed.error());
      return core::Fail(parsed.error());
    }
    HTTPRequest req;
    req.method = "GET";
    req.url = std::move(url);
    req.ctx = ctx;
    // The token is passed in the header and doesn't become part of the URL built above.
    req.header = NewHTTPHeaderWithToken(token);
    return req;
  }

  // This and the builders below take their message by value and move it into the new request, so a
  // caller that passes a temporary or uses std::move avoids a deep copy. Calling mutable_offer()
  // also marks which kind the request carries.
  std::unique_ptr<pb::SignalRequest> SignalSdpOffer(pb::SessionDescription m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_offer() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalSdpAnswer(pb::SessionDescription m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_answer() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalICECandidate(pb::TrickleRequest m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_trickle() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalAddTrack(pb::AddTrackRequest m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_add_track() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalMuteTrack(pb::MuteTrackRequest m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_mute() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateSubscription(
      pb::UpdateSubscription m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_subscription() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateTrackSettings(
      pb::UpdateTrackSettings m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_track_setting() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalLeaveRequest(pb::LeaveRequest m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_leave() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalSubscriptionPermission(
      pb::SubscriptionPermission m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_subscription_permission() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalSyncState(pb::SyncState m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_sync_state() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalSimulateScenario(pb::SimulateScenario m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_simulate() = std::move(m); });
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateParticipantMetadata(
      pb::UpdateParticipantMetadata m) const override {
    return Wrap([&](pb::SignalRequest& r) { *r.mutable_update_metadata() = std::move(m); });
  }

 private:
  // Mutable so that the const method Log() can lock it. It guards logger_ alone; the other methods
  // here keep no state.
  mutable std::mutex mu_;
  core::Logger logger_;
};

std::shared_ptr<signallingBase> newSignallingBase(signallingBase::Params params) {
  return std::make_shared<signallingBase>(std::move(params));
}

// Forwards every shared operation to its base; subclasses add the join query.
class signallingForwarding : public Signalling {
 public:
  // The base must not be null, since each forwarded call dereferences it without a check.
  explicit signallingForwarding(std::shared_ptr<signallingBase> base) : base_(std::move(base)) {}

  std::string DecodeErrorResponse(std::string_view d) const override {
    return base_->DecodeErrorResponse(d);
  }
  core::Result<HTTPRequest> HTTPRequestForValidate(const core::Context& ctx,
                                                   std::string_view version, int protocol,
                                                   std::string_view urlPrefix,
                                                   std::string_view token,
                                                   const ConnectParams& connectParams,
                                                   std::string_view participantSID) const override {
    // This is a virtual call, so the subclass decides the query format. Validation passes no
    // tracks and a default description, as nothing is published at this stage. The query is built
    // before the URL is checked, so a query error is reported even if the URL is missing too.
    auto query = ConnectQueryParams(version, protocol, connectParams, {}, SessionDescription{},
                                    participantSID);
    if (!query) return core::Fail(query.error());
    return base_->HTTPRequestForValidateWithQuery(ctx, urlPrefix, token, *query);
  }
  std::string Path() const override { return base_->Path(); }
  void SetLogger(core::Logger logger) override { base_->SetLogger(std::move(logger)); }
  std::unique_ptr<pb::SignalRequest> SignalAddTrack(pb::AddTrackRequest m) const override {
    return base_->SignalAddTrack(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalICECandidate(pb::TrickleRequest m) const override {
    return base_->SignalICECandidate(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalLeaveRequest(pb::LeaveRequest m) const override {
    return base_->SignalLeaveRequest(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalMuteTrack(pb::MuteTrackRequest m) const override {
    return base_->SignalMuteTrack(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalSdpAnswer(pb::SessionDescription m) const override {
    return base_->SignalSdpAnswer(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalSdpOffer(pb::SessionDescription m) const override {
    return base_->SignalSdpOffer(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalSimulateScenario(pb::SimulateScenario m) const override {
    return base_->SignalSimulateScenario(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalSubscriptionPermission(
      pb::SubscriptionPermission m) const override {
    return base_->SignalSubscriptionPermission(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalSyncState(pb::SyncState m) const override {
    return base_->SignalSyncState(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateParticipantMetadata(
      pb::UpdateParticipantMetadata m) const override {
    return base_->SignalUpdateParticipantMetadata(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateSubscription(
      pb::UpdateSubscription m) const override {
    return base_->SignalUpdateSubscription(std::move(m));
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateTrackSettings(
      pb::UpdateTrackSettings m) const override {
    return base_->SignalUpdateTrackSettings(std::move(m));
  }
  std::string ValidatePath() const override { return base_->ValidatePath(); }

 protected:
  // Protected rather than private because the join-request variant logs through it.
  std::shared_ptr<signallingBase> base_;
};

// The query-string variant.
class signalling final : public signallingForwarding {
 public:
  using signallingForwarding::signallingForwarding;

  // The query has no place for tracks or an offer; ConnectQueryParams below leaves both parameters
  // unnamed and ignores them.
  bool PublishInJoin() const override { return false; }

  // Appends the parameters in a fixed order. Version "1.0", protocol 9 and AutoSubscribe on, with
  // no reconnect and no attributes, give
  // "version=1.0&protocol=9&auto_subscribe=1&sdk=go&os=linux".
  core::Result<std::string> ConnectQueryParams(std::string_view version, int protocol,
                                               const ConnectParams& cp,
                                               const std::vector<pb::AddTrackRequest>&,
                                               const SessionDescription&,
                                               std::string_view participantSID) const override {
    std::string q = "version=" + std::string(version);
    q += "&protocol=" + std::to_string(protocol);
    q += cp.AutoSubscribe ? "&auto_subscribe=1" : "&auto_subscribe=0";
    // The participant SID is sent only with a reconnect; on a first join it is ignored even if the
    // caller passes one.
    if (cp.Reconnect) {
      q += "&reconnect=1";
      if (!participantSID.empty()) q += "&sid=" + std::string(participantSID);
    }
    // Unset and empty attributes are treated alike: the parameter is left out altogether.
    if (cp.Attributes && !cp.Attributes->empty()) {
      std::string text;
      // dump() throws if a key or value isn't valid UTF-8. Catching it here turns the exception
      // into an ordinary error result, which is how this method reports failure.
      try {
        // std::map keeps the keys in ascending byte order.
        text = nlohmann::json(*cp.Attributes).dump();
      } catch (const nlohmann::json::exception&) {
        return core::Fail(ErrInvalidParameter);
      }
      // The URL alphabet replaces + and /, which have meanings of their own in a URL. As an
      // example, {"a":"b"} becomes eyJhIjoiYiJ9.
      q += "&attributes=" + Base64Encode(text, /*url_safe=*/true, /*padded=*/true);
    }
    q += "&sdk=" + SDKName();
    q += "&os=linux";
    return q;
  }
};

// The join-request variant for single-peer-connection mode.
class signallingJoinRequest final : public signallingForwarding {
 public:
  using signallingForwarding::signallingForwarding;

  // Tracks and the publisher offer are carried by the join request itself, unlike in the
  // query-string variant.
  bool PublishInJoin() const override { return true; }

  // Fills a JoinRequest, serialises and gzips it, puts the result in a WrappedJoinRequest,
  // serialises that and base64-encodes it. The receiver has to undo these steps in reverse order.
  // A failure in serialising or compressing returns at once, with no partial query.
  core::Result<std::string> ConnectQueryParams(std::string_view version, int protocol,
                                               const ConnectParams& cp,
                                               const std::vector<pb::AddTrackRequest>& tracks,
                                               const SessionDescription& publisherOffer,
                                               std::string_view participantSID) const override {
    pb::JoinRequest join;
    auto* info = join.mutable_client_info();
    info->set_sdk(pb::ClientInfo::GO);
    info->set_version(std::string(version));
    info->set_protocol(protocol);
    info->set_os("linux");
    join.mutable_connection_settings()->set_auto_subscribe(cp.AutoSubscribe);
    // Metadata is sent only by this variant; the query-string one doesn't use it.
    join.set_metadata(cp.Metadata);
    if (cp.Attributes) {
      for (const auto& [k, v] : *cp.Attributes) (*join.mutable_participant_attributes())[k] = v;
    }
    for (const auto& t : tracks) *join.add_add_track_requests() = t;
    // An empty SDP text yields no value, so the offer field stays unset instead of holding an
    // empty description. The id is 0 and the track map is empty here.
    if (auto offer = ToProtoSessionDescription(publisherOffer, 0, {})) {
      *join.mutable_publisher_offer() = std::move(*offer);
    }
    // As in the query-string variant, the SID goes out only together with the reconnect flag.
    if (cp.Reconnect) {
      join.set_reconnect(true);
      if (!participantSID.empty()) join.set_participant_sid(std::string(participantSID));
    }
    std::string marshalled;
    if (!join.SerializeToString(&marshalled)) {
      return core::Fail(core::Error::New("proto: cannot marshal JoinRequest"));
    }
    auto gzipped = GzipCompress(marshalled);
    if (!gzipped) return core::Fail(gzipped.error());
    pb::WrappedJoinRequest wrapped;
    // The outer message stays uncompressed and names the compression of its payload, so the
    // receiver can read how to unpack the inner bytes before touching them.
    wrapped.set_compression(pb::WrappedJoinRequest::GZIP);
    wrapped.set_join_request(*gzipped);
    std::string wrapped_bytes;
    if (!wrapped.SerializeToString(&wrapped_bytes)) {
      return core::Fail(core::Error::New("proto: cannot marshal WrappedJoinRequest"));
    }
    std::string encoded = Base64Encode(wrapped_bytes, /*url_safe=*/true, /*padded=*/true);
    // Logs the size after each step and none of the content, which may hold metadata and
    // attributes. Padded base64 writes 4 characters for each started group of 3 bytes, so 301
    // wrapped bytes become 404 characters.
    base_->Log().Infow("JoinRequest sizes", "marshalled", marshalled.size(), "gzipped",
                       gzipped->size(), "wrappedMarshalled", wrapped_bytes.size(), "base64Bytes",
                       encoded.size());
    return "join_request=" + encoded;
  }
};

// Each call creates a base of its own, so setting the logger on one object doesn't affect another.
std::shared_ptr<Signalling> NewSignalling(SignallingParams params) {
  return std::make_shared<signalling>(newSignallingBase({std::move(params.Logger)}));
}

// Same construction as NewSignalling; only the subclass, and with it the join format, differs.
std::shared_ptr<Signalling> NewSignallingJoinRequest(SignallingJoinRequestParams params) {
  return std::make_shared<signallingJoinRequest>(newSignallingBase({std::move(params.Logger)}));
}

}  // namespace ruzodoz::signalling
