// How a join is written into the signal URL and how each client request is wrapped into a
// SignalRequest. Two variants: NewSignalling (join settings as query parameters) and
// NewSignallingJoinRequest (the whole JoinRequest, compressed, in one "join_request" parameter,
// for single-peer-connection mode).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "proto/ruzodoz_models.pb.h"
#include "proto/ruzodoz_rtc.pb.h"
#include "signalling/connect_params.h"
#include "signalling/errors.h"
#include "signalling/http_client.h"
#include "signalling/rtc_values.h"

namespace ruzodoz::signalling {

class Signalling {
 public:
  virtual ~Signalling() = default;

  virtual core::Result<std::string> ConnectQueryParams(
      std::string_view version, int protocol, const ConnectParams& connectParams,
      const std::vector<pb::AddTrackRequest>& addTrackRequests,
      const SessionDescription& publisherOffer, std::string_view participantSID) const = 0;
  // The error body of a refused request as text.
  virtual std::string DecodeErrorResponse(std::string_view errorDetails) const = 0;
  virtual core::Result<HTTPRequest> HTTPRequestForValidate(
      const core::Context& ctx, std::string_view version, int protocol,
      std::string_view urlPrefix, std::string_view token, const ConnectParams& connectParams,
      std::string_view participantSID) const = 0;
  virtual std::string Path() const = 0;
  virtual bool PublishInJoin() const = 0;
  virtual void SetLogger(core::Logger logger) = 0;

  // Request builders: each wraps its message, moved in, into a new SignalRequest. The stub
  // returns none.
  virtual std::unique_ptr<pb::SignalRequest> SignalAddTrack(pb::AddTrackRequest m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalICECandidate(pb::TrickleRequest m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalLeaveRequest(pb::LeaveRequest m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalMuteTrack(pb::MuteTrackRequest m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalSdpAnswer(pb::SessionDescription m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalSdpOffer(pb::SessionDescription m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalSimulateScenario(
      pb::SimulateScenario m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalSubscriptionPermission(
      pb::SubscriptionPermission m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalSyncState(pb::SyncState m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalUpdateParticipantMetadata(
      pb::UpdateParticipantMetadata m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalUpdateSubscription(
      pb::UpdateSubscription m) const = 0;
  virtual std::unique_ptr<pb::SignalRequest> SignalUpdateTrackSettings(
      pb::UpdateTrackSettings m) const = 0;

  virtual std::string ValidatePath() const = 0;
};

// The stub: empty results, ErrUnimplemented for the query and the validate request.
class signallingUnimplemented : public Signalling {
 public:
  core::Result<std::string> ConnectQueryParams(std::string_view, int, const ConnectParams&,
                                               const std::vector<pb::AddTrackRequest>&,
                                               const SessionDescription&,
                                               std::string_view) const override {
    return core::Fail(ErrUnimplemented);
  }
  std::string DecodeErrorResponse(std::string_view) const override { return {}; }
  core::Result<HTTPRequest> HTTPRequestForValidate(const core::Context&, std::string_view, int,
                                                   std::string_view, std::string_view,
                                                   const ConnectParams&,
                                                   std::string_view) const override {
    return core::Fail(ErrUnimplemented);
  }
  std::string Path() const override { return {}; }
  bool PublishInJoin() const override { return false; }
  void SetLogger(core::Logger) override {}
  std::unique_ptr<pb::SignalRequest> SignalAddTrack(pb::AddTrackRequest) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalICECandidate(pb::TrickleRequest) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalLeaveRequest(pb::LeaveRequest) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalMuteTrack(pb::MuteTrackRequest) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalSdpAnswer(pb::SessionDescription) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalSdpOffer(pb::SessionDescription) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalSimulateScenario(pb::SimulateScenario) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalSubscriptionPermission(
      pb::SubscriptionPermission) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalSyncState(pb::SyncState) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateParticipantMetadata(
      pb::UpdateParticipantMetadata) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateSubscription(
      pb::UpdateSubscription) const override {
    return nullptr;
  }
  std::unique_ptr<pb::SignalRequest> SignalUpdateTrackSettings(
      pb::UpdateTrackSettings) const override {
    return nullptr;
  }
  std::string ValidatePath() const override { return {}; }
};

struct SignallingParams {
  core::Logger Logger;
};
struct SignallingJoinRequestParams {
  core::Logger Logger;
};

// The query-string variant (PublishInJoin false).
std::shared_ptr<Signalling> NewSignalling(SignallingParams params);
// The join-request variant (PublishInJoin true).
std::shared_ptr<Signalling> NewSignallingJoinRequest(SignallingJoinRequestParams params);

// The "sdk" value of the join query: the lower-case name of the client kind this library
// announces.
std::string SDKName();

// gzip (RFC 1952) of `data` at the default level, into memory.
core::Result<std::string> GzipCompress(std::string_view data);
// The inverse, bounded by `max_out` bytes; for tests and tools.
core::Result<std::string> GzipDecompress(std::string_view data, size_t max_out = 64 << 20);

}  // namespace ruzodoz::signalling
