// Data packets: what a participant publishes on its data channels goes to the others of its
// room, or to the identities it names, with the sender filled in.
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
  std::set<std::string> dest(pkt.destination_identities().begin(),
                             pkt.destination_identities().end());
  std::string out;
  pkt.SerializeToString(&out);
  std::vector<std::shared_ptr<webrtc::DataChannel>> targets;
  {
    std::lock_guard lock(mu);
    auto room = RoomLocked(p->roomName);
    if (!room) return;
    for (auto& q : room->participants) {
      if (q == p || q->gone) continue;
      if (!dest.empty() && !dest.count(q->identity)) continue;
      auto& dc = reliable ? q->subReliable : q->subLossy;
      if (dc) targets.push_back(dc);
    }
  }
  for (auto& dc : targets) {
    if (dc->ReadyState() != webrtc::DataChannelState::kOpen) continue;
    if (auto err = dc->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()),
                                                     out.size()))) {
      p->log.Debugw("data packet not forwarded", "error", err.Text());
    }
  }
}

}  // namespace ruzodoz::devserver
