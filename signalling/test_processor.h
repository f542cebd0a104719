// A SignalProcessor for the tests that records every call, its main argument and its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signalling/signalhandler.h"

namespace ruzodoz::signalling::testing {

struct Call {
  std::string op;
  std::string arg;
  std::thread::id thread;
};

// Tests wait with WaitForCalls, then read copies through Calls or Ops, or look at the last_
// fields. Handlers may run on another thread than the test, so calls_ is touched only under mu_.
class RecordingProcessor : public SignalProcessor {
 public:
  // What OnJoinResponse returns after recording its call. It is read without mu_, so set it before
  // the handler can run.
  core::Error join_error;

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Ops() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.op);
    return out;
  }
  // Waits (bounded) until at least n calls have been recorded.
  bool WaitForCalls(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    // The count runs from construction, because calls_ is never cleared: after 3 recorded calls,
    // waiting for one more means n = 4. A false result means the bound passed first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
  }
  // The last_ fields hold the latest arguments and are written under mu_ before the call is
  // recorded. Once WaitForCalls has seen that call, a plain read comes after the write; a later
  // call of the same kind overwrites them.
  ICECandidateInit last_candidate;
  pb::SignalTarget last_target = pb::PUBLISHER;
  SessionDescription last_sd;
  uint32_t last_id = 0;
  MidToTrackID last_map;

  void OnAnswer(const SessionDescription& sd, uint32_t id, const MidToTrackID& m) override {
    {
      // The inner scope ends before Record, which takes the same non-recursive mutex; holding it
      // across that call would deadlock.
      std::lock_guard lock(mu_);
      last_sd = sd;
      last_id = id;
      last_map = m;
    }
    Record("OnAnswer", sd.sdp);
  }
  void OnConnectionQuality(
      const google::protobuf::RepeatedPtrField<pb::ConnectionQualityInfo>& u) override {
    Record("OnConnectionQuality", std::to_string(u.size()));
  }
  core::Error OnJoinResponse(const pb::JoinResponse& res) override {
    Record("OnJoinResponse", res.participant().sid());
    return join_error;
  }
  void OnLeave(const pb::LeaveRequest& l) override {
    Record("OnLeave", std::to_string(static_cast<int>(l.reason())));
  }
  void OnLocalTrackPublished(const pb::TrackPublishedResponse& r) override {
    Record("OnLocalTrackPublished", r.cid());
  }
  void OnLocalTrackSubscribed(const pb::TrackSubscribed& r) override {
    Record("OnLocalTrackSubscribed", r.track_sid());
  }
  void OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse& r) override {
    Record("OnLocalTrackUnpublished", r.track_sid());
  }
  void OnMediaSectionsRequirement(const pb::MediaSectionsRequirement&) override {
    Record("OnMediaSectionsRequirement", "");
  }
  void OnOffer(const SessionDescription& sd, uint32_t id, const MidToTrackID& m) override {
    {
      std::lock_guard lock(mu_);
      last_sd = sd;
      last_id = id;
      last_map = m;
    }
    Record("OnOffer", sd.sdp);
  }
  void OnParticipantUpdate(
      const google::protobuf::RepeatedPtrField<pb::ParticipantInfo>& ps) override {
    // Only the first participant's sid is kept, so an update with sids "a" and "b" records "a".
    // The check avoids indexing an empty list.
    Record("OnParticipantUpdate", ps.empty() ? "" : ps[0].sid());
  }
  core::Error OnReconnectResponse(const pb::ReconnectResponse&) override {
    Record("OnReconnectResponse", "");
    // Fails on every call, unlike OnJoinResponse, whose result the test chooses.
    return core::Error::New("reconnect handling failed");
  }
  void OnRoomMoved(const pb::RoomMovedResponse& r) override { Record("OnRoomMoved", r.room().name()); }
  void OnRoomUpdate(const pb::Room& room) override { Record("OnRoomUpdate", room.name()); }
  void OnSpeakersChanged(const google::protobuf::RepeatedPtrField<pb::SpeakerInfo>& s) override {
    Record("OnSpeakersChanged", std::to_string(s.size()));
  }
  void OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate&) override {
    Record("OnSubscribedAudioCodecUpdate", "");
  }
  void OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate&) override {
    Record("OnSubscribedQualityUpdate", "");
  }
  void OnTokenRefresh(const std::string& token) override { Record("OnTokenRefresh", token); }
  void OnTrackRemoteMuted(const pb::MuteTrackRequest& m) override {
    Record("OnTrackRemoteMuted", m.sid());
  }
  void OnTrickle(const ICECandidateInit& init, pb::SignalTarget target) override {
    {
      std::lock_guard lock(mu_);
      last_candidate = init;
      last_target = target;
    }
    Record("OnTrickle", init.candidate);
  }

 private:
  // Runs on the handler's own thread, so the stored id is that of the thread that delivered the
  // call. The waiters are notified after the lock is released, so a woken one need not wait for
  // it.
  void Record(std::string op, std::string arg) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{std::move(op), std::move(arg), std::this_thread::get_id()});
    }
    cv_.notify_all();
  }
  // The mutex and the condition variable are mutable so that the const readers can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

}  // namespace ruzodoz::signalling::testing
