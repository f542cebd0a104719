/*
 * Measures the round trip with RTCP extended reports and answers the peer's reports so that it can
 * measure too. The first remote stream bound starts a ticker that writes a reference time report
 * through the bound writer. XRReader passes reads through and looks inside them: a DLRR block
 * leads to a call of onRTT, a reference time block to replies. All paths share State, whose lock
 * guards the SSRC lists and the writer.
 */
#include "rtpfeedback/rtt_from_xr.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace ruzodoz::rtpfeedback {

namespace rtcp = webrtc::rtcp;

// Owned jointly by the interceptor and its readers. The lock does not cover onRTT and wallNow,
// which are set in the constructor before any stream is bound and only read afterwards.
struct RTTFromXR::State {
  std::mutex lock;
  bool started = false;
  std::vector<uint32_t> remoteTrackSsrcs;
  std::vector<uint32_t> localTrackSsrcs;
  std::shared_ptr<wi::RTCPWriter> writer;
  std::function<void(uint32_t)> onRTT;
  std::function<WallTime()> wallNow;

  // Sends one reference time report for the first received stream.
  void Tick() {
    uint32_t ssrc = 0;
    std::shared_ptr<wi::RTCPWriter> w;
    {
      std::lock_guard l(lock);
      if (!remoteTrackSsrcs.empty()) ssrc = remoteTrackSsrcs.front();
      // The writer is copied out so that the write runs without the lock and cannot hold up
      // binding or reading.
      w = writer;
    }
    // SSRC 0 stands for no remote stream here, so the tick passes without a report.
    if (ssrc == 0 || !w) return;
    rtcp::ExtendedReport xr{
        .senderSSRC = ssrc,
        .reports = {rtcp::ReceiverReferenceTimeReportBlock{.ntpTimestamp = ToNtpTime(wallNow()).Value()}},
    };
    std::vector<rtcp::Packet> pkts{std::move(xr)};
    (void)w->Write(pkts, wi::Attributes{});
  }

  void HandleDLRR(const rtcp::DLRRReportBlock& block) {
    // A sub-block counts only when it answers a report of ours: LastRR 0 means the peer has no
    // report to answer, and a sub-block for another SSRC answers someone else.
    const rtcp::DLRRReport* found = nullptr;
    {
      std::lock_guard l(lock);
      for (const auto& sub : block.reports) {
        if (sub.lastRR == 0) continue;
        // Our reports carry a remote track's SSRC as their sender, so that is what an answer to
        // them names.
        if (std::find(remoteTrackSsrcs.begin(), remoteTrackSsrcs.end(), sub.ssrc) == remoteTrackSsrcs.end()) continue;
        found = &sub;
        break;
      }
    }
    if (!found) return;
    uint32_t now = ToNtpTime(wallNow()).Compact();
    // All three are in 1/65536 s and the subtraction wraps with them. With now 78644, lastRR 65536
    // and dlrr 6554 the result is 6554, about 100.006 ms, which is reported as 101.
    uint32_t diff = now - found->lastRR - found->dlrr;
    // A hold time longer than the round trip wraps to about 18 hours; not a measurement.
    if (diff > 0x80000000u) return;
    // Rounding up keeps a round trip below one millisecond from being reported as 0.
    double rtt = std::ceil(static_cast<double>(diff) * 1000.0 / 65536.0);
    // Called without the lock, on the thread that is reading RTCP.
    if (onRTT) onRTT(static_cast<uint32_t>(rtt));
  }

  void HandleRRTR(uint32_t senderSSRC, const rtcp::ReceiverReferenceTimeReportBlock& block) {
    std::vector<rtcp::Packet> replies;
    std::shared_ptr<wi::RTCPWriter> w;
    {
      std::lock_guard l(lock);
      // The peer will subtract this from its own clock, so it is echoed in the same middle-32-bit
      // form.
      uint32_t lastRR = NtpTime(block.ntpTimestamp).Compact();
      for (uint32_t local : localTrackSsrcs) {
        // One reply per local stream, all in a single write. The hold time is given as 0 because
        // the reply goes out during the read that brought the report.
        replies.push_back(rtcp::ExtendedReport{
            .senderSSRC = local,
            .reports = {rtcp::DLRRReportBlock{.reports = {rtcp::DLRRReport{.ssrc = senderSSRC, .lastRR = lastRR, .dlrr = 0}}}},
        });
      }
      w = writer;
    }
    if (!replies.empty() && w) (void)w->Write(replies, wi::Attributes{});
  }
};

namespace {

// Fills the gap with the last element, so order is not kept: removing 1 from {1, 2, 3} leaves {3,
// 2}, and Tick then reports for 3. A stream bound twice needs two removals.
void RemoveFirst(std::vector<uint32_t>& v, uint32_t ssrc) {
  auto it = std::find(v.begin(), v.end(), ssrc);
  if (it == v.end()) return;
  *it = v.back();
  v.pop_back();
}

class XRReader : public wi::RTCPReader {
 public:
  XRReader(std::shared_ptr<RTTFromXR::State> state, std::shared_ptr<wi::RTCPReader> next)
      : state_(std::move(state)), next_(std::move(next)) {}

  // Replies and the RTT callback run before this returns, so a slow writer or callback delays the
  // caller.
  core::Result<size_t> Read(std::span<uint8_t> buf, wi::Attributes& attributes) override {
    auto n = next_->Read(buf, attributes);
    if (!n) return n;
    // A malformed compound is passed on unmeasured: failing the read would end whoever pulls it.
    auto pkts = attributes.GetRTCPPackets(buf.first(*n));
    if (!pkts) return n;
    for (const auto& p : *pkts) {
      const auto* xr = std::get_if<rtcp::ExtendedReport>(&p);
      if (!xr) continue;
      for (const auto& block : xr->reports) {
        if (const auto* dlrr = std::get_if<rtcp::DLRRReportBlock>(&block)) {
          if (!dlrr->reports.empty()) state_->HandleDLRR(*dlrr);
        } else if (const auto* rrtr = std::get_if<rtcp::ReceiverReferenceTimeReportBlock>(&block)) {
          state_->HandleRRTR(xr->senderSSRC, *rrtr);
        }
      }
      break;  // only the first extended report of a compound
    }
    return n;
  }

 private:
  std::shared_ptr<RTTFromXR::State> state_;
  std::shared_ptr<wi::RTCPReader> next_;
};

}  // namespace

RTTFromXR::RTTFromXR(std::function<void(uint32_t)> onRTT, RTTFromXROptions options)
    : state_(std::make_shared<State>()) {
  state_->onRTT = std::move(onRTT);
  // An empty WallNow falls back to the system clock.
  state_->wallNow = options.WallNow ? std::move(options.WallNow) : [] { return WallClock::now(); };
  interval_ = options.Interval;
}

RTTFromXR::~RTTFromXR() { Close(); }

std::shared_ptr<wi::RTPWriter> RTTFromXR::BindLocalStream(const wi::StreamInfo& info,
                                                          std::shared_ptr<wi::RTPWriter> writer) {
  std::lock_guard l(state_->lock);
  state_->localTrackSsrcs.push_back(info.SSRC);
  return writer;
}

void RTTFromXR::UnbindLocalStream(const wi::StreamInfo& info) {
  std::lock_guard l(state_->lock);
  RemoveFirst(state_->localTrackSsrcs, info.SSRC);
}

std::shared_ptr<wi::RTPReader> RTTFromXR::BindRemoteStream(const wi::StreamInfo& info,
                                                           std::shared_ptr<wi::RTPReader> reader) {
  // tickerMu_ first: Close holds it while it takes the ticker away, never the state lock.
  std::lock_guard t(tickerMu_);
  bool start = false;
  {
    std::lock_guard l(state_->lock);
    state_->remoteTrackSsrcs.push_back(info.SSRC);
    // The ticker starts once at most: unbinding every stream does not clear started, and a stream
    // bound after Close starts nothing.
    start = !state_->started && !closed_;
    if (start) state_->started = true;
  }
  if (start) {
    // The ticker holds State weakly, so a pending tick does not keep it alive; lock() keeps it for
    // the length of one Tick.
    std::weak_ptr<State> weak = state_;
    ticker_ = core::NewTicker(interval_, [weak] {
      if (auto s = weak.lock()) s->Tick();
    });
  }
  return reader;
}

void RTTFromXR::UnbindRemoteStream(const wi::StreamInfo& info) {
  std::lock_guard l(state_->lock);
  RemoveFirst(state_->remoteTrackSsrcs, info.SSRC);
}

std::shared_ptr<wi::RTCPWriter> RTTFromXR::BindRTCPWriter(std::shared_ptr<wi::RTCPWriter> writer) {
  std::lock_guard l(state_->lock);
  // The latest writer bound replaces the one before; until there is one, neither reports nor
  // replies go out.
  state_->writer = writer;
  return writer;
}

std::shared_ptr<wi::RTCPReader> RTTFromXR::BindRTCPReader(std::shared_ptr<wi::RTCPReader> reader) {
  return std::make_shared<XRReader>(state_, std::move(reader));
}

core::Error RTTFromXR::Close() {
  // Moved to a local so that Stop waits without holding tickerMu_. A second Close, such as the
  // destructor's, finds no ticker and does nothing.
  std::unique_ptr<core::Ticker> ticker;
  {
    std::lock_guard t(tickerMu_);
    closed_ = true;
    ticker = std::move(ticker_);
  }
  // Waits for a report being written, so nothing is sent after Close returns.
  if (ticker) ticker->Stop();
  return {};
}

core::Result<std::shared_ptr<wi::Interceptor>> RTTFromXRFactory::NewInterceptor(const std::string&) {
  // Every interceptor made here reports to the same callback target, with nothing to tell which
  // one measured.
  return std::make_shared<RTTFromXR>(onRTT, options_);
}

std::shared_ptr<RTTFromXRFactory> NewRTTFromXRFactory(std::function<void(uint32_t)> onRTT, RTTFromXROptions options) {
  return std::make_shared<RTTFromXRFactory>(std::move(onRTT), std::move(options));
}

}  // namespace ruzodoz::rtpfeedback
