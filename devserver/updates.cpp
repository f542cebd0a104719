/*
 * Builds signalling responses and queues them on the participants' connections. Functions ending
 * in Locked expect the caller to hold mu; Send and the trickle functions take it themselves. A
 * message for a participant without a connection is dropped, not kept. HoldTrickle, SendTrickle
 * and ReleaseTrickle share a gate per peer connection, so that ICE candidates do not overtake the
 * description they belong to.
 */
#include <utility>

#include "devserver/server_core.h"

namespace ruzodoz::devserver {

namespace {

constexpr std::string_view kServerVersion = "1.9.0";
constexpr int kProtocol = 17;

}  // namespace

// Serialising waits until a connection first asks for the bytes, which WsConn::Send does in a
// posted handler, so senders do not spend that time under mu.
std::shared_ptr<Outgoing> MessageOf(pb::SignalResponse res) {
  return Outgoing::Lazy([res = std::move(res)] {
    std::string out;
    res.SerializeToString(&out);
    return out;
  });
}

pb::SignalResponse LeaveResponse(pb::LeaveRequest::Action action, pb::DisconnectReason reason) {
  pb::SignalResponse res;
  auto* l = res.mutable_leave();
  l->set_action(action);
  l->set_reason(reason);
  l->set_can_reconnect(action != pb::LeaveRequest::DISCONNECT);
  return res;
}

// A newer update with the same key replaces one still queued. That loses nothing, as each carries
// the participant's whole description.
std::string UpdateKey(const std::string& sid) { return "update/" + sid; }

void Server::Core::SendLocked(const std::shared_ptr<Member>& p, pb::SignalResponse res) {
  if (p->conn) p->conn->Send(MessageOf(std::move(res)));
}

void Server::Core::Send(const std::shared_ptr<Member>& p, pb::SignalResponse res) {
  std::lock_guard lock(mu);
  SendLocked(p, std::move(res));
}

void Server::Core::BumpLocked(const std::shared_ptr<Member>& p) {
  p->info.set_version(p->info.version() + 1);
}

void Server::Core::BroadcastInfoLocked(const std::shared_ptr<Member>& p, bool includeSelf) {
  pb::SignalResponse res;
  *res.mutable_update()->add_participants() = p->info;
  // One copy of the description for the whole room, serialised once, by the first sender.
  auto msg = MessageOf(std::move(res));
  const std::string key = UpdateKey(p->sid);
  if (includeSelf && p->conn) p->conn->Send(msg, key);
  auto room = RoomLocked(p->roomName);
  if (!room) return;
  for (auto& q : room->participants) {
    if (q != p && !q->gone && q->conn) q->conn->Send(msg, key);
  }
}

pb::ServerInfo Server::Core::MakeServerInfo() const {
  pb::ServerInfo si;
  si.set_edition(pb::ServerInfo::STANDARD);
  si.set_version(std::string(kServerVersion));
  si.set_protocol(kProtocol);
  si.set_node_id("ND_devserver");
  si.set_region("local");
  return si;
}

void Server::Core::SendTrickle(const std::shared_ptr<Member>& p, pb::SignalTarget target,
                               pb::SignalResponse res) {
  std::lock_guard lock(mu);
  auto& gate = p->gates[target == pb::SUBSCRIBER ? 1 : 0];
  if (gate.holding) {
    gate.held.push_back(std::move(res));
    return;
  }
  SendLocked(p, std::move(res));
}

void Server::Core::HoldTrickle(const std::shared_ptr<Member>& p, pb::SignalTarget target) {
  std::lock_guard lock(mu);
  p->gates[target == pb::SUBSCRIBER ? 1 : 0].holding = true;
}

void Server::Core::ReleaseTrickle(const std::shared_ptr<Member>& p, pb::SignalTarget target,
                                  std::optional<pb::SignalResponse> description) {
  std::lock_guard lock(mu);
  auto& gate = p->gates[target == pb::SUBSCRIBER ? 1 : 0];
  gate.holding = false;
  // The description goes first, then the held candidates in their order of arrival. All of it
  // happens under one lock, so a new candidate cannot slip in between.
  if (description) SendLocked(p, std::move(*description));
  for (auto& c : std::exchange(gate.held, {})) SendLocked(p, std::move(c));
}

}  // namespace ruzodoz::devserver
