// Helpers for the interceptor tests: a controllable clock, a packet source and recording sinks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/task.h"
#include "webrtc/interceptor/interceptor.h"

namespace webrtc::interceptor::testing {

// A clock that stands still until Advance moves it, so time-dependent code can be tested without
// sleeping. Reads and moves take the lock, so the test may advance it while another thread asks
// for the time.
class FakeClock {
 public:
  core::SteadyTime Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(core::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The returned function holds a plain pointer to the clock, which must outlive whatever keeps
  // the function.
  std::function<core::SteadyTime()> Fn() const {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  // Starting 1000 hours after the zero time leaves room to subtract intervals without going below
  // it.
  core::SteadyTime now_ = core::SteadyTime{} + std::chrono::hours(1000);
};

// A packet that cannot be marshalled gives an empty vector instead of a test failure here, so the
// mistake shows up where the bytes are parsed.
inline std::vector<uint8_t> RTPBytes(rtp::Header h, std::vector<uint8_t> payload) {
  rtp::Packet p{std::move(h), std::move(payload)};
  auto b = p.Marshal();
  return b ? *b : std::vector<uint8_t>{};
}

inline std::vector<uint8_t> RTCPBytes(const std::vector<rtcp::Packet>& pkts) {
  auto b = rtcp::Marshal(pkts);
  return b ? *b : std::vector<uint8_t>{};
}

// Hands out queued byte strings, one per Read.
class Source {
 public:
  void Push(std::vector<uint8_t> b) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(b));
  }
  // Never waits: an empty queue is an error at once. The packet is taken off the queue before its
  // size is checked, so one that does not fit is gone after the failed read.
  core::Result<size_t> Read(std::span<uint8_t> buf) {
    std::lock_guard lock(mu_);
    if (q_.empty()) return core::Fail(core::Error::New("empty"));
    auto b = std::move(q_.front());
    q_.pop_front();
    if (b.size() > buf.size()) return core::Fail(core::Error::New("short buffer"));
    std::copy(b.begin(), b.end(), buf.begin());
    return b.size();
  }
  // Readers from RTP and RTCP drain the same queue and point back at this Source, which must
  // outlive them.
  std::shared_ptr<RTPReader> RTP() {
    return RTPReaderFunc([this](std::span<uint8_t> b, Attributes&) { return Read(b); });
  }
  std::shared_ptr<RTCPReader> RTCP() {
    return RTCPReaderFunc([this](std::span<uint8_t> b, Attributes&) { return Read(b); });
  }

 private:
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> q_;
};

struct SentRTP {
  rtp::Header header;
  std::vector<uint8_t> payload;
};

// Records the RTP packets written to it, and can be told to refuse them.
class RTPSink {
 public:
  std::shared_ptr<RTPWriter> Writer() {
    return RTPWriterFunc([this](const rtp::Header& h, std::span<const uint8_t> p, const Attributes&) -> core::Result<size_t> {
      std::lock_guard lock(mu_);
      // A refused packet is not recorded and wakes no waiter.
      if (fail_) return core::Fail(core::Error::New("write refused"));
      // The payload is copied because the span is only borrowed for the duration of the call.
      sent_.push_back({h, std::vector<uint8_t>(p.begin(), p.end())});
      cv_.notify_all();
      return h.MarshalSize() + p.size();
    });
  }
  std::vector<SentRTP> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // True when `pred(sent)` held within the bound.
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held, so it must use the vector it is given; calling Sent from
    // inside it would lock the mutex twice.
    return cv_.wait_for(lock, bound, [&] { return pred(std::as_const(sent_)); });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_ = false;
  std::vector<SentRTP> sent_;
};

// Records one entry per Write, so packets sent together as a compound stay grouped.
class RTCPSink {
 public:
  std::shared_ptr<RTCPWriter> Writer() {
    return RTCPWriterFunc([this](std::span<const rtcp::Packet> p, const Attributes&) -> core::Result<size_t> {
      {
        std::lock_guard lock(mu_);
        writes_.emplace_back(p.begin(), p.end());
      }
      cv_.notify_all();
      return p.size();
    });
  }
  std::vector<std::vector<rtcp::Packet>> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return writes_.size();
  }
  // True when at least n writes arrived within the bound.
  bool WaitFor(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // Counts the writes since the sink was made, not since the call, so n has to include earlier
    // ones.
    return cv_.wait_for(lock, bound, [&] { return writes_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<rtcp::Packet>> writes_;
};

}  // namespace webrtc::interceptor::testing
