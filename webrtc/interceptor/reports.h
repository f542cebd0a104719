// RTCP report generators: receiver reports for the streams a peer connection receives and
// sender reports for the streams it sends, each written every interval on a task of its own
// from the first BindRTCPWriter until Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/log.h"
#include <mutex>

#include "core/task.h"
#include "core/timer.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/interceptor/periodic.h"

namespace webrtc::interceptor {

using WallClock = std::chrono::system_clock;

// 32.32 fixed-point NTP time (seconds since 1900) of a wall-clock time, rounded to the nearest
// fraction unit.
uint64_t ToNtpTime(WallClock::time_point t);

struct ReceiverReportOptions {
  core::Duration Interval = std::chrono::seconds(1);
  // Arrival clock; steady by default.
  std::function<core::SteadyTime()> Now;
  core::Logger Log;
};

// Per remote stream: extended highest sequence number (with wrap cycles), cumulative loss,
// loss fraction since the previous report, interarrival jitter (RFC 3550 A.8), and LSR/DLSR
// from the sender reports read through BindRTCPReader.
class ReceiverReportInterceptor : public NoOp {
 public:
  explicit ReceiverReportInterceptor(ReceiverReportOptions options);
  ~ReceiverReportInterceptor() override;

  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override;
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override;
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RTPReader> reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  core::Error Close() override;

  // The reports due now, and the bookkeeping of a report sent (the next loss fraction counts
  // from here). The periodic task calls this and writes the result; empty when no stream has
  // received a packet.
  std::vector<rtcp::Packet> Report();
  // The SSRC this side names as the sender of its receiver reports.
  uint32_t SenderSSRC() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  core::Duration interval_;
  Periodic reports_;
};

struct SenderReportOptions {
  core::Duration Interval = std::chrono::seconds(1);
  std::function<core::SteadyTime()> Now;
  std::function<WallClock::time_point()> WallNow;
  core::Logger Log;
};

// Per local stream: packet and octet counts of what was written, and an RTP time extrapolated
// from the last packet's timestamp by the time since it was written, with the wall-clock NTP time.
class SenderReportInterceptor : public NoOp {
 public:
  explicit SenderReportInterceptor(SenderReportOptions options);
  ~SenderReportInterceptor() override;

  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override;
  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RTPWriter> writer) override;
  void UnbindLocalStream(const StreamInfo& info) override;
  core::Error Close() override;

  // One sender report per local stream that has sent a packet.
  std::vector<rtcp::SenderReport> Report();

  struct State;

 private:
  std::shared_ptr<State> state_;
  core::Duration interval_;
  Periodic reports_;
};

std::shared_ptr<Factory> NewReceiverReportFactory(ReceiverReportOptions options = {});
std::shared_ptr<Factory> NewSenderReportFactory(SenderReportOptions options = {});

}  // namespace webrtc::interceptor
