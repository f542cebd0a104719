// Test helpers of the room model: an engine whose signal requests are recorded instead of sent,
// and a log of the callbacks a room record receives.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ruzodoz/callback.h"
#include "ruzodoz/engine.h"
#include "ruzodoz/participant.h"
#include "signalling/signal_transport.h"

namespace ruzodoz::testing {

// A signal connection that is never dialled: it keeps every request the engine sends. Like the
// real one it reports its close to the engine once.
class RecordingSignalTransport final : public signalling::SignalTransport {
 public:
  explicit RecordingSignalTransport(std::weak_ptr<signalling::SignalTransportHandler> handler)
      : handler_(std::move(handler)) {}

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (auto h = handler_.lock()) h->OnTransportClose();
  }
  bool IsStarted() const override { return false; }
  core::Error Join(const core::Context&, std::string_view, std::string_view, signalling::ConnectParams,
                   const std::vector<pb::AddTrackRequest>&, const signalling::SessionDescription&) override {
    return signalling::ErrUnimplemented;
  }
  core::Error Reconnect(std::string_view, std::string_view, signalling::ConnectParams,
                        std::string_view) override {
    return signalling::ErrUnimplemented;
  }
  core::Error SendMessage(const google::protobuf::Message& message) override {
    pb::SignalRequest req;
    req.CopyFrom(message);
    std::lock_guard lock(mu_);
    if (closed_) return signalling::ErrUnimplemented;
    sent_.push_back(std::move(req));
    return {};
  }
  void SetLogger(core::Logger) override {}
  void Start() override {}

  std::vector<pb::SignalRequest> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::weak_ptr<signalling::SignalTransportHandler> handler_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<pb::SignalRequest> sent_;
};

// An engine that is never joined, whose requests `transport` records.
struct RecordingEngine {
  std::shared_ptr<RTCEngine> engine;
  std::shared_ptr<RecordingSignalTransport> transport;

  static RecordingEngine Make() {
    RecordingEngine r;
    auto slot = std::make_shared<std::shared_ptr<RecordingSignalTransport>>();
    RTCEngineOptions opts;
    opts.SignalTransportFactory = [slot](signalling::SignalTransportWebSocketParams p) {
      *slot = std::make_shared<RecordingSignalTransport>(p.SignalTransportHandler);
      return std::shared_ptr<signalling::SignalTransport>(*slot);
    };
    r.engine = NewRTCEngine(false, std::weak_ptr<engineHandler>(), [] { return std::string(); },
                            std::move(opts));
    r.transport = *slot;
    return r;
  }
};

// Every callback of a room record, as "Event(args)" lines in the order they ran.
class EventLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // True once a line equal to `line` was added, within `bound`.
  bool WaitFor(const std::string& line, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline std::string Join(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out;
}

// A room record whose participant-level callbacks write to `log` (prefixed "room:").
inline RoomCallback RecordingRoomCallback(const std::shared_ptr<EventLog>& log,
                                          const std::string& prefix = "room:") {
  RoomCallback cb = NewRoomCallback();
  cb.OnTrackPublished = [log, prefix](auto pub, auto) { log->Add(prefix + "published(" + pub->SID() + ")"); };
  cb.OnTrackUnpublished = [log, prefix](auto pub, auto) {
    log->Add(prefix + "unpublished(" + pub->SID() + ")");
  };
  cb.OnTrackMuted = [log, prefix](auto pub, auto) { log->Add(prefix + "muted(" + pub->SID() + ")"); };
  cb.OnTrackUnmuted = [log, prefix](auto pub, auto) { log->Add(prefix + "unmuted(" + pub->SID() + ")"); };
  cb.OnMetadataChanged = [log, prefix](const std::string& old, auto p) {
    log->Add(prefix + "metadata(" + old + "->" + p->Metadata() + ")");
  };
  cb.OnAttributesChanged = [log, prefix](const std::map<std::string, std::string>& changed, auto) {
    log->Add(prefix + "attributes(" + Join(changed) + ")");
  };
  cb.OnTrackSubscribed = [log, prefix](auto, auto pub, auto) {
    log->Add(prefix + "subscribed(" + pub->SID() + ")");
  };
  cb.OnTrackUnsubscribed = [log, prefix](auto, auto pub, auto) {
    log->Add(prefix + "unsubscribed(" + pub->SID() + ")");
  };
  cb.OnTrackSubscriptionFailed = [log, prefix](const std::string& sid, auto) {
    log->Add(prefix + "subscriptionFailed(" + sid + ")");
  };
  cb.OnIsSpeakingChanged = [log, prefix](auto p) {
    log->Add(prefix + "speaking(" + std::string(p->IsSpeaking() ? "true" : "false") + ")");
  };
  return cb;
}

}  // namespace ruzodoz::testing
