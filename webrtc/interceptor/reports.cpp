/*
 * Counts RTP packets as they pass through wrapping readers and writers, and turns the counts into
 * RTCP reports, on a ticker or when asked. Each interceptor keeps one State that its wrappers
 * share, so they work on even after the interceptor is gone; the ticker holds it weakly. On the
 * receive side each packet updates its RecvStream under State::mu, and incoming sender reports
 * leave their time there for the next report to echo. On the send side a sequence lock holds the
 * counts, so sending a packet does not take the mutex. Close stops the ticker first, then marks
 * the state closed, which ends reporting.
 */
#include "webrtc/interceptor/reports.h"

#include <atomic>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <thread>

namespace webrtc::interceptor {

namespace {

constexpr uint64_t kNtpEpochOffsetSeconds = 2208988800ULL;  // 1900-01-01 to 1970-01-01
// Less than kMaxDropout ahead of the highest number is progress with a gap; up to kMaxMisorder
// behind it is a late packet. Everything between, modulo 65536, is a jump.
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;

uint32_t RandomSSRC() {
  // The generator is shared by all callers and std::mt19937 is not thread safe, hence the mutex.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  // Zero is drawn again, so 0 never comes out as an SSRC.
  uint32_t v = 0;
  while (v == 0) v = rng();
  return v;
}

// Whole RTP clock ticks in `d`, never negative.
uint32_t Ticks(core::Duration d, uint32_t clockRate) {
  if (d.count() <= 0) return 0;
  // Half a second at 90000 Hz gives 45000.
  long double t = static_cast<long double>(d.count()) * clockRate / 1e9L;
  // Going through 64 bits makes a large count wrap modulo 2^32, as RTP timestamps do; a direct
  // conversion of a floating value beyond 32 bits would be undefined.
  return static_cast<uint32_t>(static_cast<uint64_t>(t));
}

// `d` in units of 1/65536 s.
uint32_t Units65536(core::Duration d) {
  if (d.count() <= 0) return 0;
  // Cutting to microseconds first keeps the product below within 64 bits: 1.5 s is 1500000 us,
  // which gives 98304.
  uint64_t us = static_cast<uint64_t>(d.count()) / 1000;
  return static_cast<uint32_t>(us * 65536 / 1000000);
}

// One turn of the ticker, for either State type. The weak pointer keeps the ticker from holding
// the state alive. MakeReports and Writer each take the state's mutex and release it, so the write
// itself runs with no lock held.
template <typename St>
void Tick(const std::weak_ptr<St>& weak) {
  auto s = weak.lock();
  if (!s) return;
  auto pkts = s->MakeReports();
  // Asked for after the reports are made: if the state was closed meanwhile this is null and they
  // are dropped.
  auto writer = s->Writer();
  if (!writer || pkts.empty()) return;
  if (auto r = writer->Write(pkts, Attributes{}); !r) s->log.Debugw("could not write RTCP report", "error", r.error());
}

// ---- receive statistics (RFC 3550 A.1, A.3, A.8) ----

struct RecvStream {
  // The counters below have no lock of their own: OnPacket and Report are called with State::mu
  // held.
  uint32_t ssrc = 0;
  uint32_t clockRate = 0;
  bool started = false;
  uint16_t maxSeq = 0;
  uint32_t cycles = 0;  // count of wraps times 65536
  // First sequence number since the start or the last restart; the expected count is measured from
  // it.
  uint32_t baseSeq = 0;
  uint32_t badSeq = 0x10001;  // impossible sequence number: no restart pending
  uint64_t received = 0;
  // Expected and received totals at the previous report; the differences from them give the loss
  // fraction of one interval.
  uint64_t expectedPrior = 0;
  uint64_t receivedPrior = 0;
  // Running mean in RTP clock ticks, kept as a fraction and cut to whole ticks only in the report.
  double jitter = 0;
  bool haveLast = false;
  core::SteadyTime lastArrival;
  uint32_t lastTimestamp = 0;
  // Middle 32 bits of the NTP time in the last sender report, 0 until one has arrived.
  uint32_t lastSR = 0;
  std::optional<core::SteadyTime> lastSRAt;

  // Starts the sequence and loss counts afresh at `seq`. The priors go to 0 with the totals,
  // otherwise the next interval's unsigned differences would underflow. Jitter and the sender
  // report times stay.
  void Restart(uint16_t seq) {
    baseSeq = seq;
    maxSeq = seq;
    badSeq = 0x10001;
    cycles = 0;
    received = 0;
    expectedPrior = 0;
    receivedPrior = 0;
  }

  void OnPacket(const rtp::Header& h, core::SteadyTime now) {
    uint16_t seq = h.sequenceNumber;
    if (!started) {
      started = true;
      Restart(seq);
    } else {
      // Distance ahead of the highest number, modulo 65536: from 65535 to 1 it is 2, from 3 back
      // to 2 it is 65535.
      uint16_t udelta = static_cast<uint16_t>(seq - maxSeq);
      if (udelta < kMaxDropout) {
        // A short step forward to a smaller number can only have crossed 65535. A repeat of the
        // highest number has distance 0 and comes through here too, changing nothing but the
        // received count.
        if (seq < maxSeq) cycles += 65536;
        maxSeq = seq;
      } else if (udelta <= 65535 - kMaxMisorder) {
        // A big jump: the sender restarted its numbering if the next packet follows this one.
        if (seq == badSeq) {
          Restart(seq);
        } else {
          // Remembers the number that would confirm a restart. The jumping packet itself is left
          // out of all counts, so after 102 a lone 40000 does not move the maximum or add loss.
          // The cast lets 65535 be followed by 0.
          badSeq = static_cast<uint16_t>(seq + 1);
          return;
        }
      }
      // else: a duplicate or a late packet; counted, nothing else moves
    }
    ++received;
    // Without a clock rate arrival times can't be turned into ticks, so jitter stays 0.
    if (clockRate != 0) {
      if (haveLast) {
        double arrivalDelta = std::chrono::duration<double>(now - lastArrival).count() * clockRate;
        // The unsigned difference read as signed gives the short way round, so a timestamp wrap is
        // a small step forward and a reordered packet a small step back.
        double sendDelta = static_cast<int32_t>(h.timestamp - lastTimestamp);
        double d = std::fabs(arrivalDelta - sendDelta);
        // Moves a sixteenth of the way to the new deviation: from 0, a deviation of 180 ticks
        // gives 11.25, and a second one about 21.8.
        jitter += (d - jitter) / 16.0;
      }
      haveLast = true;
      lastArrival = now;
      lastTimestamp = h.timestamp;
    }
  }

  // Builds the block for this stream and closes its loss interval, so a call changes state: the
  // next fraction counts from here. Needs `started`, since without a packet the expected count
  // would still come out as 1.
  rtcp::ReceptionReport Report(core::SteadyTime now) {
    uint64_t extendedMax = static_cast<uint64_t>(cycles) + maxSeq;
    // With base 65533, one wrap and a maximum of 5 this is 65541 - 65533 + 1 = 9.
    uint64_t expected = extendedMax - baseSeq + 1;
    int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received);
    // The field holds 24 bits in two's complement. Duplicates can push the value below zero, and
    // clamping keeps an extreme value from changing sign when masked.
    lost = std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF);
    uint64_t expectedInterval = expected - expectedPrior;
    // Signed, because late packets and duplicates can make an interval receive more than it
    // expected; the fraction is then 0.
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(received - receivedPrior);
    expectedPrior = expected;
    receivedPrior = received;
    uint8_t fraction = 0;
    if (expectedInterval != 0 && lostInterval > 0) {
      // Loss in 256ths, rounded down: 2 lost of 9 gives 512 / 9 = 56. The cap keeps the value
      // within eight bits.
      fraction = static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / static_cast<int64_t>(expectedInterval)));
    }
    rtcp::ReceptionReport r;
    r.ssrc = ssrc;
    r.fractionLost = fraction;
    r.totalLost = static_cast<uint32_t>(lost) & 0xFFFFFF;
    r.lastSequenceNumber = static_cast<uint32_t>(extendedMax);
    r.jitter = static_cast<uint32_t>(jitter);
    r.lastSenderReport = lastSR;
    // Stays 0 until a sender report has come, the same as lastSR.
    r.delay = lastSRAt ? Units65536(now - *lastSRAt) : 0;
    return r;
  }
};

// Passes reads through and counts each RTP packet in its stream. It shares ownership of the
// stream, so after an unbind it still counts, into a stream that is no longer reported.
class StatsReader : public RTPReader {
 public:
  StatsReader(std::shared_ptr<ReceiverReportInterceptor::State> s, std::shared_ptr<RecvStream> stream,
              std::shared_ptr<RTPReader> next)
      : state_(std::move(s)), stream_(std::move(stream)), next_(std::move(next)) {}
  core::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override;

 private:
  std::shared_ptr<ReceiverReportInterceptor::State> state_;
  std::shared_ptr<RecvStream> stream_;
  std::shared_ptr<RTPReader> next_;
};

// Passes RTCP reads through unchanged and notes the sender reports found in them.
class SenderReportReader : public RTCPReader {
 public:
  SenderReportReader(std::shared_ptr<ReceiverReportInterceptor::State> s, std::shared_ptr<RTCPReader> next)
      : state_(std::move(s)), next_(std::move(next)) {}
  core::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override;

 private:
  std::shared_ptr<ReceiverReportInterceptor::State> state_;
  std::shared_ptr<RTCPReader> next_;
};

}  // namespace

uint64_t ToNtpTime(WallClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + kNtpEpochOffsetSeconds;
  uint64_t rem = static_cast<uint64_t>(ns % 1000000000);
  // Adding half the divisor rounds to nearest: 1 ns gives 4. The shifted remainder stays below
  // 2^62, so nothing overflows.
  uint64_t frac = ((rem << 32) + 500000000) / 1000000000;  // below 2^32 for any rem < 1e9
  return (secs << 32) | frac;
}

// ---- receiver reports ----

struct ReceiverReportInterceptor::State {
  std::function<core::SteadyTime()> now;
  core::Logger log;
  uint32_t senderSSRC = RandomSSRC();
  // Guards everything below, including the counters inside each RecvStream.
  std::mutex mu;
  bool closed = false;
  std::shared_ptr<RTCPWriter> writer;
  std::map<uint32_t, std::shared_ptr<RecvStream>> streams;

  std::shared_ptr<RTCPWriter> Writer() {
    std::lock_guard lock(mu);
    return closed ? nullptr : writer;
  }

  std::vector<rtcp::Packet> MakeReports() {
    // The clock is read before the lock, so waiting for the mutex doesn't shift the report time.
    auto t = now();
    std::vector<rtcp::ReceptionReport> blocks;
    {
      std::lock_guard lock(mu);
      if (closed) return {};
      for (auto& [ssrc, s] : streams) {
        // Streams that have received nothing are left out, and their interval is not touched.
        if (s->started) blocks.push_back(s->Report(t));
      }
    }
    std::vector<rtcp::Packet> out;
    // The RTCP header counts report blocks in five bits, so one packet takes at most 31; 40
    // streams give packets of 31 and 9.
    for (size_t i = 0; i < blocks.size(); i += 31) {
      rtcp::ReceiverReport rr;
      rr.ssrc = senderSSRC;
      rr.reports.assign(blocks.begin() + i, blocks.begin() + std::min(blocks.size(), i + 31));
      out.emplace_back(std::move(rr));
    }
    return out;
  }
};

core::Result<size_t> StatsReader::Read(std::span<uint8_t> buf, Attributes& attributes) {
  // Read before the lock is taken, so a read that waits for data holds up neither reports nor
  // other streams.
  auto n = next_->Read(buf, attributes);
  if (!n) return n;
  auto h = attributes.GetRTPHeader(buf.first(*n));
  if (!h) return n;  // not ours to judge
  // Taken before the lock, otherwise waiting for the mutex would be measured as jitter.
  auto t = state_->now();
  std::lock_guard lock(state_->mu);
  stream_->OnPacket(*h, t);
  return n;
}

core::Result<size_t> SenderReportReader::Read(std::span<uint8_t> buf, Attributes& attributes) {
  auto n = next_->Read(buf, attributes);
  if (!n) return n;
  auto pkts = attributes.GetRTCPPackets(buf.first(*n));
  if (!pkts) return n;
  auto t = state_->now();
  std::lock_guard lock(state_->mu);
  for (const auto& p : *pkts) {
    const auto* sr = std::get_if<rtcp::SenderReport>(&p);
    if (!sr) continue;
    // A report from an SSRC with no bound stream is skipped; no entry is created for it.
    auto it = state_->streams.find(sr->ssrc);
    if (it == state_->streams.end()) continue;
    // Keeps the middle 32 bits: 0x1122334455667788 becomes 0x33445566.
    it->second->lastSR = static_cast<uint32_t>(sr->ntpTime >> 16);
    it->second->lastSRAt = t;
  }
  return n;
}

ReceiverReportInterceptor::ReceiverReportInterceptor(ReceiverReportOptions options)
    : state_(std::make_shared<State>()), interval_(options.Interval) {
  state_->now = options.Now ? std::move(options.Now) : core::SteadyNow;
  state_->log = std::move(options.Log);
}

ReceiverReportInterceptor::~ReceiverReportInterceptor() { Close(); }

uint32_t ReceiverReportInterceptor::SenderSSRC() const { return state_->senderSSRC; }

// The writer is stored before the ticker starts, so the first turn finds it. A second call
// replaces the writer while the running ticker carries on. The caller gets its own writer back,
// with nothing wrapped around it.
std::shared_ptr<RTCPWriter> ReceiverReportInterceptor::BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) {
  {
    std::lock_guard lock(state_->mu);
    state_->writer = writer;
  }
  std::weak_ptr<State> weak = state_;
  reports_.Start(interval_, [weak] { Tick(weak); });
  return writer;
}

std::shared_ptr<RTCPReader> ReceiverReportInterceptor::BindRTCPReader(std::shared_ptr<RTCPReader> reader) {
  return std::make_shared<SenderReportReader>(state_, std::move(reader));
}

std::shared_ptr<RTPReader> ReceiverReportInterceptor::BindRemoteStream(const StreamInfo& info,
                                                                       std::shared_ptr<RTPReader> reader) {
  auto stream = std::make_shared<RecvStream>();
  stream->ssrc = info.SSRC;
  stream->clockRate = info.ClockRate;
  {
    std::lock_guard lock(state_->mu);
    // Binding an SSRC again replaces its entry, and counting starts from nothing.
    state_->streams[info.SSRC] = stream;
  }
  return std::make_shared<StatsReader>(state_, std::move(stream), std::move(reader));
}

void ReceiverReportInterceptor::UnbindRemoteStream(const StreamInfo& info) {
  std::lock_guard lock(state_->mu);
  state_->streams.erase(info.SSRC);
}

std::vector<rtcp::Packet> ReceiverReportInterceptor::Report() { return state_->MakeReports(); }

core::Error ReceiverReportInterceptor::Close() {
  // Must come before the lock: Stop waits for a turn in progress, and that turn needs the mutex to
  // finish. A second Close, as from the destructor, is harmless.
  reports_.Stop();
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->writer.reset();
  return {};
}

// ---- sender reports ----

namespace {

// What a sender report needs of one stream, counted per packet without a lock: a version, odd
// while a writer is in, lets writers on several threads take turns and the reporting task copy
// a set that belongs together (a sequence lock).
class SendStream {
 public:
  struct Counts {
    uint32_t packets = 0;
    uint32_t octets = 0;
    uint32_t lastTimestamp = 0;
    core::SteadyTime lastAt;
  };

  SendStream(uint32_t ssrc, uint32_t clockRate) : ssrc(ssrc), clockRate(clockRate) {}

  // Adds one packet. The writer that moves the version from even to odd owns the fields until it
  // stores the next even value; others yield and retry.
  void Count(uint32_t timestamp, size_t payloadSize, core::SteadyTime at) {
    uint64_t v = version_.load(std::memory_order_relaxed);
    for (;;) {
      if (v & 1) {
        std::this_thread::yield();
        v = version_.load(std::memory_order_relaxed);
      } else if (version_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        break;
      }
    }
    // Orders the odd version before the field stores: a reader that sees any new field also finds
    // the version changed at its second look.
    std::atomic_thread_fence(std::memory_order_release);
    constexpr auto r = std::memory_order_relaxed;
    packets_.store(packets_.load(r) + 1, r);
    // Octets count payload only and wrap at 32 bits.
    octets_.store(octets_.load(r) + static_cast<uint32_t>(payloadSize), r);
    lastTimestamp_.store(timestamp, r);
    lastAt_.store(at.time_since_epoch().count(), r);
    version_.store(v + 2, std::memory_order_release);
  }

  // Nothing until the first packet.
  std::optional<Counts> Read() const {
    constexpr auto r = std::memory_order_relaxed;
    for (;;) {
      uint64_t v = version_.load(std::memory_order_acquire);
      if (v & 1) {
        std::this_thread::yield();
        continue;
      }
      // Each packet adds 2 to the version, so 0 means none was ever counted.
      if (v == 0) return std::nullopt;
      Counts c{packets_.load(r), octets_.load(r), lastTimestamp_.load(r),
               core::SteadyTime(core::SteadyTime::duration(lastAt_.load(r)))};
      // Keeps the field loads ahead of the second version load. If a writer came in between, the
      // versions differ and the copy is thrown away.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (version_.load(r) == v) return c;
    }
  }

  const uint32_t ssrc;
  const uint32_t clockRate;

 private:
  std::atomic<uint64_t> version_{0};
  std::atomic<uint32_t> packets_{0}, octets_{0}, lastTimestamp_{0};
  std::atomic<core::SteadyTime::rep> lastAt_{0};
};

class CountingWriter : public RTPWriter {
 public:
  CountingWriter(std::shared_ptr<SenderReportInterceptor::State> s, std::shared_ptr<SendStream> stream,
                 std::shared_ptr<RTPWriter> next)
      : state_(std::move(s)), stream_(std::move(stream)), next_(std::move(next)) {}
  core::Result<size_t> Write(const rtp::Header& header, std::span<const uint8_t> payload,
                             const Attributes& attributes) override;

 private:
  std::shared_ptr<SenderReportInterceptor::State> state_;
  std::shared_ptr<SendStream> stream_;
  std::shared_ptr<RTPWriter> next_;
};

}  // namespace

// `mu` guards the writer, the closed flag and the map, but not the counts inside a SendStream,
// which have their own version.
struct SenderReportInterceptor::State {
  std::function<core::SteadyTime()> now;
  std::function<WallClock::time_point()> wallNow;
  core::Logger log;
  std::mutex mu;
  bool closed = false;
  std::shared_ptr<RTCPWriter> writer;
  std::map<uint32_t, std::shared_ptr<SendStream>> streams;

  std::shared_ptr<RTCPWriter> Writer() {
    std::lock_guard lock(mu);
    return closed ? nullptr : writer;
  }

  std::vector<rtcp::SenderReport> Reports() {
    // Both clocks are read back to back, so the NTP and RTP times of a report describe the same
    // moment.
    auto t = now();
    uint64_t ntp = ToNtpTime(wallNow());
    std::vector<rtcp::SenderReport> out;
    std::lock_guard lock(mu);
    if (closed) return {};
    for (const auto& [ssrc, s] : streams) {
      auto c = s->Read();
      if (!c) continue;
      rtcp::SenderReport sr;
      sr.ssrc = ssrc;
      sr.ntpTime = ntp;
      // A packet counted after `t` was taken has a later lastAt; Ticks then gives 0 and its
      // timestamp is used as it is. The sum wraps at 32 bits like any RTP timestamp.
      sr.rtpTime = c->lastTimestamp + Ticks(t - c->lastAt, s->clockRate);
      sr.packetCount = c->packets;
      sr.octetCount = c->octets;
      out.push_back(std::move(sr));
    }
    return out;
  }

  std::vector<rtcp::Packet> MakeReports() {
    std::vector<rtcp::Packet> out;
    for (auto& sr : Reports()) out.emplace_back(std::move(sr));
    return out;
  }
};

core::Result<size_t> CountingWriter::Write(const rtp::Header& header, std::span<const uint8_t> payload,
                                           const Attributes& attributes) {
  auto r = next_->Write(header, payload, attributes);
  if (!r) return r;  // never left this host: not counted
  // The time is taken after the write returned, and is the point from which the RTP time is
  // extrapolated.
  stream_->Count(header.timestamp, payload.size(), state_->now());
  return r;
}

SenderReportInterceptor::SenderReportInterceptor(SenderReportOptions options)
    : state_(std::make_shared<State>()), interval_(options.Interval) {
  state_->now = options.Now ? std::move(options.Now) : core::SteadyNow;
  state_->wallNow = options.WallNow ? std::move(options.WallNow) : [] { return WallClock::now(); };
  state_->log = std::move(options.Log);
}

SenderReportInterceptor::~SenderReportInterceptor() { Close(); }

std::shared_ptr<RTCPWriter> SenderReportInterceptor::BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) {
  {
    std::lock_guard lock(state_->mu);
    state_->writer = writer;
  }
  std::weak_ptr<State> weak = state_;
  reports_.Start(interval_, [weak] { Tick(weak); });
  return writer;
}

std::shared_ptr<RTPWriter> SenderReportInterceptor::BindLocalStream(const StreamInfo& info,
                                                                   std::shared_ptr<RTPWriter> writer) {
  auto stream = std::make_shared<SendStream>(info.SSRC, info.ClockRate);
  {
    std::lock_guard lock(state_->mu);
    // Binding an SSRC again puts a fresh stream in the map; an earlier writer goes on counting
    // into its own, which is no longer reported.
    state_->streams[info.SSRC] = stream;
  }
  return std::make_shared<CountingWriter>(state_, std::move(stream), std::move(writer));
}

void SenderReportInterceptor::UnbindLocalStream(const StreamInfo& info) {
  std::lock_guard lock(state_->mu);
  state_->streams.erase(info.SSRC);
}

std::vector<rtcp::SenderReport> SenderReportInterceptor::Report() { return state_->Reports(); }

core::Error SenderReportInterceptor::Close() {
  // Stopped before locking, as in the receiver's Close, because a turn in progress takes the same
  // mutex.
  reports_.Stop();
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->writer.reset();
  return {};
}

std::shared_ptr<Factory> NewReceiverReportFactory(ReceiverReportOptions options) {
  // The options are captured by copy and copied again for each interceptor, so one factory can
  // make many; the string argument is ignored.
  return FactoryFunc([options](const std::string&) -> core::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<ReceiverReportInterceptor>(options);
  });
}

std::shared_ptr<Factory> NewSenderReportFactory(SenderReportOptions options) {
  return FactoryFunc([options](const std::string&) -> core::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<SenderReportInterceptor>(options);
  });
}

}  // namespace webrtc::interceptor
