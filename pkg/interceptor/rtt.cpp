/*
 * Works out round-trip time from a reception report block as arrival time minus the echoed sender
 * report time minus the peer's hold time, all in compact NTP units of 1/65536 s. getRttMsAt does
 * the arithmetic with clocks passed in, and the other entry points fill in the real ones. RRReader
 * sits in the RTCP read chain and passes bytes and read errors on unchanged, calling back with the
 * time measured from the first receiver report that has blocks.
 */
#include "pkg/interceptor/rtt.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <variant>

namespace ruzodoz::interceptor {

namespace rtcp = webrtc::rtcp;
using rtpfeedback::ToNtpTime;

const core::Error ErrRttNoLastSenderReport = core::Error::New("no last sender report");
const core::Error ErrRttNotLastSenderReport = core::Error::New("not last sender report");
const core::Error ErrRttNoLastSendTime = core::Error::New("no last sent time");
const core::Error ErrRttAnachronousSenderReport = core::Error::New("anachronous sender report");

namespace {

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const char* sign = ns < 0 ? "-" : "";
  // Adding 1 before negating avoids overflow for the most negative value, whose magnitude does not
  // fit in int64_t.
  uint64_t a = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%09" PRIu64, sign, a / uint64_t{1'000'000'000}, a % uint64_t{1'000'000'000});
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  // The point also stops the loop above, so zeros of the whole part survive: 10 s goes from
  // "10.000000000" to "10." to "10s".
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

std::string FormatWall(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -0.25 s
  // starts as 0 and -250000000 and becomes -1 and 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09" PRId64 " +0000 UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string FormatSteady(std::optional<core::SteadyTime> t) {
  if (!t) return "none";
  return "steady+" + FormatDuration(t->time_since_epoch());
}

}  // namespace

core::Result<uint32_t> getRttMsAt(const rtcp::ReceptionReport& report, NtpTime lastSRNTP,
                                  std::optional<core::SteadyTime> lastSentAt, bool ignoreLast, WallTime wallNow,
                                  core::SteadyTime steadyNow) {
  // By RFC 3550 a zero LSR means the peer has had no sender report yet, so there is nothing to
  // measure from.
  if (report.lastSenderReport == 0) return core::Fail(ErrRttNoLastSenderReport);
  std::chrono::nanoseconds since{};
  WallTime now = wallNow;
  if (!ignoreLast) {
    if (report.lastSenderReport != lastSRNTP.Compact()) {
      char buf[96];
      std::snprintf(buf, sizeof buf, ", lastSR: 0x%x, received: 0x%x", lastSRNTP.Compact(), report.lastSenderReport);
      return core::Fail(core::Error::Wrapping(ErrRttNotLastSenderReport.Text() + buf, ErrRttNotLastSenderReport));
    }
    if (!lastSentAt) return core::Fail(ErrRttNoLastSendTime);
    since = steadyNow - *lastSentAt;
    // Arrival is placed on the sender report's own timeline using steady time elapsed, so a wall
    // clock step between sending and receiving cannot distort the result.
    now = lastSRNTP.Time() + std::chrono::duration_cast<WallTime::duration>(since);
  }
  NtpTime nowNTP = ToNtpTime(now);
  // Unsigned arithmetic cancels the wrap of compact time, which comes round every 65536 s: now
  // 0x100, report 0xFFFFFF00 and delay 0x100 give 0x100, or 256 units.
  uint32_t diff = nowNTP.Compact() - report.lastSenderReport - report.delay;
  // Above half the range the difference is read as negative: a report 10 units old with a hold of
  // 15 gives -5, stored as 0xFFFFFFFB. Exactly 0x80000000 still passes.
  if (diff > 0x80000000u) {
    // The product is at most about 4.3e18, which fits in int64_t, so multiplying before dividing
    // is fine and keeps precision.
    auto dlsr = std::chrono::nanoseconds(static_cast<int64_t>(report.delay) * 1'000'000'000LL / 65536);
    char nums[256];
    std::string text = ErrRttAnachronousSenderReport.Text();
    std::snprintf(nums, sizeof nums, ", lastSRNTP: %" PRIu64 " / ", lastSRNTP.Value());
    text += nums + FormatWall(lastSRNTP.Time());
    text += ", lastSentAt: " + FormatSteady(lastSentAt);
    text += ", since: " + FormatDuration(since);
    text += ", wall: " + FormatWall(wallNow);
    text += ", now: " + FormatWall(now);
    std::snprintf(nums, sizeof nums, ", nowNTP: %" PRIu64 ", lsr: %u, dlsr: %u / ", nowNTP.Value(),
                  report.lastSenderReport, report.delay);
    text += nums + FormatDuration(dlsr);
    std::snprintf(nums, sizeof nums, ", diff: %d", static_cast<int32_t>(diff));
    text += nums;
    return core::Fail(core::Error::Wrapping(std::move(text), ErrRttAnachronousSenderReport));
  }
  // Rounds up, so one unit (about 0.015 ms) reads as 1 ms and only a zero difference gives 0.
  return static_cast<uint32_t>(std::ceil(static_cast<double>(diff) * 1000.0 / 65536.0));
}

core::Result<uint32_t> getRttMs(const rtcp::ReceptionReport& report, NtpTime lastSRNTP,
                                std::optional<core::SteadyTime> lastSentAt, bool ignoreLast) {
  return getRttMsAt(report, lastSRNTP, lastSentAt, ignoreLast, rtpfeedback::WallClock::now(), core::SteadyNow());
}

core::Result<uint32_t> GetRttMsFromReceiverReportOnly(const rtcp::ReceptionReport& report) {
  return getRttMs(report, NtpTime(0), std::nullopt, true);
}

namespace {

class RRReader : public wi::RTCPReader {
 public:
  RRReader(std::function<void(uint32_t)> onRtt, std::function<WallTime()> wallNow, std::shared_ptr<wi::RTCPReader> next)
      : onRtt_(std::move(onRtt)), wallNow_(std::move(wallNow)), next_(std::move(next)) {}

  core::Result<size_t> Read(std::span<uint8_t> buf, wi::Attributes& attributes) override {
    auto n = next_->Read(buf, attributes);
    if (!n) return n;
    // A malformed compound is passed on unmeasured: failing the read would end whoever pulls it.
    auto pkts = attributes.GetRTCPPackets(buf.first(*n));
    if (!pkts) return n;
    for (const auto& p : *pkts) {
      const auto* rr = std::get_if<rtcp::ReceiverReport>(&p);
      if (!rr || rr->reports.empty()) continue;
      auto rtt = getRttMsAt(rr->reports.front(), NtpTime(0), std::nullopt, true, wallNow_(), core::SteadyNow());
      // A failed or zero measurement is dropped silently, and the break below still ends the
      // search, so the callback runs at most once per read.
      if (rtt && *rtt != 0 && onRtt_) onRtt_(*rtt);
      break;
    }
    return n;
  }

 private:
  std::function<void(uint32_t)> onRtt_;
  std::function<WallTime()> wallNow_;
  std::shared_ptr<wi::RTCPReader> next_;
};

}  // namespace

RTTInterceptor::RTTInterceptor(std::function<void(uint32_t)> cb, RTTInterceptorOptions options)
    : onRttUpdate(std::move(cb)),
      wallNow_(options.WallNow ? std::move(options.WallNow) : [] { return rtpfeedback::WallClock::now(); }) {}

std::shared_ptr<wi::RTCPReader> RTTInterceptor::BindRTCPReader(std::shared_ptr<wi::RTCPReader> reader) {
  // The reader gets its own copies of both functions and so does not need the interceptor to stay
  // alive.
  return std::make_shared<RRReader>(onRttUpdate, wallNow_, std::move(reader));
}

core::Result<std::shared_ptr<wi::Interceptor>> RTTInterceptorFactory::NewInterceptor(const std::string&) {
  return std::make_shared<RTTInterceptor>(onRttUpdate, options_);
}

std::shared_ptr<RTTInterceptorFactory> NewRTTInterceptorFactory(std::function<void(uint32_t)> onRttUpdate,
                                                                RTTInterceptorOptions options) {
  return std::make_shared<RTTInterceptorFactory>(std::move(onRttUpdate), std::move(options));
}

}  // namespace ruzodoz::interceptor
