/*
 * Keeps selected signal requests in a map keyed by room and identity, and reads them back as
 * copies or as JSON. Record filters the request, finds or creates the participant's entry,
 * evicting another when the map is full, and stores the request by kind. One counter numbers both
 * new entries and sync states, which is how the oldest participant and the latest sync state are
 * found. The readers scan the whole map under the same mutex.
 */
#include "devserver/request_log.h"

#include <algorithm>

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

namespace ruzodoz::devserver {

namespace {

nlohmann::json ToJSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions po;
  po.preserve_proto_field_names = true;
  // Prints fields that hold their default too, so a false or zero shows up in the output instead
  // of being left out.
  po.always_print_primitive_fields = true;
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(m, &text, po);
  // Parses without exceptions; text that is not valid JSON becomes an empty object.
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// Needs a max of at least 1, because with 0 it would erase from an empty list.
template <typename T>
void KeepNewest(std::vector<T>& list, T item, size_t max) {
  if (list.size() >= max) list.erase(list.begin());
  list.push_back(std::move(item));
}

}  // namespace

void RequestLog::Record(const std::string& room, const std::string& identity,
                        const std::string& sid, const pb::SignalRequest& req) {
  // Also protects the eviction below, which with a capacity of 0 would look for the oldest entry
  // of an empty map.
  if (participants_ == 0) return;
  if (!req.has_leave() && !req.has_sync_state() && !req.has_add_track() && !req.has_offer()) return;
  std::lock_guard lock(mu_);
  auto key = std::make_pair(room, identity);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= participants_) {
      // Evicts the participant first recorded longest ago, however recently it sent something.
      entries_.erase(std::ranges::min_element(entries_, {}, [](const auto& kv) { return kv.second.firstOrder; }));
    }
    it = entries_.emplace(std::move(key), Entry{}).first;
    it->second.firstOrder = ++order_;
  }
  auto& e = it->second;
  if (req.has_leave()) {
    KeepNewest(e.leaves, ReceivedLeave{sid, req.leave()}, kMaxKept);
  } else if (req.has_add_track()) {
    KeepNewest(e.addTracks, req.add_track(), kMaxKept);
  } else if (req.has_offer()) {
    KeepNewest(e.offers, req.offer(), kMaxKept);
  } else {
    // Replaces the earlier state, and the new number lets LastSyncState compare entries of
    // different rooms.
    e.sync = req.sync_state();
    e.syncOrder = ++order_;
  }
}

template <typename T>
std::vector<T> RequestLog::Collect(std::string_view identity, std::string_view room,
                                   std::vector<T> Entry::*list) const {
  std::vector<T> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, e] : entries_) {
    // The map is sorted by room, so with an empty room the results come grouped by room name, not
    // in overall arrival order.
    if (key.second != identity || (!room.empty() && key.first != room)) continue;
    out.insert(out.end(), (e.*list).begin(), (e.*list).end());
  }
  return out;
}

std::vector<ReceivedLeave> RequestLog::Leaves(std::string_view identity,
                                              std::string_view room) const {
  return Collect(identity, room, &Entry::leaves);
}

std::vector<pb::AddTrackRequest> RequestLog::AddTrackRequests(std::string_view identity,
                                                              std::string_view room) const {
  return Collect(identity, room, &Entry::addTracks);
}

std::vector<pb::SessionDescription> RequestLog::PublisherOffers(std::string_view identity,
                                                                std::string_view room) const {
  return Collect(identity, room, &Entry::offers);
}

std::optional<pb::SyncState> RequestLog::LastSyncState(std::string_view identity,
                                                       std::string_view room) const {
  std::lock_guard lock(mu_);
  const Entry* last = nullptr;
  for (const auto& [key, e] : entries_) {
    if (key.second != identity || (!room.empty() && key.first != room) || !e.sync) continue;
    // The same identity may have a state in several rooms; the highest number is the latest.
    if (!last || e.syncOrder > last->syncOrder) last = &e;
  }
  if (!last) return std::nullopt;
  return last->sync;
}

// Must be called without mu_ held, since each getter it uses locks that non-recursive mutex
// itself.
std::string RequestLog::JSON(std::string_view identity, std::string_view room) const {
  nlohmann::json out;
  out["leaves"] = nlohmann::json::array();
  for (const auto& l : Leaves(identity, room)) {
    out["leaves"].push_back({{"participant_sid", l.ParticipantSID}, {"leave", ToJSON(l.Leave)}});
  }
  out["add_tracks"] = nlohmann::json::array();
  for (const auto& r : AddTrackRequests(identity, room)) out["add_tracks"].push_back(ToJSON(r));
  auto sync = LastSyncState(identity, room);
  // A participant without a sync state yields JSON null, not an empty object.
  out["sync_state"] = sync ? ToJSON(*sync) : nlohmann::json();
  return out.dump();
}

}  // namespace ruzodoz::devserver
