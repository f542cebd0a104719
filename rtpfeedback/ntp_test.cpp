/*
 * Pins the NTP conversions with hand-computed values, then with random times for the round trip
 * and for agreement with the sender-report code.
 */
#include "rtpfeedback/ntp.h"

#include <gtest/gtest.h>

#include <random>

#include "webrtc/interceptor/reports.h"

namespace ruzodoz::rtpfeedback {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(NtpTime, KnownConversions) {
  struct Case {
    const char* name;
    WallTime t;
    uint64_t ntp;
  };
  // One nanosecond is about 4.29 fraction units, so 1 ns gives 4 and 2 ns, at 8.59, gives 9.
  const Case cases[] = {
      {"half a second after the epoch", kNtpEpoch + nanoseconds(500'000'000), 0x80000000ULL},
      {"one ns rounds down to 4 units", kNtpEpoch + nanoseconds(1), 4},
      {"two ns round up to 9 units", kNtpEpoch + nanoseconds(2), 9},
      {"unix epoch", WallTime{}, 2208988800ULL << 32},
      {"a whole second later", WallTime{} + seconds(1), (2208988801ULL) << 32},
      {"before the epoch clamps", kNtpEpoch - seconds(1), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToNtpTime(c.t).Value(), c.ntp) << c.name;
  }
}

TEST(NtpTime, DurationKnownValues) {
  struct Case {
    uint64_t ntp;
    int64_t ns;
  };
  const Case cases[] = {
      {0x80000000ULL, 500'000'000},
      {0x400000ULL, 976'563},  // 976562.5 ns: an exact half rounds up
      {1, 0},                  // 0.23 ns
      {3, 1},                  // 0.70 ns
      {(5ULL << 32) | 0xC0000000ULL, 5'750'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NtpTime(c.ntp).Duration().count(), c.ns) << std::hex << c.ntp;
  }
  const NtpTime half(0x80000000ULL);
  const NtpTime& ref = half;
  EXPECT_EQ(ref.Duration(), half.Duration());
  EXPECT_EQ(ref.Time(), kNtpEpoch + nanoseconds(500'000'000));
}

TEST(NtpTime, RoundTripAndCompact) {
  // The fixed seed repeats the same times on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    // Stays within 2,000,000,000 s after 1970, which keeps the seconds since 1900 below 2^32, so
    // the upper half of the NTP value cannot wrap.
    auto t = WallTime{} + nanoseconds(static_cast<int64_t>(rng() % (2'000'000'000ULL * 1'000'000'000ULL)));
    NtpTime n = ToNtpTime(t);
    auto back = n.Time();
    auto err = back > t ? back - t : t - back;
    // A fraction unit is about 0.23 ns, so rounding both ways may cost at most one nanosecond.
    EXPECT_LE(err, nanoseconds(1));
    EXPECT_EQ(n.Compact(), static_cast<uint32_t>(n.Value() >> 16));
  }
}

// Receiver-report RTTs only make sense when the sender reports are stamped the same way.
TEST(NtpTime, SameConventionAsSenderReports) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    auto t = WallTime{} + nanoseconds(static_cast<int64_t>(rng() % (2'000'000'000ULL * 1'000'000'000ULL)));
    // Requires equality to the last bit, so a different rounding rule on either side fails here.
    EXPECT_EQ(ToNtpTime(t).Value(), webrtc::interceptor::ToNtpTime(t));
  }
}

}  // namespace
}  // namespace ruzodoz::rtpfeedback
