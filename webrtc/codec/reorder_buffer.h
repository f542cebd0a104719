// Puts the RTP packets of one stream back in sequence order before they are reassembled. UDP may
// deliver them out of it: across an ICE restart the old and the new socket are read in turn, so
// the last packets sent on the old pair can come after the first ones sent on the new.
//
//   ReorderBuffer rb;
//   for (auto& p : rb.Push(std::move(packet), now)) assembler.Push(p);
//   on a read timeout:    for (auto& p : rb.Expire(now)) assembler.Push(p);
//   at the stream's end:  for (auto& p : rb.Flush()) assembler.Push(p);
//
// A packet behind a gap waits until the gap fills, until `maxHeld` packets wait or until the
// oldest of them has waited `maxWait`; then the gap is given up and what follows goes out, so the
// frame with the hole is dropped downstream rather than the stream stalling. A packet whose place
// has already gone out (a duplicate, or one later than the wait) is dropped and counted.
//
// The first packet to arrive need not be the stream's first: the start is held for `startWait`
// (or until `maxHeld` packets wait), and a packet up to kStartBack sequence numbers before the
// first one that comes in that time goes out before it, so a key frame whose first packet came
// second is not lost. Nothing before the lowest packet seen then counts as missing.
//
// Lifetime: a value, owned by the stream's reader.
// Threads: not thread-safe; one reader calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "webrtc/rtp/packet.h"

namespace webrtc::codec {

class ReorderBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // How far before the first packet to arrive the stream may start.
  static constexpr int64_t kStartBack = 64;

  explicit ReorderBuffer(size_t maxHeld = 128, std::chrono::milliseconds maxWait = std::chrono::milliseconds(200),
                         std::chrono::milliseconds startWait = std::chrono::milliseconds(100))
      : maxHeld_(maxHeld), maxWait_(maxWait), startWait_(startWait) {}

  // The packets that are now in order, `packet` among them unless it waits or is dropped.
  std::vector<rtp::Packet> Push(rtp::Packet packet, Clock::time_point now);
  // What a gap older than the wait no longer holds back.
  std::vector<rtp::Packet> Expire(Clock::time_point now);
  // Everything still waiting, in order, gaps and all.
  std::vector<rtp::Packet> Flush();

  // Packets dropped because their place had gone out.
  uint64_t Late() const { return late_; }
  // Packets that never came before their gap was given up.
  uint64_t Missing() const { return missing_; }

 private:
  struct Held {
    rtp::Packet packet;
    Clock::time_point arrived;
  };
  void Release(std::vector<rtp::Packet>& out);
  void Settle(std::vector<rtp::Packet>& out);
  void GiveUpGap(std::vector<rtp::Packet>& out);

  size_t maxHeld_;
  std::chrono::milliseconds maxWait_;
  std::chrono::milliseconds startWait_;
  bool started_ = false;
  bool settled_ = false;  // where the stream starts is known
  Clock::time_point startedAt_;
  int64_t first_ = 0;  // the extended sequence number of the first packet to arrive
  int64_t next_ = 0;   // the extended sequence number due next; until settled, the lowest seen
  std::map<int64_t, Held> held_;
  uint64_t late_ = 0;
  uint64_t missing_ = 0;
};

}  // namespace webrtc::codec
