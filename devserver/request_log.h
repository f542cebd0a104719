// What participants sent that tests look at after the fact: every LeaveRequest, AddTrackRequest
// and publisher offer, and the last SyncState of each participant, kept after the participant
// has left (a leave removes it), for the newest participants only.
//
//   RequestLog log;
//   log.Record("room", "alice", "PA_1", request);  // as each request arrives
//   auto leaves = log.Leaves("alice", "room");
//
// Lifetime: owned by the server core. Threads: every method is thread-safe; no callback.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/ruzodoz_rtc.pb.h"

namespace ruzodoz::devserver {

struct ReceivedLeave {
  std::string ParticipantSID;  // the session that sent it
  pb::LeaveRequest Leave;
};

class RequestLog {
 public:
  // Identities (of a room) whose requests are kept: a test looks at its last few, and each may
  // hold 64 offers of a few KB.
  static constexpr size_t kParticipants = 1024;
  // Keeps the requests of the newest `participants`; 0 keeps none.
  explicit RequestLog(size_t participants = kParticipants) : participants_(participants) {}

  // Keeps `req` when it is a leave, an add-track request, an offer or a sync state; other
  // requests are ignored.
  void Record(const std::string& room, const std::string& identity, const std::string& sid,
              const pb::SignalRequest& req);
  // In arrival order within a room. An empty `room` means every room.
  std::vector<ReceivedLeave> Leaves(std::string_view identity, std::string_view room) const;
  std::optional<pb::SyncState> LastSyncState(std::string_view identity,
                                             std::string_view room) const;
  // In arrival order within a room, the newest 64 of each participant.
  std::vector<pb::AddTrackRequest> AddTrackRequests(std::string_view identity, std::string_view room) const;
  std::vector<pb::SessionDescription> PublisherOffers(std::string_view identity, std::string_view room) const;
  // {"leaves": [{"participant_sid": ..., "leave": {...}}], "add_tracks": [{...}],
  //  "sync_state": {...} or null}
  std::string JSON(std::string_view identity, std::string_view room) const;

 private:
  struct Entry {
    std::vector<ReceivedLeave> leaves;
    std::vector<pb::AddTrackRequest> addTracks;
    std::vector<pb::SessionDescription> offers;
    std::optional<pb::SyncState> sync;
    uint64_t syncOrder = 0;
    uint64_t firstOrder = 0;  // when the participant was first recorded
  };
  template <typename T>
  std::vector<T> Collect(std::string_view identity, std::string_view room, std::vector<T> Entry::*list) const;
  // Keeps the log small whatever a client sends.
  static constexpr size_t kMaxKept = 64;
  const size_t participants_;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // by (room, identity)
  uint64_t order_ = 0;
};

}  // namespace ruzodoz::devserver
