// What the server forwards to one receiver on its reliable data channel: a queue per sender,
// served in turn, so that a flooding sender gets its share of the receiver's link and no more,
// and a sender whose share is full is held back (the server stops reading its association)
// instead of the receiver being dropped or anything being lost.
//
//   auto out = DataOutbox::New(member->subReliable, {.perSender = 8 << 20}, log);
//   out->Push(sender->sid, sender->brake, std::move(bytes));  // on the sender's channel task
//   if (out->StalledFor(now) > timeout) ...         // the receiver takes nothing: remove it
//   out->Close();                                   // the receiver leaves; senders go on
//
// Lifetime: shared by the receiver's Member and the channel's low-water handler (weakly); a
// queue keeps its sender's DataBrake, not the sender.
// Threads: any; one lock per outbox, taken before a brake's and a channel's.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "webrtc/sctp/data_channel.h"

namespace ruzodoz::devserver {

// Holds one sender's data back while some receiver has its full share queued.
class DataBrake {
 public:
  // A channel of the sender's, whatever its reliability: its pause stops the sender's whole
  // association, every channel of it.
  void Attach(std::shared_ptr<webrtc::DataChannel> dc);
  void Hold();
  void Release();
  bool Held() const;
  // The sender leaves: it is read again, for good, and its channel is handed back (null when
  // none was attached).
  std::shared_ptr<webrtc::DataChannel> Detach();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<webrtc::DataChannel> dc_;
  int holders_ = 0;
};

class DataOutbox : public std::enable_shared_from_this<DataOutbox> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    uint64_t perSender = 8 << 20;  // queued bytes of one sender past which it is held back
    // With more than this queued in all, a sender is held back past its even part of it.
    uint64_t total = 32 << 20;
    uint64_t highWater = 4 << 20;  // what the channel holds unacknowledged before we wait
  };
  static std::shared_ptr<DataOutbox> New(std::shared_ptr<webrtc::DataChannel> dc, Limits limits,
                                         core::Logger log);

  // Queues one packet of the sender `sid` and sends what the channel takes now. A sender whose
  // queue reaches its share (perSender, less while the total is past its bound) is braked until
  // the queue is down to half of it.
  void Push(const std::string& sid, const std::shared_ptr<DataBrake>& brake, std::string bytes);
  // Sends what the channel takes now, the senders in turn.
  void Pump();
  // How long data has waited without the receiver acknowledging 256 KiB more of it; zero when
  // nothing waits. A receiver that takes at least 256 KiB each timeout counts as reading.
  Clock::duration StalledFor(Clock::time_point now);
  uint64_t Queued() const;
  uint64_t Buffered() const { return dc_->BufferedAmount(); }
  // Drops what waits and releases the senders held for it.
  void Close();

 private:
  struct Queue {
    std::deque<std::string> packets;
    uint64_t bytes = 0;
    std::shared_ptr<DataBrake> brake;
    bool braking = false;
  };
  DataOutbox(std::shared_ptr<webrtc::DataChannel> dc, Limits limits, core::Logger log);
  void PumpLocked();
  uint64_t ShareLocked() const;
  void NoteProgressLocked(Clock::time_point now);
  void DropAllLocked();

  const std::shared_ptr<webrtc::DataChannel> dc_;
  const Limits limits_;
  core::Logger log_;
  mutable std::mutex mu_;
  std::map<std::string, Queue> queues_;  // by sender SID; only non-empty ones
  std::string last_;                     // the sender served last; the next one follows it
  uint64_t queued_ = 0;
  uint64_t lastBuffered_ = 0;
  uint64_t handed_ = 0;           // bytes the channel took, in all
  uint64_t ackedAtProgress_ = 0;  // of them acknowledged when progress was last seen
  Clock::time_point lastProgress_ = Clock::now();
  // Progress that counts as reading. A closed window lets a probe through now and then, which is
  // not; a room client's side, held at its limit, takes data in steps of 512 KiB, which is.
  static constexpr uint64_t kMinProgress = 256 * 1024;
  bool closed_ = false;
};

}  // namespace ruzodoz::devserver
