// Data packets: what a participant publishes on its data channels goes to the others of its
// room, or to the identities it names, with the sender filled in, in order, on the channel of
// the same kind. Tests may hold a sender's packets of some kinds and look at what it sent.
//
// Reliable packets wait for each receiver in a queue per sender (DataOutbox), served in turn:
// a sender that sends faster than a receiver reads fills only its own share there and is then
// held back, so a flood slows its sender, never costs a reading receiver its session, and a
// modest sender's packets still get through beside it. Only a receiver that takes less than
// 256 KiB in Options::DataStallTimeout is removed, visibly, so that it cannot hold senders for
// good. Lossy packets are dropped for a receiver that is that far behind.
#include <google/protobuf/util/json_util.h>

#include <set>
#include <thread>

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
  // Its pause holds the whole association back: every channel of it, whatever its reliability.
  if (label == "_reliable") p->brake->Attach(dc);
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
  struct Target {
    std::shared_ptr<Member> member;
    std::shared_ptr<webrtc::DataChannel> dc;
    std::shared_ptr<DataOutbox> outbox;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(mu);
    auto room = RoomLocked(p->roomName);
    if (!room) return;
    for (auto& q : room->participants) {
      if (q == p || q->gone) continue;
      if (!dest.empty() && !dest.count(q->identity)) continue;
      auto& dc = reliable ? q->subReliable : q->subLossy;
      if (dc) targets.push_back({q, dc, q->outbox});
    }
  }
  for (auto& [q, dc, outbox] : targets) {
    if (dc->ReadyState() != webrtc::DataChannelState::kOpen) continue;
    if (reliable) {
      if (outbox) outbox->Push(p->sid, p->brake, out);
      continue;
    }
    core::Error err;
    if (dc->BufferedAmount() + out.size() > opts.DataQueuePerSender) {
      err = webrtc::ErrSendQueueFull;
    } else {
      err = dc->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    }
    if (err) p->log.Debugw("data packet not forwarded", "error", err.Text(), "receiver", q->identity);
  }
}

void Server::Core::ForwardDataBeforeLeave(const std::shared_ptr<Member>& p) {
  // A real server forwards what it received: the leave may come right behind the data, whose
  // acknowledgement the client waited for, and closing the connection would lose what is read but
  // not yet forwarded, or not read at all while the sender was held back.
  constexpr auto kLeaveDataWait = std::chrono::seconds(2);
  const bool held = p->brake->Held();
  auto dc = p->brake->Detach();
  if (!dc) return;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kLeaveDataWait;
  // What is acknowledged was read at once unless the sender was held; then the release's
  // wake-up reaches the association's reader well within this.
  const auto settled = start + (held ? std::chrono::milliseconds(20) : std::chrono::milliseconds(0));
  while (dc->UndeliveredAmount() > 0 || std::chrono::steady_clock::now() < settled) {
    if (std::chrono::steady_clock::now() >= deadline) {
      p->log.Warnw("data of a leaving participant not forwarded in time", core::Error(), "bytes",
                   dc->UndeliveredAmount());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Server::Core::CheckDataStalls() {
  std::vector<std::pair<std::shared_ptr<Member>, std::shared_ptr<DataOutbox>>> receivers;
  {
    std::lock_guard lock(mu);
    for (auto& [_, room] : rooms) {
      for (auto& q : room->participants) {
        if (q->outbox && !q->gone) receivers.emplace_back(q, q->outbox);
      }
    }
  }
  const auto now = DataOutbox::Clock::now();
  for (auto& [q, outbox] : receivers) {
    outbox->Pump();  // a low-water event may have come while the channel's queue was full
    const auto stalled = outbox->StalledFor(now);
    if (stalled < opts.DataStallTimeout) continue;
    q->log.Warnw("data receiver stopped reading, removing it", core::Error(), "queued", outbox->Queued(),
                 "backlog", outbox->Buffered(), "stalledMs",
                 std::chrono::duration_cast<std::chrono::milliseconds>(stalled).count());
    RemoveParticipant(q, pb::PARTICIPANT_REMOVED, /*sendLeave=*/true);
  }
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

uint64_t Server::DataQueued(std::string_view identity, std::string_view room) const {
  std::shared_ptr<DataOutbox> outbox;
  {
    std::lock_guard lock(core_->mu);
    if (auto p = core_->FindLocked(identity, room)) outbox = p->outbox;
  }
  return outbox ? outbox->Queued() : 0;
}

core::Error Server::HoldData(std::string_view identity, std::vector<pb::DataPacket::ValueCase> kinds,
                             std::string_view room) {
  return core_->HoldData(identity, std::set<int>(kinds.begin(), kinds.end()), room);
}

std::vector<pb::DataPacket> Server::DataPackets(std::string_view identity, std::string_view room) const {
  return core_->DataPackets(identity, room);
}

}  // namespace ruzodoz::devserver
