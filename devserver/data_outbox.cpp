/*
 * Packets wait in one queue per sender and leave in turn while the channel holds less than
 * highWater. Push queues a packet and pumps at once, and the channel's low-water callback pumps
 * again; both end in PumpLocked, the one place that sends. A queue that reaches its share holds
 * its sender's DataBrake, and draining, dropping or closing lets it go, so that each Hold is
 * paired with one Release. The brake counts holds, so several outboxes can share it.
 */
#include "devserver/data_outbox.h"

#include <algorithm>
#include <span>
#include <utility>

namespace ruzodoz::devserver {

void DataBrake::Attach(std::shared_ptr<webrtc::DataChannel> dc) {
  std::lock_guard lock(mu_);
  // Held through the new one before the old lets go, so that no gap opens.
  if (dc && holders_ > 0) dc->PauseReceiving(true);
  if (dc_ && holders_ > 0) dc_->PauseReceiving(false);
  dc_ = std::move(dc);
}

void DataBrake::Hold() {
  std::lock_guard lock(mu_);
  // The count goes up even with no channel attached, so that a later Attach starts out paused.
  if (holders_++ == 0 && dc_) dc_->PauseReceiving(true);
}

void DataBrake::Release() {
  std::lock_guard lock(mu_);
  if (holders_ > 0 && --holders_ == 0 && dc_) dc_->PauseReceiving(false);
}

std::shared_ptr<webrtc::DataChannel> DataBrake::Detach() {
  std::lock_guard lock(mu_);
  if (dc_ && holders_ > 0) dc_->PauseReceiving(false);
  // holders_ stays as it is: outboxes still holding this brake release it later, and those calls
  // then find no channel to touch.
  return std::exchange(dc_, nullptr);
}

bool DataBrake::Held() const {
  std::lock_guard lock(mu_);
  return holders_ > 0;
}

std::shared_ptr<DataOutbox> DataOutbox::New(std::shared_ptr<webrtc::DataChannel> dc, Limits limits,
                                            core::Logger log) {
  auto out = std::shared_ptr<DataOutbox>(new DataOutbox(std::move(dc), limits, std::move(log)));
  std::weak_ptr<DataOutbox> weak = out;
  out->dc_->SetBufferedAmountLowThreshold(limits.highWater / 2);
  // The weak pointer keeps the channel's handler from owning the outbox, which itself owns the
  // channel.
  out->dc_->OnBufferedAmountLow([weak] {
    if (auto o = weak.lock()) o->Pump();
  });
  return out;
}

DataOutbox::DataOutbox(std::shared_ptr<webrtc::DataChannel> dc, Limits limits, core::Logger log)
    : dc_(std::move(dc)), limits_(limits), log_(std::move(log)) {}

void DataOutbox::Push(const std::string& sid, const std::shared_ptr<DataBrake>& brake, std::string bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto& q = queues_[sid];
  q.brake = brake;
  q.bytes += bytes.size();
  queued_ += bytes.size();
  q.packets.push_back(std::move(bytes));
  PumpLocked();
  // Looked up again because PumpLocked may have erased this queue, leaving q dangling.
  auto it = queues_.find(sid);
  if (it != queues_.end() && !it->second.braking && it->second.bytes >= ShareLocked()) {
    it->second.braking = true;
    log_.Debugw("data sender held back", "sender", sid, "queued", it->second.bytes);
    it->second.brake->Hold();
  }
}

void DataOutbox::Pump() {
  std::lock_guard lock(mu_);
  PumpLocked();
}

void DataOutbox::PumpLocked() {
  if (closed_) return;
  NoteProgressLocked(Clock::now());
  while (!queues_.empty() && dc_->BufferedAmount() < limits_.highWater) {
    // Finds the next sender even if last_'s own queue is gone: with a, b and c waiting and last_
    // at b, c is served, then a.
    auto it = queues_.upper_bound(last_);
    if (it == queues_.end()) it = queues_.begin();
    last_ = it->first;
    auto& q = it->second;
    const std::string& pkt = q.packets.front();
    auto err = dc_->Send(std::span(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()));
    // The association's queue is full (of lossy data): the next low-water event or stall check
    // tries again.
    if (err && core::Is(err, webrtc::ErrSendQueueFull)) break;
    if (err && !core::Is(err, webrtc::ErrMessageTooLarge)) {
      // Closing or closed: nothing more goes out on this channel.
      log_.Debugw("data receiver's channel is gone, dropping what waits for it", "error", err.Text(),
                  "queued", queued_);
      // This clears queues_, so it, q and pkt dangle from here on and the loop must be left.
      DropAllLocked();
      closed_ = true;
      break;
    }
    if (err) {
      log_.Debugw("data packet not forwarded", "error", err.Text(), "sender", it->first);
    } else {
      handed_ += pkt.size();
    }
    // An oversized packet is taken off too, or it would block its queue for good; pkt refers into
    // the deque, so its size is read before the pop.
    q.bytes -= pkt.size();
    queued_ -= pkt.size();
    q.packets.pop_front();
    // Releasing at half the share, not just below it, keeps the brake from flipping on every
    // packet: held at 8 MiB, let go at 4 MiB.
    if (q.braking && (q.packets.empty() || q.bytes <= ShareLocked() / 2)) {
      q.braking = false;
      q.brake->Release();
    }
    if (q.packets.empty()) queues_.erase(it);
  }
}

uint64_t DataOutbox::ShareLocked() const {
  if (queued_ < limits_.total || queues_.empty()) return limits_.perSender;
  constexpr uint64_t kFloor = 256 * 1024;
  // With a total of 32 MiB reached, 8 queues get 4 MiB each; 200 queues would get about 164 KiB,
  // so the floor gives them 256 KiB.
  return std::min(limits_.perSender, std::max(kFloor, limits_.total / queues_.size()));
}

void DataOutbox::NoteProgressLocked(Clock::time_point now) {
  lastBuffered_ = dc_->BufferedAmount();
  // The min keeps the unsigned difference from wrapping. With 1024 KiB handed over and 600 KiB
  // still buffered, 424 KiB count as acknowledged.
  const uint64_t acked = handed_ - std::min(handed_, lastBuffered_);
  if (acked >= ackedAtProgress_ + kMinProgress || (lastBuffered_ == 0 && queued_ == 0)) {
    ackedAtProgress_ = acked;
    lastProgress_ = now;
  }
}

DataOutbox::Clock::duration DataOutbox::StalledFor(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  NoteProgressLocked(now);
  if (queued_ == 0 && lastBuffered_ == 0) return {};
  return now - lastProgress_;
}

uint64_t DataOutbox::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void DataOutbox::Close() {
  std::lock_guard lock(mu_);
  DropAllLocked();
  closed_ = true;
}

void DataOutbox::DropAllLocked() {
  for (auto& [_, q] : queues_) {
    if (q.braking) q.brake->Release();
  }
  queues_.clear();
  queued_ = 0;
}

}  // namespace ruzodoz::devserver
