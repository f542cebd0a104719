/*
 * Orders packets in a map keyed by sequence numbers widened to 64 bits, so map order holds across
 * the 16-bit wrap. Release sends the unbroken run starting at next_, and GiveUpGap first moves
 * next_ to the lowest packet held. Until Settle ends the initial hold, packets only collect.
 */
#include "webrtc/codec/reorder_buffer.h"

#include <algorithm>

namespace webrtc::codec {

namespace {

// Further than this from the packet due, a packet is no reordering but a sender that started
// over: the stream follows it.
constexpr int64_t kResync = 1000;

}  // namespace

std::vector<rtp::Packet> ReorderBuffer::Push(rtp::Packet packet, Clock::time_point now) {
  std::vector<rtp::Packet> out;
  const uint16_t seq = packet.header.sequenceNumber;
  if (!started_) {
    started_ = true;
    settled_ = startWait_.count() <= 0;
    startedAt_ = now;
    first_ = next_ = seq;
  }
  // Its wait may have run out with no read timeout since.
  if (!settled_ && now - startedAt_ >= startWait_) Settle(out);
  // The signed 16-bit distance picks the nearest match: with 65535 due, sequence number 1 becomes
  // 65537.
  int64_t ext = next_ + int16_t(uint16_t(seq - uint16_t(next_)));
  if (ext < next_ - kResync || ext > next_ + kResync) {
    for (auto& p : Flush()) out.push_back(std::move(p));
    next_ = ext = seq;
  }
  // Nothing has gone out yet, so the start can still move back.
  if (!settled_ && ext < next_ && ext >= first_ - kStartBack) next_ = ext;
  if (ext < next_ || held_.count(ext)) {
    ++late_;
    return out;
  }
  held_.emplace(ext, Held{std::move(packet), now});
  if (settled_) Release(out);
  // Settling may release enough by itself; only otherwise is a gap given up.
  if (held_.size() > maxHeld_) Settle(out);
  if (held_.size() > maxHeld_) GiveUpGap(out);
  for (auto& p : Expire(now)) out.push_back(std::move(p));
  return out;
}

std::vector<rtp::Packet> ReorderBuffer::Expire(Clock::time_point now) {
  std::vector<rtp::Packet> out;
  if (!settled_ && started_ && now - startedAt_ >= startWait_) Settle(out);
  while (settled_ && !held_.empty()) {
    // The oldest arrival need not have the lowest number, so gaps are given up until it has gone
    // out.
    auto oldest = std::min_element(held_.begin(), held_.end(),
                                   [](const auto& a, const auto& b) { return a.second.arrived < b.second.arrived; });
    if (now - oldest->second.arrived < maxWait_) break;
    GiveUpGap(out);
  }
  return out;
}

std::vector<rtp::Packet> ReorderBuffer::Flush() {
  std::vector<rtp::Packet> out;
  Settle(out);
  while (!held_.empty()) GiveUpGap(out);
  return out;
}

void ReorderBuffer::Settle(std::vector<rtp::Packet>& out) {
  if (settled_) return;
  settled_ = true;
  Release(out);
}

void ReorderBuffer::Release(std::vector<rtp::Packet>& out) {
  for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
    out.push_back(std::move(it->second.packet));
    ++next_;
  }
}

void ReorderBuffer::GiveUpGap(std::vector<rtp::Packet>& out) {
  if (held_.empty()) return;
  // With 11 due and 13 lowest, 2 are missing.
  missing_ += uint64_t(held_.begin()->first - next_);
  next_ = held_.begin()->first;
  Release(out);
}

}  // namespace webrtc::codec
