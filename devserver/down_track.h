// What one subscriber's copy of a forwarded track lets through. Nothing goes out before the copy
// can carry it (its sender is bound and the subscriber's connection is up): a packet written
// earlier is lost on the way, and a lost key frame leaves the subscriber with nothing to decode
// until the publisher sends the next one, which a browser does only when asked. So video whose
// key frames can be told apart (VP8, VP9) starts at a key frame: the gate asks the publisher for
// one as soon as the copy can carry it, again every kRequestInterval while none has come, at most
// kMaxRequests times, and then lets everything through. Other video gets one request once the
// copy can carry it; audio none.
//
// Packets may come out of order: the rest of the frame the copy starts at can come before its
// first packet. So the gate keeps the last kKeep packets it held back, for kKeepFor, and those
// that follow the packet it opens at (by sequence number, which the copy keeps) go out after it.
//
//   DownTrackGate gate(codec.Capability.MimeType);
//   if (gate.Pass(packet, ready, core::SteadyNow(), [&] { RequestKeyFrame(t); })) {
//     local->WriteRTP(packet);
//     for (auto& p : gate.TakeReleased()) local->WriteRTP(p);
//   }
//
// Lifetime: a plain value, owned by its down track.
// Threads: one caller at a time (the forwarding task of the track).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.h"
#include "webrtc/rtp/packet.h"

namespace ruzodoz::devserver {

// Whether `p` is the first packet of a key frame; none for a codec whose key frames are not
// told apart here.
std::optional<bool> StartsKeyFrame(std::string_view mimeType, const webrtc::rtp::Packet& p);

class DownTrackGate {
 public:
  static constexpr std::chrono::milliseconds kRequestInterval{500};
  static constexpr int kMaxRequests = 10;
  static constexpr size_t kKeep = 64;
  static constexpr std::chrono::milliseconds kKeepFor{100};

  explicit DownTrackGate(std::string_view mimeType);

  // True when `p` goes out. `ready`: the copy can carry media now. `requestKeyFrame` runs, on
  // this call, when a request to the publisher is due.
  bool Pass(const webrtc::rtp::Packet& p, bool ready, core::SteadyTime now,
            const std::function<void()>& requestKeyFrame);

  // Once Pass has opened the gate: what was held back and follows the packet it opened at, in
  // sequence order; empty after.
  std::vector<webrtc::rtp::Packet> TakeReleased();

  // Everything goes out from now on.
  bool Open() const { return open_; }
  // Opened without a key frame: the publisher sent none for every request.
  bool GaveUp() const { return gaveUp_; }
  int Requests() const { return requests_; }
  // Packets held back so far.
  uint64_t Held() const { return held_; }

 private:
  std::string mime_;
  bool video_ = false;
  bool open_ = false;
  bool gaveUp_ = false;
  int requests_ = 0;
  std::optional<core::SteadyTime> lastRequest_;
  uint64_t held_ = 0;
  struct Kept {
    webrtc::rtp::Packet packet;
    core::SteadyTime at;
  };
  std::deque<Kept> kept_;
  std::vector<webrtc::rtp::Packet> released_;

  bool OpenAt(const webrtc::rtp::Packet& p);
  bool Hold(const webrtc::rtp::Packet& p, core::SteadyTime now);
};

}  // namespace ruzodoz::devserver
