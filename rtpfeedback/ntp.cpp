/*
 * Converts between 32.32 NTP values and nanosecond or wall-clock times, in integer arithmetic with
 * explicit rounding.
 */
#include "rtpfeedback/ntp.h"

namespace ruzodoz::rtpfeedback {

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000ULL;
}  // namespace

std::chrono::nanoseconds NtpTime::Duration() const {
  // Every intermediate stays below 2^63: s < 2^32 and f < 2^32.
  uint64_t s = value_ >> 32;
  uint64_t f = value_ & 0xFFFFFFFFULL;
  uint64_t scaled = f * kNanosPerSecond;
  uint64_t ns = s * kNanosPerSecond + (scaled >> 32);
  // The low 32 bits are the remainder, so half or more rounds up.
  if ((scaled & 0xFFFFFFFFULL) >= 0x80000000ULL) ++ns;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

WallTime NtpTime::Time() const {
  return kNtpEpoch + std::chrono::duration_cast<WallClock::duration>(Duration());
}

NtpTime ToNtpTime(WallTime t) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t - kNtpEpoch).count();
  if (since <= 0) return NtpTime(0);
  uint64_t n = static_cast<uint64_t>(since);
  uint64_t s = n / kNanosPerSecond;
  // Below 2^62, so the shift fits. For 2 ns, 8589934592 / 10^9 leaves 8 and a remainder over half,
  // giving 9.
  uint64_t r = (n % kNanosPerSecond) << 32;
  uint64_t f = r / kNanosPerSecond;
  if (r % kNanosPerSecond >= kNanosPerSecond / 2) ++f;
  return NtpTime((s << 32) + f);
}

}  // namespace ruzodoz::rtpfeedback
