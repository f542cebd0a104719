// Data packets: what a participant publishes on its data channels goes to the others of its
// room, or to the identities it names, with the sender filled in, in order, on the channel of
// the same kind. Tests may hold a sender's packets of some kinds and look at what it sent.
//
// A receiver that falls behind by more than Options::MaxDataBacklog on its reliable channel is
// removed, visibly, rather than losing a packet silently. Holding the sender back instead would
// stop everything that sender sends (to everyone, on both its channels, which share one
// association) behind the slowest receiver, and a receiver that hangs, or whose connection is
// gone while the server waits for its resume, would freeze healthy senders.
#include <google/protobuf/util/json_util.h>

#include <set>

#include "devserver/server_core.h"

namespace ruzodoz::devserver {

void Server::Core::OnPublisherDataChannel(const std::shared_ptr<Member>& p,
                                          const std::shared_ptr<webrtc::DataChannel>& dc) {
  const std::string label = dc->Label();
  if (label != "_reliable" && label != "_lossy") {
    p->log.Infow("ignoring data channel with an unknown label", "label", label);
    return;
  }
  p->log.Debugw("publisher data channel opened", "label", label);
  std::weak_ptr<Core> weak = weak_from_this();
  std::weak_ptr<Member> wp = p;
  dc->OnMessage([weak, wp, label](const webrtc::DataChannelMessage& m) {
    auto self = weak.lock();
    auto p = wp.lock();
    if (self && p) self->ForwardData(p, label == "_reliable", m);
  });
}

void Server::Core::ForwardData(const std::shared_ptr<Member>& p, bool reliable,
                               const webrtc::DataChannelMessage& m) {
  if (m.data.size() > opts.MaxMessageSize) {
    p->Warn("dropping oversized data packet", core::Error(), "bytes", m.data.size());
    return;
  }
  pb::DataPacket pkt;
  bool ok;
  std::string_view bytes(reinterpret_cast<const char*>(m.data.data()), m.data.size());
  if (m.isString) {
    ok = google::protobuf::util::JsonStringToMessage(bytes, &pkt).ok();
  } else {
    ok = pkt.ParseFromArray(m.data.data(), static_cast<int>(m.data.size()));
  }
  if (!ok) {
    p->Warn("dropping malformed data packet", core::Error(), "bytes", m.data.size());
    return;
  }
  pkt.set_participant_identity(p->identity);
  pkt.set_participant_sid(p->sid);
  if (pkt.has_user()) {
    auto* u = pkt.mutable_user();
    if (u->participant_identity().empty()) u->set_participant_identity(p->identity);
    if (u->participant_sid().empty()) u->set_participant_sid(p->sid);
  }
  std::lock_guard order(dataMu);
  const DataKey key{p->roomName, p->identity};
  if (opts.DataPacketLog > 0) {
    auto& log = dataLog[key];
    log.bytes += pkt.ByteSizeLong();
    log.packets.push_back(pkt);
    while (log.bytes > opts.DataPacketLog && !log.packets.empty()) {
      log.bytes -= log.packets.front().ByteSizeLong();
      log.packets.pop_front();
    }
  }
  if (auto h = dataHolds.find(key); h != dataHolds.end() && h->second.kinds.count(pkt.value_case())) {
    h->second.held.push_back({reliable, std::move(pkt)});
    return;
  }
  DeliverDataLocked(p, reliable, pkt);
}

void Server::Core::DeliverDataLocked(const std::shared_ptr<Member>& p, bool reliable, const pb::DataPacket& pkt) {
  std::set<std::string> dest(pkt.destination_identities().begin(), pkt.destination_identities().end());
  std::string out;
  pkt.SerializeToString(&out);
  std::vector<std::pair<std::shared_ptr<Member>, std::shared_ptr<webrtc::DataChannel>>> targets;
  {
    std::lock_guard lock(mu);
    auto room = RoomLocked(p->roomName);
    if (!room) return;
    for (auto& q : room->participants) {
      if (q == p || q->gone) continue;
      if (!dest.empty() && !dest.count(q->identity)) continue;
      auto& dc = reliable ? q->subReliable : q->subLossy;
      if (dc) targets.emplace_back(q, dc);
    }
  }
  std::vector<std::shared_ptr<Member>> tooSlow;
  for (auto& [q, dc] : targets) {
    if (dc->ReadyState() != webrtc::DataChannelState::kOpen) continue;
    const uint64_t backlog = dc->BufferedAmount();
    core::Error err;
    if (backlog + out.size() > opts.MaxDataBacklog) {
      err = webrtc::ErrSendQueueFull;
    } else {
      err = dc->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    }
    if (!err) continue;
    if (reliable && core::Is(err, webrtc::ErrSendQueueFull)) {
      q->log.Warnw("data receiver too slow, removing it", err, "backlog", backlog, "limit", opts.MaxDataBacklog,
                   "sender", p->identity);
      tooSlow.push_back(q);
      continue;
    }
    p->log.Debugw("data packet not forwarded", "error", err.Text());
  }
  for (auto& q : tooSlow) RemoveParticipant(q, pb::PARTICIPANT_REMOVED, /*sendLeave=*/true);
}

core::Error Server::Core::HoldData(std::string_view identity, std::set<int> kinds, std::string_view room) {
  std::shared_ptr<Member> p;
  {
    std::lock_guard lock(mu);
    p = FindLocked(identity, room);
  }
  if (!p) return ErrParticipantNotFound;
  std::lock_guard order(dataMu);
  auto& h = dataHolds[DataKey{p->roomName, p->identity}];
  p->log.Infow("data packets held (test control)", "kinds", kinds.size(), "released", h.held.size());
  h.kinds = std::move(kinds);
  // Released in the order they came, ahead of anything the sender sends next.
  for (auto it = h.held.begin(); it != h.held.end();) {
    if (h.kinds.count(it->second.value_case())) {
      ++it;
      continue;
    }
    DeliverDataLocked(p, it->first, it->second);
    it = h.held.erase(it);
  }
  return {};
}

std::vector<pb::DataPacket> Server::Core::DataPackets(std::string_view identity, std::string_view room) const {
  std::string roomName(room);
  if (roomName.empty()) {
    std::lock_guard lock(mu);
    if (auto p = FindLocked(identity, room)) roomName = p->roomName;
  }
  std::lock_guard order(dataMu);
  for (const auto& [key, log] : dataLog) {
    if (key.second == identity && (roomName.empty() || key.first == roomName)) {
      return {log.packets.begin(), log.packets.end()};
    }
  }
  return {};
}

core::Error Server::HoldData(std::string_view identity, std::vector<pb::DataPacket::ValueCase> kinds,
                             std::string_view room) {
  return core_->HoldData(identity, std::set<int>(kinds.begin(), kinds.end()), room);
}

std::vector<pb::DataPacket> Server::DataPackets(std::string_view identity, std::string_view room) const {
  return core_->DataPackets(identity, room);
}

}  // namespace ruzodoz::devserver
