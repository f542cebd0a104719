// NTP timestamps (32.32 fixed point, seconds since 1900-01-01 00:00:00 UTC) as RTCP carries them.
#pragma once

#include <chrono>
#include <cstdint>

namespace ruzodoz::rtpfeedback {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// 1900-01-01 00:00:00 UTC on the wall clock (70 years and 17 leap days before 1970).
inline constexpr WallTime kNtpEpoch = WallTime{} - std::chrono::seconds(2208988800LL);

class NtpTime {
 public:
  constexpr NtpTime() = default;
  constexpr explicit NtpTime(uint64_t value) : value_(value) {}

  constexpr uint64_t Value() const { return value_; }
  // The middle 32 bits, in 1/65536 s: the form of LSR and LastRR.
  constexpr uint32_t Compact() const { return static_cast<uint32_t>(value_ >> 16); }
  // Time since the epoch, rounded to the nearest nanosecond.
  std::chrono::nanoseconds Duration() const;
  WallTime Time() const;

  constexpr bool operator==(const NtpTime&) const = default;

 private:
  uint64_t value_ = 0;
};

// The NTP timestamp of `t`, rounded to the nearest fraction unit. Times before the epoch give 0.
NtpTime ToNtpTime(WallTime t);

}  // namespace ruzodoz::rtpfeedback
