// Round-trip time from the RTCP receiver reports that the peer sends about this side's streams
// (LSR/DLSR, RFC 3550 section 6.4.1).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "rtpfeedback/ntp.h"
#include "webrtc/interceptor/interceptor.h"

namespace ruzodoz::interceptor {

namespace wi = webrtc::interceptor;
using rtpfeedback::NtpTime;
using rtpfeedback::WallTime;

extern const core::Error ErrRttNoLastSenderReport;       // "no last sender report"
extern const core::Error ErrRttNotLastSenderReport;      // "not last sender report"
extern const core::Error ErrRttNoLastSendTime;           // "no last sent time"
extern const core::Error ErrRttAnachronousSenderReport;  // "anachronous sender report"

// RTT in ms from one reception report block, taking the wall clock now as the time it arrived.
core::Result<uint32_t> GetRttMsFromReceiverReportOnly(const webrtc::rtcp::ReceptionReport& report);

// RTT in ms from one reception report block. Unless ignoreLast, the block must echo lastSRNTP,
// the sender report this side sent at lastSentAt (local steady time; none when never sent), and
// the arrival time is taken as lastSRNTP plus the time elapsed since then.
core::Result<uint32_t> getRttMs(const webrtc::rtcp::ReceptionReport& report, NtpTime lastSRNTP,
                                std::optional<core::SteadyTime> lastSentAt, bool ignoreLast);
// The same with the clocks given.
core::Result<uint32_t> getRttMsAt(const webrtc::rtcp::ReceptionReport& report, NtpTime lastSRNTP,
                                  std::optional<core::SteadyTime> lastSentAt, bool ignoreLast, WallTime wallNow,
                                  core::SteadyTime steadyNow);

struct RTTInterceptorOptions {
  std::function<WallTime()> WallNow;  // system_clock by default
};

class RTTInterceptor : public wi::NoOp {
 public:
  RTTInterceptor(std::function<void(uint32_t)> onRttUpdate, RTTInterceptorOptions options);
  std::shared_ptr<wi::RTCPReader> BindRTCPReader(std::shared_ptr<wi::RTCPReader> reader) override;

 private:
  std::function<void(uint32_t)> onRttUpdate;
  std::function<WallTime()> wallNow_;
};

class RTTInterceptorFactory : public wi::Factory {
 public:
  RTTInterceptorFactory(std::function<void(uint32_t)> onRttUpdate, RTTInterceptorOptions options)
      : onRttUpdate(std::move(onRttUpdate)), options_(std::move(options)) {}
  core::Result<std::shared_ptr<wi::Interceptor>> NewInterceptor(const std::string& id) override;

 private:
  std::function<void(uint32_t)> onRttUpdate;
  RTTInterceptorOptions options_;
};

std::shared_ptr<RTTInterceptorFactory> NewRTTInterceptorFactory(std::function<void(uint32_t)> onRttUpdate,
                                                                RTTInterceptorOptions options = {});

}  // namespace ruzodoz::interceptor
