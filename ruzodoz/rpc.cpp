// The RPC values and the calling side: one call's task, its two timers and the pending entries
// that incoming acknowledgements and responses resolve.
#include "ruzodoz/rpc.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include "core/timer.h"
#include "ruzodoz/engine.h"
#include "ruzodoz/localparticipant.h"
#include "utils/guid/guid.h"

namespace ruzodoz {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kDefaultResponseTimeout = 15s;
// Floor for the response time told to the recipient, which is the caller's timeout less the
// acknowledgement timeout. With 15 s and 7 s it is 8 s; with 5 s the difference is -2 s and this 1
// s is used instead.
constexpr core::Duration kMinEffectiveResponseTimeout = 1s;
constexpr std::string_view kMinServerVersion = "1.8.0";

// The table is built on first use and never deleted, so tasks still running at process exit can go
// on reading it.
const std::map<RpcErrorCode, std::string>& rpcErrorMessages() {
  static const auto* table = new std::map<RpcErrorCode, std::string>{
      {RpcUnsupportedMethod, "Method not supported at destination"},
      {RpcRecipientNotFound, "Recipient not found"},
      {RpcRequestPayloadTooLarge, "Request payload too large"},
      {RpcUnsupportedServer, "RPC not supported by server"},
      {RpcUnsupportedVersion, "Unsupported RPC version"},
      {RpcApplicationError, "Application error in method handler"},
      {RpcConnectionTimeout, "Connection timeout"},
      {RpcResponseTimeout, "Response timeout"},
      {RpcRecipientDisconnected, "Recipient disconnected"},
      {RpcResponsePayloadTooLarge, "Response payload too large"},
      {RpcSendFailed, "Failed to send"},
  };
  return *table;
}

// A part's integer value; 0 when it is not a decimal number (or does not fit).
long long versionPart(std::string_view part) {
  long long v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // A partly numeric part counts as zero, not as its leading digits: for "8rc" parsing stops after
  // the 8, and end falls short of the part's end.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

// The parts are views into the caller's text and must not outlive it. Empty parts are kept: "1..2"
// gives "1", "" and "2", and an empty string gives one empty part.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string truncateBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // s[cut] is the first byte left out; it exists because s is longer than maxBytes. With 255 ASCII
  // bytes, then a two-byte character and a limit of 256, s[256] is a continuation byte, so cut
  // moves to 255 and the whole character goes.
  size_t cut = maxBytes;
  // A character is at most four bytes: back off over up to three continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80; ++i) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) cut = maxBytes;  // not UTF-8 anyway
  return std::string(s.substr(0, cut));
}

RpcError NewRpcError(RpcErrorCode code, std::string_view message, std::optional<std::string> data) {
  RpcError e{code, truncateBytes(message, MaxMessageBytes), std::nullopt};
  if (data) e.Data = truncateBytes(*data, MaxDataBytes);
  return e;
}

RpcError rpcErrorFromBuiltInCodes(RpcErrorCode code, std::optional<std::string> data) {
  const auto& table = rpcErrorMessages();
  auto it = table.find(code);
  return NewRpcError(code, it == table.end() ? std::string_view() : std::string_view(it->second), std::move(data));
}

// Parts compare as numbers, so "1.10" is above "1.8", and "1.7.9" against "1.8.0" is decided at
// the second part. "1.8" and "1.8.0" are equal.
int compareVersions(std::string_view first, std::string_view second) {
  auto a = splitDots(first), b = splitDots(second);
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    auto x = versionPart(a[i]), y = versionPart(b[i]);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

// One outgoing call: the first outcome is kept and wakes the caller; later ones are dropped.
class LocalParticipant::rpcCall {
 public:
  // A response, either timer, a disconnected recipient and the teardown can all try to end the
  // same call from different tasks. The check and the store share one lock, so just one of them
  // sets the outcome.
  bool Complete(core::Result<std::string> outcome) {
    {
      std::lock_guard lock(mu_);
      if (outcome_) return false;
      outcome_ = std::move(outcome);
    }
    cv_.notify_all();
    return true;
  }
  core::Result<std::string> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }
  void SetTimers(core::Timer ack, core::Timer response) {
    std::lock_guard lock(mu_);
    ack_ = std::move(ack);
    response_ = std::move(response);
  }
  void StopAck() { timer(&rpcCall::ack_).Stop(); }
  void StopResponse() { timer(&rpcCall::response_).Stop(); }

 private:
  core::Timer timer(core::Timer rpcCall::*which) {
    // Only the handle is copied under the lock; Stop runs after it is released, because a timer's
    // own callback may need mu_ in Complete.
    std::lock_guard lock(mu_);
    return this->*which;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<core::Result<std::string>> outcome_;
  core::Timer ack_, response_;
};

namespace {

core::Result<std::string> fail(RpcErrorCode code) {
  return core::Fail(rpcErrorFromBuiltInCodes(code).ToError());
}

}  // namespace

core::Result<std::string> LocalParticipant::PerformRpc(PerformRpcParams params) {
  auto call = std::make_shared<rpcCall>();
  try {
    // params is copied into the task, not moved, so that the fallback below still has it if no
    // task can be started.
    core::Go([self = self(), call, params]() mutable { self->startRpc(call, std::move(params)); });
  } catch (const std::system_error&) {
    // No task to be had: the caller's own does the same steps, and the timers still end it.
    startRpc(call, std::move(params));
  }
  return call->Wait();
}

void LocalParticipant::startRpc(const std::shared_ptr<rpcCall>& call, PerformRpcParams params) {
  const core::Duration responseTimeout = params.ResponseTimeout.value_or(kDefaultResponseTimeout);
  if (params.Payload.size() > MaxPayloadBytes) {
    call->Complete(fail(RpcRequestPayloadTooLarge));
    return;
  }
  // Without server info the version check is skipped and the call goes ahead.
  if (auto info = serverInfo(); info && compareVersions(info->version(), kMinServerVersion) < 0) {
    call->Complete(fail(RpcUnsupportedServer));
    return;
  }
  const std::string id = guid::NewUUID();
  const std::string& dest = params.DestinationIdentity;
  // The entries are stored in the participant itself; a strong reference in them would keep it
  // alive through its own table.
  std::weak_ptr<LocalParticipant> weak = self();

  rpcPendingAcks_.Store(id, {[call] { call->StopAck(); }, dest});
  // Both entries are stored before the request is sent, so even the fastest reply finds them.
  rpcPendingResponses_.Store(
      id, {[weak, call, id](std::optional<std::string> payload, std::optional<RpcError> err) {
             call->StopResponse();
             // A response also shows that the request arrived, so the acknowledgement still
             // awaited is dropped together with its timer.
             if (auto lp = weak.lock(); lp && lp->rpcPendingAcks_.LoadAndDelete(id)) {
               lp->engine_->GetLogger().Warnw("RPC response received before ack", core::Error(), "requestId", id);
               call->StopAck();
             }
             if (err) {
               call->Complete(core::Fail(err->ToError()));
             } else {
               call->Complete(payload.value_or(""));
             }
           },
           dest});

  // A call racing the room's teardown ends at once: the teardown resolves the entries it finds,
  // and a call that stored its entries after that takes them back here.
  if (lifetime_.first.Done()) {
    // The acknowledgement entry goes first; if it were still there, resolving the response would
    // log a response received before its acknowledgement. Whichever side removes the response
    // entry, the teardown or this call, is the one that resolves it.
    rpcPendingAcks_.Delete(id);
    if (auto entry = rpcPendingResponses_.LoadAndDelete(id)) {
      entry->resolve(std::nullopt, rpcErrorFromBuiltInCodes(RpcRecipientDisconnected));
    }
    return;
  }

  // The timers hold the call weakly: once the caller has its outcome nothing waits for theirs.
  std::weak_ptr<rpcCall> weakCall = call;
  auto responseTimer = core::AfterFunc(responseTimeout, [weak, weakCall, id] {
    if (auto lp = weak.lock()) lp->rpcPendingResponses_.Delete(id);
    if (auto c = weakCall.lock()) c->Complete(fail(RpcResponseTimeout));
  });
  auto ackTimer = core::AfterFunc(rpcAckTimeout_, [weak, weakCall, id] {
    if (auto lp = weak.lock()) {
      lp->rpcPendingAcks_.Delete(id);
      lp->rpcPendingResponses_.Delete(id);
    }
    if (auto c = weakCall.lock()) {
      c->StopResponse();
      c->Complete(fail(RpcConnectionTimeout));
    }
  });
  call->SetTimers(ackTimer, responseTimer);

  // A failed send is logged by the engine; the timers then end the call.
  const auto effective = std::max(responseTimeout - rpcAckTimeout_, kMinEffectiveResponseTimeout);
  (void)engine_->publishRpcRequest(dest, id, params.Method, params.Payload, effective);
}

void LocalParticipant::HandleIncomingRpcAck(const std::string& requestID, const std::string& senderIdentity) {
  // The sender is compared as part of the removal, so an acknowledgement from another participant
  // leaves the entry pending for the real recipient.
  auto entry = rpcPendingAcks_.LoadAndDeleteIf(
      requestID, [&](const rpcPendingAckHandler& h) { return h.participantIdentity == senderIdentity; });
  if (!entry) {
    engine_->peerLogs().LogFrom(senderIdentity, engine_->GetLogger(), core::LogLevel::kError,
                                "ack received for unexpected RPC request", core::Error(), "requestId",
                                core::Wire(requestID), "participant", core::Wire(senderIdentity));
    return;
  }
  entry->resolve();
}

void LocalParticipant::HandleIncomingRpcResponse(const std::string& requestID, std::optional<std::string> payload,
                                                 std::optional<RpcError> error, const std::string& senderIdentity) {
  // Only the first matching response finds an entry; a duplicate, or one that comes after a
  // timeout, ends up in the log below.
  auto entry = rpcPendingResponses_.LoadAndDeleteIf(
      requestID, [&](const rpcPendingResponseHandler& h) { return h.participantIdentity == senderIdentity; });
  if (!entry) {
    engine_->peerLogs().LogFrom(senderIdentity, engine_->GetLogger(), core::LogLevel::kError,
                                "response received for unexpected RPC request", core::Error(), "requestId",
                                core::Wire(requestID), "participant", core::Wire(senderIdentity));
    return;
  }
  entry->resolve(std::move(payload), std::move(error));
}

void LocalParticipant::handleParticipantDisconnected(const std::string& identity) {
  // Works on a snapshot, so entries can be deleted during the walk. The acknowledgements go before
  // the responses, which keeps the resolve calls below from warning about a response that no one
  // sent.
  for (const auto& [id, h] : rpcPendingAcks_.Snapshot()) {
    if (h.participantIdentity == identity) rpcPendingAcks_.Delete(id);
  }
  for (const auto& [id, h] : rpcPendingResponses_.Snapshot()) {
    if (h.participantIdentity != identity) continue;
    // A response or a timer may have taken the entry since the snapshot was made; ending the call
    // is then up to that side and nothing is left to do here.
    if (auto entry = rpcPendingResponses_.LoadAndDelete(id)) {
      entry->resolve(std::nullopt, rpcErrorFromBuiltInCodes(RpcRecipientDisconnected));
    }
  }
}

void LocalParticipant::cleanup() {
  // Cleared before the responses are resolved, because each resolve looks for its acknowledgement
  // entry and would log a warning if it found one.
  rpcPendingAcks_.Clear();
  // No reply can come once the room is torn down: the callers hear it now, not at their timers.
  for (auto& [id, h] : rpcPendingResponses_.TakeAll()) {
    h.resolve(std::nullopt, rpcErrorFromBuiltInCodes(RpcRecipientDisconnected));
  }
}

}  // namespace ruzodoz
