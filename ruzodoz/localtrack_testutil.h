// Fakes for tests of LocalTrack: a binding context that records what is written to it and feeds
// RTCP on demand, and a sample provider that plays a script.
//
//   auto t = MustTrack(Cap("audio/PCMU", 8000));
//   auto ctx = MakeContext(t->Codec());
//   t->Bind(ctx);  ctx->writer->WaitForCount(3);
//
// Lifetime: shared_ptr values, shared by the test and the track under test.
// Threads: the writer and provider are called from the track's tasks; every member is safe to
// read from the test meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "pkg/media/mediaio/byte_source.h"
#include "ruzodoz/localtrack.h"
#include "utils/guid/guid.h"
#include "webrtc/rtcp/packets.h"

namespace ruzodoz::localtrack_testing {

using namespace std::chrono_literals;
using webrtc::rtp::Packet;

// An upper bound, not a sleep: a wait that uses it returns as soon as its condition holds, so only
// a failing test spends the full time.
inline constexpr auto kWait = 10s;

struct Written {
  Packet packet;
  // Read while the writer's lock is held, so times never decrease along the recorded order and
  // gaps between neighbours can be compared.
  core::SteadyTime at;
};

class RecordingWriter : public webrtc::TrackLocalWriter {
 public:
  // Copies the payload, so the caller may reuse its buffer at once. The result counts payload
  // bytes only, without the header.
  core::Result<size_t> WriteRTP(const webrtc::rtp::Header& header, std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    packets_.push_back({Packet{header, {payload.begin(), payload.end()}, 0}, core::SteadyNow()});
    cv_.notify_all();
    return payload.size();
  }
  // Parses before taking the lock, since WriteRTP locks the non-recursive mutex itself. A packet
  // that doesn't parse returns its error and leaves no record.
  core::Result<size_t> Write(std::span<const uint8_t> raw) override {
    auto p = Packet::Unmarshal(raw);
    if (!p) return core::Fail(p.error());
    return WriteRTP(p->header, p->payload);
  }
  std::vector<Written> Snapshot() const {
    std::lock_guard lock(mu_);
    return packets_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return packets_.size();
  }
  // True once at least n packets are recorded, counting those that came before the call; more than
  // n may be there by then. False means the time ran out.
  bool WaitForCount(size_t n, core::Duration d = kWait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return packets_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Written> packets_;
};

// Delivers what the test feeds, one compound per read; ErrEOF once closed, as after an unbind.
class FedRTCPReader : public webrtc::RTCPReader {
 public:
  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto v = ch_.Receive();
    if (!v) return core::Fail(webrtc::ErrEOF);
    // A compound longer than the buffer is cut and its tail is lost: 80 bytes read into a buffer
    // of 50 return 50, and the next read starts with the next compound.
    const size_t n = std::min(buf.size(), v->size());
    std::copy_n(v->begin(), n, buf.begin());
    return n;
  }
  void Feed(std::vector<uint8_t> b) { ch_.Send(std::move(b)); }
  void Close() { ch_.Close(); }

 private:
  core::Channel<std::vector<uint8_t>> ch_{64};
};

class FakeContext : public webrtc::TrackLocalContext {
 public:
  FakeContext(webrtc::RTPCodecParameters codec, uint32_t ssrc, std::vector<webrtc::RTPHeaderExtensionParameter> exts)
      : id_(guid::New("CTX_")), codec_(std::move(codec)), ssrc_(ssrc), exts_(std::move(exts)) {}
  // The track may still share the reader after the context is gone; closing it turns a pending
  // read into ErrEOF, so a reading loop can end.
  ~FakeContext() override { rtcp->Close(); }

  std::string ID() const override { return id_; }
  std::vector<webrtc::RTPCodecParameters> CodecParameters() const override { return {codec_}; }
  std::vector<webrtc::RTPHeaderExtensionParameter> HeaderExtensions() const override { return exts_; }
  uint32_t SSRC() const override { return ssrc_; }
  std::shared_ptr<webrtc::TrackLocalWriter> WriteStream() const override { return writer; }
  std::shared_ptr<webrtc::RTCPReader> GetRTCPReader() const override { return rtcp; }

  // Every WriteStream call hands out this same object, so packets from repeated binds of one
  // context add up in one list.
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<FedRTCPReader> rtcp = std::make_shared<FedRTCPReader>();

 private:
  std::string id_;
  webrtc::RTPCodecParameters codec_;
  uint32_t ssrc_;
  std::vector<webrtc::RTPHeaderExtensionParameter> exts_;
};

inline webrtc::RTPCodecCapability Cap(std::string mime, uint32_t clock) { return {std::move(mime), clock, 0, "", {}}; }

// Each context gets a fresh ID even with equal arguments; pass distinct SSRCs when a test must
// tell the streams of two bindings apart.
inline std::shared_ptr<FakeContext> MakeContext(const webrtc::RTPCodecCapability& cap, uint32_t ssrc = 0x11223344,
                                         std::vector<webrtc::RTPHeaderExtensionParameter> exts = {},
                                         uint8_t pt = 96) {
  return std::make_shared<FakeContext>(webrtc::RTPCodecParameters{cap, pt}, ssrc, std::move(exts));
}

inline std::shared_ptr<LocalTrack> MustTrack(const webrtc::RTPCodecCapability& cap,
                                             std::vector<LocalTrackOptions> o = {}) {
  auto t = NewLocalTrack(cap, std::move(o));
  EXPECT_TRUE(t.has_value());
  return *t;
}

inline webrtc::media::Sample MakeSample(std::chrono::nanoseconds d, size_t size = 20) {
  webrtc::media::Sample s;
  s.Data.assign(size, 0x42);
  s.Duration = d;
  return s;
}

// One compound ready for Feed, with a single report block about mediaSSRC: 8 bytes of header and
// sender SSRC plus a 24-byte block, 32 in all. Pass the context's SSRC to report on the track
// bound to it.
inline std::vector<uint8_t> ReceiverReportFor(uint32_t mediaSSRC) {
  webrtc::rtcp::ReceiverReport rr;
  rr.ssrc = 0xCAFE;
  rr.reports.push_back(webrtc::rtcp::ReceptionReport{.ssrc = mediaSSRC});
  return *rr.Marshal();
}

struct FixedMid : TransceiverMid {
  explicit FixedMid(std::string m) : mid(std::move(m)) {}
  std::string Mid() const override { return mid; }
  std::string mid;
};

// A provider that plays a script of samples, with hooks to act at a given sample.
class ScriptedProvider : public AudioSampleProvider {
 public:
  struct Item {
    std::chrono::nanoseconds duration{0};
    std::chrono::milliseconds delay{0};   // slept inside NextSample before returning it
    std::function<void()> before;          // run inside NextSample before returning it
  };
  explicit ScriptedProvider(std::vector<Item> items, uint8_t level = 0, size_t size = 160)
      : items_(std::move(items)), level_(level), size_(size) {}

  // Only sets the flag; the script goes on if NextSample is called again.
  core::Error Close() override {
    closed = true;
    return {};
  }
  uint8_t CurrentAudioLevel() override { return level_; }
  core::Result<webrtc::media::Sample> NextSample(const core::Context&) override {
    // Counts every call, including those past the end: draining a script of 3 items leaves calls
    // at 4 after the first ErrEOF. Inside the hook of item 0 it already reads 1.
    const size_t i = calls++;
    if (i >= items_.size()) return core::Fail(mediaio::ErrEOF);
    const auto& it = items_[i];
    // The delay comes first, then the hook, then the sample. The context isn't consulted, so
    // cancelling it doesn't shorten the sleep.
    if (it.delay.count() > 0) std::this_thread::sleep_for(it.delay);
    if (it.before) it.before();
    return MakeSample(it.duration, size_);
  }
  core::Error OnBind() override {
    // Counted before the result is returned, so a bind refused through bindErr shows up here too.
    ++binds;
    return bindErr;
  }
  core::Error OnUnbind() override {
    ++unbinds;
    return {};
  }

  std::atomic<size_t> calls{0};
  std::atomic<int> binds{0}, unbinds{0};
  std::atomic<bool> closed{false};
  // Empty means that binding succeeds. Not atomic, unlike the counters, so set it before the track
  // can bind.
  core::Error bindErr;

 private:
  std::vector<Item> items_;
  uint8_t level_;
  size_t size_;
};

// Items without delay or hook: Repeat(3, 20ms) yields 60 ms of media as fast as it is asked for,
// then ErrEOF.
inline std::vector<ScriptedProvider::Item> Repeat(size_t n, std::chrono::nanoseconds d) {
  return std::vector<ScriptedProvider::Item>(n, ScriptedProvider::Item{d});
}

}  // namespace ruzodoz::localtrack_testing
