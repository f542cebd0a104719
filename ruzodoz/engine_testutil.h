// Test helpers for the engine: a recording engineHandler that keeps every call in order, with the
// task it ran on, and lets a test hold one operation on the task that raised it.
//
//   auto handler = std::make_shared<RecordingHandler>();
//   auto engine = NewRTCEngine(false, handler, sid);
//   ...
//   ASSERT_TRUE(handler->WaitFor("OnResumed", 1));
//   EXPECT_EQ(handler->Ops(), (std::vector<std::string>{"OnRoomJoined", "OnResuming", "OnResumed"}));
//
// Lifetime: the test owns the handler by shared_ptr; the engine holds it weakly.
// Threads: every operation may be called from any task; hooks run on the calling task after the
// call is recorded, with no lock held.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ruzodoz/engine.h"

namespace ruzodoz::testing {

// Polls `pred` every 5 ms until it holds or `bound` passes; the verdict of the last look.
template <typename F>
bool WaitUntil(F pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class RecordingHandler : public engineHandler {
 public:
  struct Call {
    std::string op, arg;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
  };

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (auto& c : Calls()) out.push_back(c.op);
    return out;
  }
  // The operations from the `from`-th on, skipping those in `ignore`.
  std::vector<std::string> OpsSince(size_t from, const std::vector<std::string>& ignore = {}) const {
    std::vector<std::string> out;
    auto calls = Calls();
    for (size_t i = from; i < calls.size(); ++i) {
      if (std::find(ignore.begin(), ignore.end(), calls[i].op) == ignore.end()) {
        out.push_back(calls[i].op);
      }
    }
    return out;
  }
  int Count(const std::string& op) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }));
  }
  // True once `op` has been called at least `n` times.
  bool WaitFor(const std::string& op, int n,
               std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; }) >= n;
    });
  }
  // Runs `hook` inside every later call of `op`; an empty hook removes it.
  void OnCall(const std::string& op, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    if (hook) {
      hooks_[op] = std::move(hook);
    } else {
      hooks_.erase(op);
    }
  }

  std::shared_ptr<DataPacket> lastPacket;
  std::optional<RpcError> lastRpcError;
  std::optional<std::string> lastRpcPayload;
  std::chrono::nanoseconds lastTimeout{0};

  void OnConnectionQuality(const List<pb::ConnectionQualityInfo>& u) override {
    Rec("OnConnectionQuality", std::to_string(u.size()));
  }
  void OnDataPacket(const std::string& identity, std::shared_ptr<DataPacket> p) override {
    {
      std::lock_guard lock(mu_);
      lastPacket = p;
    }
    Rec("OnDataPacket", identity);
  }
  void OnDisconnected(pb::DisconnectReason r) override { Rec("OnDisconnected", std::to_string(r)); }
  void OnLocalTrackSubscribed(const pb::TrackSubscribed& r) override {
    Rec("OnLocalTrackSubscribed", r.track_sid());
  }
  void OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse& r) override {
    Rec("OnLocalTrackUnpublished", r.track_sid());
  }
  void OnMediaSectionsRequirement(const pb::MediaSectionsRequirement&) override {
    Rec("OnMediaSectionsRequirement", "");
  }
  void OnMediaTrack(std::shared_ptr<webrtc::TrackRemote>,
                    std::shared_ptr<webrtc::RTPReceiver>) override {
    Rec("OnMediaTrack", "");
  }
  void OnParticipantUpdate(const List<pb::ParticipantInfo>& ps) override {
    Rec("OnParticipantUpdate", ps.empty() ? "" : ps[0].sid());
  }
  void OnRestarted(const pb::Room&, const pb::ParticipantInfo& p,
                   const List<pb::ParticipantInfo>&) override {
    Rec("OnRestarted", p.sid());
  }
  void OnRestarting() override { Rec("OnRestarting", ""); }
  void OnResumed() override { Rec("OnResumed", ""); }
  void OnResuming() override { Rec("OnResuming", ""); }
  void OnRoomJoined(const pb::Room&, const pb::ParticipantInfo& p,
                    const List<pb::ParticipantInfo>&, const pb::ServerInfo&,
                    const std::string&) override {
    Rec("OnRoomJoined", p.sid());
  }
  void OnRoomMoved(const pb::RoomMovedResponse& r) override { Rec("OnRoomMoved", r.room().name()); }
  void OnRoomUpdate(const pb::Room& room) override { Rec("OnRoomUpdate", room.name()); }
  void OnRpcAck(const std::string& id, const std::string& sender) override { Rec("OnRpcAck", id + "/" + sender); }
  void OnRpcRequest(const std::string& caller, const std::string& id, const std::string&,
                    const std::string&, std::chrono::nanoseconds timeout, uint32_t) override {
    {
      std::lock_guard lock(mu_);
      lastTimeout = timeout;
    }
    Rec("OnRpcRequest", caller + "/" + id);
  }
  void OnRpcResponse(const std::string& id, std::optional<std::string> payload,
                     std::optional<RpcError> err, const std::string& sender) override {
    {
      std::lock_guard lock(mu_);
      lastRpcPayload = payload;
      lastRpcError = err;
    }
    Rec("OnRpcResponse", id + "/" + sender);
  }
  void OnSpeakersChanged(const List<pb::SpeakerInfo>& s) override {
    Rec("OnSpeakersChanged", std::to_string(s.size()));
  }
  void OnStreamChunk(const pb::DataStream::Chunk& c, const std::string& identity) override {
    Rec("OnStreamChunk", c.stream_id() + "/" + identity);
  }
  void OnStreamHeader(const pb::DataStream::Header& h, const std::string& identity) override {
    Rec("OnStreamHeader", h.stream_id() + "/" + identity);
  }
  void OnStreamTrailer(const pb::DataStream::Trailer& t, const std::string& identity) override {
    Rec("OnStreamTrailer", t.stream_id() + "/" + identity);
  }
  void OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& u) override {
    Rec("OnSubscribedAudioCodecUpdate", u.track_sid());
  }
  void OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& u) override {
    Rec("OnSubscribedQualityUpdate", u.track_sid());
  }
  void OnTrackRemoteMuted(const pb::MuteTrackRequest& m) override { Rec("OnTrackRemoteMuted", m.sid()); }
  void OnTranscription(const pb::Transcription& t) override { Rec("OnTranscription", t.track_id()); }

 private:
  void Rec(std::string op, std::string arg) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
      calls_.push_back({std::move(op), std::move(arg), std::this_thread::get_id(),
                        std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
    if (hook) hook();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, std::function<void()>> hooks_;
};

}  // namespace ruzodoz::testing
