// Values of the RTP header extensions the stack writes and reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace webrtc::rtp {

extern const core::Error ErrAudioLevelOverflow;   // level above 127
extern const core::Error ErrExtensionTooSmall;    // extension payload shorter than its value

inline constexpr char kAudioLevelURI[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr char kSDESMidURI[] = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr char kSDESRTPStreamIDURI[] = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr char kAbsCaptureTimeURI[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr char kAbsSendTimeURI[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr char kTransportCCURI[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Client-to-mixer audio level (RFC 6464): one byte, V bit then the level in -dBov (0..127).
struct AudioLevelExtension {
  uint8_t level = 0;
  bool voice = false;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<AudioLevelExtension> Unmarshal(std::span<const uint8_t> buf);
};
core::Result<std::vector<uint8_t>> MarshalAudioLevel(uint8_t level, bool voice);

// abs-send-time: 24-bit 6.18 fixed-point seconds, the middle bits of a 64-bit NTP time.
struct AbsSendTimeExtension {
  uint64_t timestamp = 0;  // the 24-bit value
  std::vector<uint8_t> Marshal() const;
  static core::Result<AbsSendTimeExtension> Unmarshal(std::span<const uint8_t> buf);
  // Send time taken from a wall-clock time point.
  static AbsSendTimeExtension FromTime(std::chrono::system_clock::time_point t);
  // The full time the 24-bit value stands for, taken as the one nearest to `receive`.
  std::chrono::system_clock::time_point Estimate(std::chrono::system_clock::time_point receive) const;
};

// Transport-wide sequence number: 16 bits, big-endian.
struct TransportCCExtension {
  uint16_t transportSequence = 0;
  std::vector<uint8_t> Marshal() const;
  static core::Result<TransportCCExtension> Unmarshal(std::span<const uint8_t> buf);
};

// abs-capture-time: 64-bit NTP capture time, optionally an estimated clock offset (signed Q32.32).
struct AbsCaptureTimeExtension {
  uint64_t timestamp = 0;
  std::optional<int64_t> estimatedCaptureClockOffset;
  std::vector<uint8_t> Marshal() const;
  static core::Result<AbsCaptureTimeExtension> Unmarshal(std::span<const uint8_t> buf);
};

// NTP 32.32 from a wall-clock time point and back.
uint64_t ToNTP(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromNTP(uint64_t ntp);

}  // namespace webrtc::rtp
