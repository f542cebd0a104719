// Who may open a signal connection: the token check, the participant limit, resumes, and the
// validate endpoint that explains a refusal.
#include <boost/algorithm/string/predicate.hpp>

#include "devserver/descriptors.h"
#include "devserver/server_core.h"

namespace ruzodoz::devserver {

namespace {

// Takes the token from the Authorization header if it has the bearer scheme in any letter case,
// else from the query. "bearer abc" gives "abc". A bare "Bearer " gives an empty token without
// trying the query, and Authenticate refuses that. `params` may be null when the query did not
// parse.
std::string BearerToken(const Request& req, const JoinParams* params) {
  auto it = req.find(http::field::authorization);
  if (it != req.end()) {
    std::string_view v(it->value().data(), it->value().size());
    if (v.size() >= 7 && boost::algorithm::iequals(v.substr(0, 7), "bearer ")) {
      return std::string(v.substr(7));
    }
  }
  return params ? params->accessToken : std::string();
}

}  // namespace

// A seat stands for one count in `seats` and gives it back when its last holder lets go, unless
// `taken` was set before. It locks the core's mutex to do so, and does nothing once the core is
// gone.
Server::Core::Seat::~Seat() {
  if (taken) return;
  if (auto c = core.lock()) {
    std::lock_guard lock(c->mu);
    --c->seats;
  }
}

core::Result<Server::Core::Verified> Server::Core::Authenticate(const std::string& token) const {
  if (token.empty()) return core::Fail(core::Error::New("no access token"));
  auto key = auth::PeekAPIKey(token);
  if (!key) return core::Fail(key.error());
  // Compared before verification, so a token of another key is reported as an unknown key and not
  // as whatever VerifyToken would say.
  if (*key != opts.APIKey) return core::Fail(auth::ErrUnknownAPIKey);
  auto v = auth::VerifyToken(token, opts.APISecret, std::chrono::system_clock::now());
  if (!v) return core::Fail(v.error());
  if (!v->Grants.Video || !v->Grants.Video->RoomJoin) {
    return core::Fail(core::Error::New("token has no room join grant"));
  }
  Verified out;
  out.room = v->Grants.Video->Room;
  // The identity in the grants wins over the token's subject, which is used only when the former
  // is empty.
  out.identity = v->Grants.Identity.empty() ? v->Subject : v->Grants.Identity;
  if (out.room.empty()) return core::Fail(core::Error::New("token names no room"));
  if (out.identity.empty()) return core::Fail(core::Error::New("token has no identity"));
  // Moved last, because the room and the identity are read from it above.
  out.token = std::move(*v);
  out.raw = token;
  return out;
}

// Everything a join or a resume needs before the upgrade: the token, the query, the room.
std::variant<Server::Core::Checked, HttpReply> Server::Core::Check(const Request& req,
                                                                   const Target& target) const {
  auto params = ParseJoinParams(target.params);
  // The token is judged before a query error is reported, so a request with both wrong gets 401,
  // not 400. With an unparsed query only the header can supply the token.
  auto who = Authenticate(BearerToken(req, params ? &*params : nullptr));
  if (!who) {
    log.Infow("refusing signal connection", "status", 401, "reason", who.error().Text());
    return HttpReply{401, who.error().Text()};
  }
  if (!params) {
    log.Infow("refusing signal connection", "status", 400, "reason", params.error().Text(),
              "participant", who->identity);
    return HttpReply{400, params.error().Text()};
  }
  return Checked{std::move(*who), std::move(*params)};
}

// Tells whether one more join fits, as the refusal to send or nothing. Call with `mu` held, and
// keep it held until the seat is counted. Seats count beside live participants, so joins still
// under way use up the limit too. With a limit of 2 and a and b present, c finds n = 2 and is
// refused, while b joining again finds n = 1 and passes.
std::optional<HttpReply> Server::Core::FullLocked(const Verified& who) const {
  size_t n = seats;
  for (const auto& [name, r] : rooms) {
    for (const auto& p : r->participants) {
      // A second join of one identity replaces the first, so that one does not count.
      if (!p->gone && !(name == who.room && p->identity == who.identity)) ++n;
    }
  }
  // A limit of zero or less means no limit.
  if (opts.MaxParticipants > 0 && n >= static_cast<size_t>(opts.MaxParticipants)) {
    log.Infow("refusing signal connection", "status", 503, "reason", "participant limit reached",
              "participant", who.identity, "limit", opts.MaxParticipants);
    return HttpReply{503, "participant limit reached"};
  }
  // The joins admitted and not yet set up open theirs after this one is counted.
  const size_t need = (seats + 1) * JoinDescriptors(settings.LocalAddresses.size()) + kDescriptorSpare;
  const size_t free = FreeDescriptors();
  if (free >= need) return std::nullopt;
  core::ThrottledLogger(log, descriptorLogs)
      .Warnw("refusing signal connection", ErrDescriptorLimit, "status", 503, "participant",
             who.identity, "participants", n, "descriptorLimit", DescriptorLimit(), "free", free);
  return HttpReply{503, ErrDescriptorLimit.Text() + ": the server can take no more participants"};
}

// Room, sid and identity must all match, so a valid token for one identity cannot pick up the
// participant of another by its sid. Call with `mu` held.
std::shared_ptr<Member> Server::Core::FindBySIDLocked(const std::string& room, const std::string& sid,
                                                      const std::string& identity) const {
  auto it = rooms.find(room);
  if (it == rooms.end()) return nullptr;
  for (auto& p : it->second->participants) {
    if (!p->gone && p->sid == sid && p->identity == identity) return p;
  }
  return nullptr;
}

// An empty room searches all rooms and returns the first match in the map's order. Call with `mu`
// held.
std::shared_ptr<Member> Server::Core::FindLocked(std::string_view identity,
                                                 std::string_view room) const {
  for (auto& [name, r] : rooms) {
    if (!room.empty() && name != room) continue;
    for (auto& p : r->participants) {
      if (!p->gone && p->identity == identity) return p;
    }
  }
  return nullptr;
}

std::shared_ptr<Room> Server::Core::RoomLocked(const std::string& name) const {
  auto it = rooms.find(name);
  return it == rooms.end() ? nullptr : it->second;
}

// Decides before the WebSocket upgrade and returns either an HTTP refusal or a callback to run
// with the upgraded connection. A join reserves a seat first; a resume looks up its participant.
// The callbacks hold the core weakly, so a connection that completes late does not keep it alive.
HttpHandler::Admission Server::Core::AdmitSignal(const Request& req, const Target& target) {
  auto checked = Check(req, target);
  if (auto* reply = std::get_if<HttpReply>(&checked)) return Admission{*reply, nullptr};
  auto c = std::get<Checked>(std::move(checked));
  std::weak_ptr<Core> weak = weak_from_this();
  if (!c.params.reconnect) {
    auto seat = std::make_shared<Seat>();
    {
      // The check and the count share one lock; otherwise two joins could both see the last free
      // place.
      std::lock_guard lock(mu);
      if (auto full = FullLocked(c.who)) {
        // Nothing was counted for this seat, so its destructor must not take one off.
        seat->taken = true;
        return Admission{*full, nullptr};
      }
      ++seats;
      seat->core = weak;
    }
    // Shared because the outer callback and the join made in it both need them, and a held join
    // may outlive the former.
    auto who = std::make_shared<Verified>(std::move(c.who));
    auto params = std::make_shared<JoinParams>(std::move(c.params));
    return Admission{std::nullopt, [weak, who, params, seat](std::shared_ptr<WsConn> conn) {
                       auto join = [weak, who, params, seat, conn] {
                         if (auto self = weak.lock()) self->HandleJoin(conn, *who, *params, seat);
                       };
                       auto self = weak.lock();
                       if (!self) return;
                       {
                         std::lock_guard lock(self->mu);
                         if (!self->stopped && self->holdJoins.contains(who->identity)) {
                           self->log.Infow("holding back join (test control)", "participant", who->identity);
                           self->heldJoins.emplace_back(who->identity, std::move(join));
                           return;
                         }
                       }
                       // Run after the lock is released, as the block above ends before it.
                       join();
                     }};
  }
  std::shared_ptr<Member> p;
  // Empty when no test control applies. A positive status refuses the upgrade with that status;
  // zero or less lets it through and asks for a full reconnect.
  std::optional<int> refused;
  {
    std::lock_guard lock(mu);
    // The first entry that matches is used up, so each entry refuses one resume. An entry with an
    // empty identity matches anyone.
    for (auto it = refuse.begin(); it != refuse.end(); ++it) {
      if (it->identity.empty() || it->identity == c.who.identity) {
        refused = it->status;
        refuse.erase(it);
        break;
      }
    }
    p = FindBySIDLocked(c.who.room, c.params.participantSID, c.who.identity);
  }
  if (refused && *refused > 0) {
    log.Infow("refusing resume (test control)", "participant", c.who.identity, "status", *refused);
    return Admission{HttpReply{*refused, "resume refused by test control"}, nullptr};
  }
  if (refused || !p) {
    if (!p) {
      log.Infow("resume of an unknown participant, asking for a full reconnect", "participant",
                c.who.identity, "sid", c.params.participantSID);
    } else {
      log.Infow("refusing resume (test control), asking for a full reconnect", "participant",
                c.who.identity);
    }
    auto reason = p ? pb::UNKNOWN_REASON : pb::STATE_MISMATCH;
    // The upgrade goes ahead so that the client can be told over the signal connection to
    // reconnect. The close waits for the flush, or the leave message could be lost.
    return Admission{std::nullopt, [reason](std::shared_ptr<WsConn> conn) {
                       conn->Send(MessageOf(LeaveResponse(pb::LeaveRequest::RECONNECT, reason)));
                       conn->CloseAfterFlush();
                     }};
  }
  // The participant may go away between this decision and the upgrade; the callback then just
  // closes the connection.
  std::weak_ptr<Member> wp = p;
  return Admission{std::nullopt, [weak, wp](std::shared_ptr<WsConn> conn) {
                     auto self = weak.lock();
                     auto p = wp.lock();
                     if (!self || !p) {
                       conn->CloseAfterFlush();
                       return;
                     }
                     self->HandleResume(conn, p);
                   }};
}

HttpReply Server::Core::HandleHTTP(const Request& req, const Target& target,
                                   const asio::ip::address& remote) {
  if (target.path == "/rtc/validate") return Validate(req, target);
  if (target.path == "/rtc") return HttpReply{400, "expected a WebSocket upgrade"};
  if (target.path.starts_with("/debug/")) return Control(req, target, remote);
  if (target.path == "/") return HttpReply{200, "OK"};
  return HttpReply{404, "not found"};
}

// Gives the answer a connection attempt would get, using the same checks, but reserves no seat: a
// 200 does not promise that a later join finds room. An unknown participant is a 404 here, whereas
// AdmitSignal upgrades and sends a leave. Refusals set by test control are not looked at or used
// up.
HttpReply Server::Core::Validate(const Request& req, const Target& target) {
  auto checked = Check(req, target);
  if (auto* reply = std::get_if<HttpReply>(&checked)) return *reply;
  auto& c = std::get<Checked>(checked);
  std::lock_guard lock(mu);
  if (c.params.reconnect) {
    if (!FindBySIDLocked(c.who.room, c.params.participantSID, c.who.identity)) {
      return HttpReply{404, "participant not found"};
    }
  } else if (auto full = FullLocked(c.who)) {
    return *full;
  }
  return HttpReply{200, "success"};
}

}  // namespace ruzodoz::devserver
