// Round-trip time from RTCP extended reports (RFC 3611): while this side receives media it sends
// a receiver reference time report every interval, answers the peer's reference time reports
// with DLRR blocks for each stream it sends, and turns the DLRR answers it gets into RTTs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timer.h"
#include "rtpfeedback/ntp.h"
#include "webrtc/interceptor/interceptor.h"

namespace ruzodoz::rtpfeedback {

namespace wi = webrtc::interceptor;

struct RTTFromXROptions {
  core::Duration Interval = std::chrono::seconds(1);
  std::function<WallTime()> WallNow;  // wall clock for NTP; system_clock by default
};

class RTTFromXR : public wi::NoOp {
 public:
  RTTFromXR(std::function<void(uint32_t)> onRTT, RTTFromXROptions options);
  ~RTTFromXR() override;

  std::shared_ptr<wi::RTPWriter> BindLocalStream(const wi::StreamInfo& info,
                                                 std::shared_ptr<wi::RTPWriter> writer) override;
  std::shared_ptr<wi::RTCPReader> BindRTCPReader(std::shared_ptr<wi::RTCPReader> reader) override;
  std::shared_ptr<wi::RTCPWriter> BindRTCPWriter(std::shared_ptr<wi::RTCPWriter> writer) override;
  std::shared_ptr<wi::RTPReader> BindRemoteStream(const wi::StreamInfo& info,
                                                  std::shared_ptr<wi::RTPReader> reader) override;
  core::Error Close() override;
  void UnbindLocalStream(const wi::StreamInfo& info) override;
  void UnbindRemoteStream(const wi::StreamInfo& info) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  core::Duration interval_;
  std::mutex tickerMu_;
  std::unique_ptr<core::Ticker> ticker_;
  bool closed_ = false;
};

class RTTFromXRFactory : public wi::Factory {
 public:
  RTTFromXRFactory(std::function<void(uint32_t)> onRTT, RTTFromXROptions options)
      : onRTT(std::move(onRTT)), options_(std::move(options)) {}
  core::Result<std::shared_ptr<wi::Interceptor>> NewInterceptor(const std::string& id) override;

 private:
  std::function<void(uint32_t)> onRTT;
  RTTFromXROptions options_;
};

std::shared_ptr<RTTFromXRFactory> NewRTTFromXRFactory(std::function<void(uint32_t)> onRTT,
                                                      RTTFromXROptions options = {});

}  // namespace ruzodoz::rtpfeedback
