// The test control interface: POST /debug/... from loopback, and the same operations as calls.
#include <algorithm>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "devserver/server_core.h"

namespace ruzodoz::devserver {

namespace {

// An enum value by its name or its number.
template <typename E>
bool ParseEnum(const std::string& s, bool (*parse)(const std::string&, E*), bool (*valid)(int),
               E* out) {
  // The name is tried first, so a value such as "DISCONNECT" never reaches the number path; only
  // text that the parser does not know as a name goes on to std::stoi.
  if (parse(s, out)) return true;
  int n = -1;
  try {
    // Throws both for text that does not start with a number and for one too large for int; either
    // way the caller gets false.
    n = std::stoi(s);
  } catch (const std::exception&) {
    return false;
  }
  // Keeps the cast below from producing a value the enum does not declare.
  if (!valid(n)) return false;
  *out = static_cast<E>(n);
  return true;
}

}  // namespace

// Gates come in a fixed order: the option, the loopback check, reads by GET, then POST alone for
// whatever changes state. Each action turns its parameters into one call of a Core method, which
// takes the locks it needs; no lock is held here.
HttpReply Server::Core::Control(const Request& req, const Target& target,
                                const asio::ip::address& remote) {
  if (!opts.Control) return HttpReply{404, "not found"};
  if (!remote.is_loopback()) {
    log.Warnw("refusing control request from a non-loopback address", core::Error(), "remote",
              remote.to_string());
    return HttpReply{403, "control is served to loopback clients only"};
  }
  // An absent parameter and an empty one both come back as "", so the defaults below apply equally
  // to "?on=" and to no "on" at all.
  auto param = [&](const char* k) -> std::string {
    auto it = target.params.find(k);
    return it == target.params.end() ? std::string() : it->second;
  };
  // Cuts the first 7 characters without comparing them: "/debug/send" gives "send". The caller
  // must have matched the prefix, since substr throws on a path shorter than that.
  const std::string action = target.path.substr(std::string_view("/debug/").size());
  const std::string identity = param("identity");
  const std::string room = param("room");
  // Turns an operation's error into a status: an unknown participant or room is 404, unreadable
  // JSON 400, and the rest, such as ErrNotConnected, 409.
  auto reply = [](core::Error err) {
    if (!err) return HttpReply{200, "ok"};
    int status = core::Is(err, ErrParticipantNotFound) || core::Is(err, ErrRoomNotFound) ? 404
                 : core::Is(err, ErrBadResponseJSON)   ? 400
                                                       : 409;
    return HttpReply{status, err.Text()};
  };
  // Reads are answered before the log line below, so polling them leaves no "control request"
  // entries.
  if (req.method() == http::verb::get) {
    if (action == "participants") return HttpReply{200, StateJSON(), "application/json"};
    if (action == "requests") return HttpReply{200, requests.JSON(identity, room), "application/json"};
    if (action == "data-packets") return HttpReply{200, DataPacketsJSON(identity, room), "application/json"};
    return HttpReply{404, "unknown control request"};
  }
  if (req.method() != http::verb::post) return HttpReply{405, "use POST"};
  log.Infow("control request", "action", action, "participant", identity);
  // A number parameter in [lo, hi], `otherwise` when absent; none, with `bad` set, when not such.
  HttpReply bad;
  // On failure the text of the answer is left in `bad`, so a caller has to return `bad` as soon as
  // it gets no value.
  auto number = [&](const char* k, int otherwise, int lo, int hi) -> std::optional<int> {
    const std::string v = param(k);
    // The default skips the range check, which lets an action use one outside [lo, hi] to mean
    // "not given".
    if (v.empty()) return otherwise;
    int n = 0;
    try {
      n = std::stoi(v);
    } catch (const std::exception&) {
      bad = HttpReply{400, std::string(k) + " is not a number"};
      return std::nullopt;
    }
    if (n < lo || n > hi) {
      bad = HttpReply{400, std::string(k) + " out of range"};
      return std::nullopt;
    }
    return n;
  };
  if (action == "send") {
    // No count means one copy; 0 or 100001 is answered with "count out of range".
    auto copies = number("count", 1, 1, 100000);
    if (!copies) return bad;
    return reply(SendJSON(identity, req.body(), room, *copies));
  }
  if (action == "drop") return reply(DropSignal(identity, room));
  if (action == "refuse-resume") {
    // Without a status the rule is stored with 0, a value no request can ask for by name because
    // 100 is the lowest accepted.
    auto status = number("status", 0, 100, 599);
    if (!status) return bad;
    RefuseNextResume(identity, *status);
    return HttpReply{200, "ok"};
  }
  if (action == "drop-resumed") {
    const std::string on = param("on");
    // On by default: a missing or empty "on" counts as yes, "1" and "true" too, and other text
    // such as "0" or "yes" turns it off. The two hold actions below read their flag the same way.
    DropResumedAtFirstRequest(identity, on.empty() || on == "1" || on == "true");
    return HttpReply{200, "ok"};
  }
  if (action == "hold-track-published") {
    std::string hold = param("hold");
    return reply(HoldTrackPublished(identity, hold.empty() || hold == "1" || hold == "true", room));
  }
  if (action == "hold-join") {
    const std::string on = param("on");
    HoldJoins(identity, on.empty() || on == "1" || on == "true");
    return HttpReply{200, "ok"};
  }
  if (action == "refuse-track") {
    // Without "name" the rule has an empty name, which TakeTrackRefusalLocked matches against
    // whichever track comes next from this participant.
    RefuseTrack(identity, param("name"));
    return HttpReply{200, "ok"};
  }
  if (action == "subscribed-quality") {
    // The body is a SubscribedQualityUpdate in JSON; "track" names the track when it does not.
    pb::SubscribedQualityUpdate u;
    if (auto st = google::protobuf::util::JsonStringToMessage(req.body(), &u); !st.ok()) {
      return HttpReply{400, "not a SubscribedQualityUpdate in JSON: " + std::string(st.message())};
    }
    // A non-empty parameter is written over a sid the body carries; the request is refused only
    // when neither gives one.
    if (!param("track").empty()) u.set_track_sid(param("track"));
    if (u.track_sid().empty()) return HttpReply{400, "no track"};
    return reply(SendSubscribedQualityUpdate(identity, u.track_sid(), {u.subscribed_codecs().begin(),
                                                                       u.subscribed_codecs().end()}, room));
  }
  if (action == "hold-data") {
    std::set<int> kinds;
    std::string list = param("kinds");
    // Walks the comma-separated list, with `at` at the start of the next name. For "user,,user" it
    // goes 0, 5, 6, 10: the empty piece is skipped and the set keeps one entry for the repeated
    // name.
    for (size_t at = 0; at < list.size();) {
      auto comma = list.find(',', at);
      const std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      at = comma == std::string::npos ? list.size() : comma + 1;
      if (name.empty()) continue;
      // The value cases of a DataPacket are the numbers of its oneof fields.
      const auto* field = pb::DataPacket::descriptor()->FindFieldByName(name);
      // Being a field is not enough: destination_identities is one, but lies outside a oneof and
      // so could never equal a packet's value case. One bad name refuses the whole list before any
      // hold is changed.
      if (!field || !field->containing_oneof()) return HttpReply{400, "unknown data packet kind " + name};
      kinds.insert(field->number());
    }
    // The new set replaces the old one. With no kinds given it is empty, which releases everything
    // held for this sender.
    return reply(HoldData(identity, std::move(kinds), room));
  }
  if (action == "room") {
    const std::string recording = param("recording");
    // Both values are replaced on each call: leaving out "metadata" clears it, and leaving out
    // "recording" turns the flag off, unlike the on-by-default flags above.
    return reply(UpdateRoom(room, param("metadata"), recording == "1" || recording == "true"));
  }
  if (action == "leave") {
    // These stand when the parameter is empty, so a bare "leave" disconnects, which also removes
    // the participant from its room.
    pb::LeaveRequest::Action a = pb::LeaveRequest::DISCONNECT;
    pb::DisconnectReason r = pb::UNKNOWN_REASON;
    if (auto s = param("action");
        !s.empty() && !ParseEnum(s, &pb::LeaveRequest::Action_Parse, &pb::LeaveRequest::Action_IsValid, &a)) {
      return HttpReply{400, "unknown action " + s};
    }
    if (auto s = param("reason");
        !s.empty() && !ParseEnum(s, &pb::DisconnectReason_Parse, &pb::DisconnectReason_IsValid, &r)) {
      return HttpReply{400, "unknown reason " + s};
    }
    return reply(SendLeave(identity, a, r, room));
  }
  return HttpReply{404, "unknown control request"};
}

// DataPackets returns copies, so the conversion to JSON runs without holding the data lock and
// does not delay forwarding.
std::string Server::Core::DataPacketsJSON(std::string_view identity, std::string_view room) const {
  nlohmann::json out = nlohmann::json::array();
  google::protobuf::util::JsonPrintOptions po;
  po.preserve_proto_field_names = true;
  for (const auto& pkt : DataPackets(identity, room)) {
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(pkt, &text, po);
    // Goes through text because protobuf prints strings, not JSON values. With exceptions off,
    // text that does not parse, an empty string included, yields a discarded value, and that
    // packet is left out instead of failing the whole answer.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out.dump();
}

// Copies what it needs under mu and does the slow JSON work after releasing it.
std::string Server::Core::StateJSON() const {
  nlohmann::json out;
  out["participants"] = nlohmann::json::array();
  google::protobuf::util::JsonPrintOptions po;
  po.preserve_proto_field_names = true;
  // Parallel to roomNames: entry i of both describes the same participant, so they must be filled
  // together.
  std::vector<std::pair<pb::ParticipantInfo, bool>> infos;
  std::vector<std::string> roomNames;
  {
    std::lock_guard lock(mu);
    for (auto& [name, r] : rooms) {
      for (auto& p : r->participants) {
        if (p->gone) continue;
        // The flag is about the signal connection only; a participant without one is still listed
        // as long as it is not gone.
        infos.emplace_back(p->info, p->conn != nullptr);
        roomNames.push_back(name);
      }
    }
  }
  for (size_t i = 0; i < infos.size(); ++i) {
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(infos[i].first, &text, po);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) continue;
    j["room"] = roomNames[i];
    j["connected"] = infos[i].second;
    out["participants"].push_back(std::move(j));
  }
  out["recordings"] = nlohmann::json::array();
  // Recordings() locks mu itself, so it has to be called outside the locked block above. The two
  // lists are therefore taken at slightly different moments.
  for (const auto& rec : Recordings()) {
    out["recordings"].push_back({{"room", rec.Room},
                                 {"identity", rec.Identity},
                                 {"track_sid", rec.TrackSID},
                                 {"path", rec.Path},
                                 {"times_path", rec.TimesPath},
                                 {"frames", rec.Frames},
                                 {"finished", rec.Finished},
                                 {"rid", rec.RID},
                                 {"mime_type", rec.MimeType}});
  }
  return out.dump();
}

// Hands the message to the connection directly rather than through SendLocked. A `copies` of zero
// or less sends nothing and still succeeds; the lower bound of 1 is kept by Control, not here.
core::Error Server::Core::SendResponse(std::string_view identity, const pb::SignalResponse& res,
                                       std::string_view room, int copies) {
  std::lock_guard lock(mu);
  auto p = FindLocked(identity, room);
  if (!p) return ErrParticipantNotFound;
  if (!p->conn) return ErrNotConnected;
  p->log.Infow("sending scripted signal response (test control)", "kind",
               std::to_string(static_cast<int>(res.message_case())), "copies", copies);
  // One message queued as many times as asked: a flood costs the server one copy.
  auto msg = MessageOf(res);
  for (int i = 0; i < copies; ++i) p->conn->Send(msg);
  return {};
}

// Parses before looking for the participant, so bad JSON for an unknown identity is reported as
// bad JSON.
core::Error Server::Core::SendJSON(std::string_view identity, std::string_view json, std::string_view room,
                                   int copies) {
  pb::SignalResponse res;
  auto status = google::protobuf::util::JsonStringToMessage(json, &res);
  if (!status.ok()) {
    // Wrapping keeps the error recognisable to core::Is, which Control needs to answer 400, while
    // the text gains the parser's own explanation.
    return core::Error::Wrapping(
        std::string(ErrBadResponseJSON.Text()) + ": " + std::string(status.message()),
        ErrBadResponseJSON);
  }
  return SendResponse(identity, res, room, copies);
}

// Ends the signal connection without sending a leave or calling RemoveParticipant, unlike
// SendLeave with DISCONNECT.
core::Error Server::Core::DropSignal(std::string_view identity, std::string_view room) {
  std::lock_guard lock(mu);
  auto p = FindLocked(identity, room);
  if (!p) return ErrParticipantNotFound;
  if (!p->conn) return ErrNotConnected;
  p->log.Infow("dropping signal connection (test control)");
  p->conn->Drop();
  return {};
}

// Keyed by identity alone and not checked against the participants, so it can be set before the
// participant exists.
void Server::Core::DropResumedAtFirstRequest(std::string identity, bool on) {
  std::lock_guard lock(mu);
  log.Infow("resumed connections end at their first request (test control)", "participant", identity, "on", on);
  if (on) {
    dropResumed.insert(std::move(identity));
  } else {
    dropResumed.erase(identity);
  }
}

void Server::Core::RefuseNextResume(std::string identity, int status) {
  std::lock_guard lock(mu);
  // Logged before the push, which moves `identity` away.
  log.Infow("next resume will be refused (test control)", "participant", identity, "status", status);
  // Rules add up: two calls for one identity leave two entries.
  refuse.push_back({std::move(identity), status});
}

// Needs a participant but, unlike the sends here, no connection, so a hold can be set while it has
// none.
core::Error Server::Core::HoldTrackPublished(std::string_view identity, bool hold,
                                             std::string_view room) {
  std::lock_guard lock(mu);
  auto p = FindLocked(identity, room);
  if (!p) return ErrParticipantNotFound;
  p->holdPublished = hold;
  p->log.Infow("track published responses held (test control)", "hold", hold, "released",
               hold ? 0 : p->held.size());
  if (!hold) {
    // The exchange empties p->held first, so each response is released once and the loop walks a
    // list of its own, whatever SendLocked does to the member.
    for (auto& tp : std::exchange(p->held, {})) {
      pb::SignalResponse res;
      *res.mutable_track_published() = std::move(tp);
      SendLocked(p, std::move(res));
    }
  }
  return {};
}

// Turning the hold off lets waiting joins go on. They are collected under mu but posted after it
// is released; with `on` set, none are released.
void Server::Core::HoldJoins(std::string identity, bool on) {
  std::vector<std::function<void()>> released;
  {
    std::lock_guard lock(mu);
    if (on) {
      holdJoins.insert(identity);
    } else {
      holdJoins.erase(identity);
      // Takes out only this identity's joins, in the order they are stored; those of other
      // identities stay held.
      std::erase_if(heldJoins, [&](auto& held) {
        if (held.first != identity) return false;
        released.push_back(std::move(held.second));
        return true;
      });
    }
    log.Infow("joins held (test control)", "participant", identity, "hold", on, "released", released.size());
  }
  // On the I/O threads, where a join is handled when it is not held.
  for (auto& join : released) boost::asio::post(io, std::move(join));
}

void Server::Core::RefuseTrack(std::string identity, std::string name) {
  std::lock_guard lock(mu);
  log.Infow("next track will be refused (test control)", "participant", identity, "name", name);
  refuseTracks.push_back({std::move(identity), std::move(name)});
}

// The caller holds mu, which guards refuseTracks. A true result uses the rule up: with rules {a,
// ""} and {a, "cam"}, a's first "cam" takes the first rule, its second takes the other, and a
// third is let through.
bool Server::Core::TakeTrackRefusalLocked(const Member& p, const pb::AddTrackRequest& req) {
  auto it = std::find_if(refuseTracks.begin(), refuseTracks.end(), [&](const RefuseTrackRule& r) {
    return r.identity == p.identity && (r.name.empty() || r.name == req.name());
  });
  if (it == refuseTracks.end()) return false;
  refuseTracks.erase(it);
  return true;
}

// The leave is queued under mu, but the removal runs after the lock is released; the shared
// pointer keeps the member alive in between.
core::Error Server::Core::SendLeave(std::string_view identity, pb::LeaveRequest::Action action,
                                    pb::DisconnectReason reason, std::string_view room) {
  std::shared_ptr<Member> p;
  {
    std::lock_guard lock(mu);
    p = FindLocked(identity, room);
    if (!p) return ErrParticipantNotFound;
    if (!p->conn) return ErrNotConnected;
    p->log.Infow("sending leave (test control)", "action", pb::LeaveRequest::Action_Name(action),
                 "reason", pb::DisconnectReason_Name(reason));
    SendLocked(p, LeaveResponse(action, reason));
  }
  // Removal is told not to send a leave because one has just gone out. Other actions leave the
  // participant in its room.
  if (action == pb::LeaveRequest::DISCONNECT) RemoveParticipant(p, reason, /*sendLeave=*/false);
  return {};
}

core::Error Server::Core::SendSubscribedQualityUpdate(std::string_view identity, const std::string& trackSID,
                                                      const std::vector<pb::SubscribedCodec>& codecs,
                                                      std::string_view room) {
  std::lock_guard lock(mu);
  auto p = FindLocked(identity, room);
  if (!p) return ErrParticipantNotFound;
  if (!p->conn) return ErrNotConnected;
  pb::SignalResponse res;
  auto* u = res.mutable_subscribed_quality_update();
  u->set_track_sid(trackSID);
  for (const auto& c : codecs) *u->add_subscribed_codecs() = c;
  // Has to come before the send: `u` points into `res`, which is moved from there.
  p->log.Infow("sending subscribed quality update (test control)", "trackID", trackSID, "update",
               u->ShortDebugString());
  SendLocked(p, std::move(res));
  return {};
}

// Stores the new values first and builds the message from the room, so what participants are told
// is what is kept.
core::Error Server::Core::UpdateRoom(std::string_view name, std::string metadata, bool recording) {
  std::lock_guard lock(mu);
  auto room = RoomLocked(std::string(name));
  if (!room) return ErrRoomNotFound;
  room->metadata = std::move(metadata);
  room->activeRecording = recording;
  log.Infow("room updated (test control)", "room", room->name, "metadata", room->metadata, "recording",
            recording);
  pb::SignalResponse res;
  auto* r = res.mutable_room_update()->mutable_room();
  r->set_sid(room->sid);
  r->set_name(room->name);
  r->set_metadata(room->metadata);
  r->set_active_recording(room->activeRecording);
  r->set_creation_time(room->createdAt);
  // createdAt counts seconds: 1700000000 is sent here as 1700000000000.
  r->set_creation_time_ms(room->createdAt * 1000);
  for (auto& q : room->participants) {
    // `res` is copied for each participant, not moved, since the next one needs it whole.
    if (!q->gone) SendLocked(q, res);
  }
  return {};
}

// Returns a snapshot: frame counts and the finished flag are those of the moment of the call and
// do not follow a recording still running.
std::vector<RecordingInfo> Server::Core::Recordings() const {
  std::vector<RecordingInfo> out;
  std::lock_guard lock(mu);
  for (const auto& r : recordings) {
    // Filled by position, so the order must match the fields of RecordingInfo; swapping two
    // strings would still compile.
    out.push_back({r.room, r.identity, r.trackSID, r.recorder->Path(), r.recorder->TimesPath(),
                   r.recorder->Frames(), r.ended->load(), r.rid, r.mimeType});
  }
  return out;
}

}  // namespace ruzodoz::devserver
