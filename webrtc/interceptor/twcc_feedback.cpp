/*
 * Turns received packets that carry a transport-wide sequence number into RTCP feedback on which
 * numbers came and when. ArrivalReader wraps a stream's reader, takes the number from the header
 * extension and passes it to State::Note, which unwraps it to 64 bits and queues it. MakeReports
 * drains that queue, sorts it and builds the packets, either for the periodic task begun by
 * BindRTCPWriter or for a caller of Report; what one takes, the other no longer sees. Readers
 * share ownership of State with the interceptor, so they may outlive it and then merely pass
 * packets through.
 */
#include "webrtc/interceptor/twcc_feedback.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <set>

namespace webrtc::interceptor {

namespace {

// The generator is shared by all interceptors and mt19937 is not thread-safe, hence the lock.
uint32_t RandomNonZero() {
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  uint32_t v = 0;
  while (v == 0) v = rng();
  return v;
}

// Longer runs of missing numbers are a restart or a long outage, not worth a feedback of losses.
constexpr int64_t kMaxBridgedGap = 1000;

struct Arrival {
  // May leave the 16-bit range on either side: if the first number is 2 and 65535 follows, the
  // latter becomes -1, which casts back to 65535.
  int64_t extendedSeq;
  int64_t arrivalUs;
  uint32_t mediaSSRC;
};

}  // namespace

struct TWCCFeedbackInterceptor::State {
  std::function<core::SteadyTime()> now;
  size_t maxPending = 8192;
  core::Logger log;
  uint32_t senderSSRC = RandomNonZero();
  // Guards the fields below it. Those above are set during construction and only read afterwards.
  std::mutex mu;
  bool closed = false;
  std::shared_ptr<RTCPWriter> writer;
  // Note checks this set on each packet, so unbinding takes effect even while the stream's reader
  // is still in use.
  std::set<uint32_t> streams;
  std::deque<Arrival> pending;
  // Sequence unwrapping across the whole transport.
  bool haveSeq = false;
  int64_t lastExtended = 0;
  uint8_t fbPktCount = 0;
  // Newest packet of the last feedback: repeated at the head of the next one when numbers are
  // missing in between, so losses across a feedback boundary are reported too.
  std::optional<Arrival> lastReported;

  // Hands out a copy of the pointer so that the caller can write without holding the lock.
  std::shared_ptr<RTCPWriter> Writer() {
    std::lock_guard lock(mu);
    return closed ? nullptr : writer;
  }

  void Note(uint32_t ssrc, uint16_t seq, core::SteadyTime at) {
    int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    std::lock_guard lock(mu);
    if (closed || !streams.contains(ssrc)) return;
    int64_t ext = seq;
    if (haveSeq) {
      // The signed 16-bit difference is the shortest way round the wrap. After 65535, number 1
      // gives +2 and becomes 65537; after 65536, a late 65535 gives -1 and becomes 65535 without
      // moving lastExtended back.
      int16_t delta = static_cast<int16_t>(seq - static_cast<uint16_t>(lastExtended));
      ext = lastExtended + delta;
      if (ext > lastExtended) lastExtended = ext;
    } else {
      haveSeq = true;
      lastExtended = ext;
    }
    // Queued in arrival order, so the bound below drops the earliest arrival, not the lowest
    // number.
    pending.push_back(Arrival{ext, us, ssrc});
    while (pending.size() > maxPending) pending.pop_front();
  }

  // The lock is held only to take the batch and later to record the result; sorting and building
  // run without it, so readers in Note are not held up.
  std::vector<rtcp::Packet> MakeReports() {
    std::vector<Arrival> batch;
    uint8_t count;
    std::optional<Arrival> previous;
    {
      std::lock_guard lock(mu);
      if (closed || pending.empty()) return {};
      batch.assign(pending.begin(), pending.end());
      pending.clear();
      count = fbPktCount;
      previous = lastReported;
    }
    // Stable, so copies of one number stay in arrival order and the loop below keeps the first.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const Arrival& a, const Arrival& b) { return a.extendedSeq < b.extendedSeq; });
    Arrival newest = batch.back();
    // Last reported 11 and first new 14 give a gap of 3, so 11 is put in front and 12 and 13 show
    // as lost. A gap of 1 has nothing missing, and one of 0 or less means late packets.
    int64_t gap = previous ? batch.front().extendedSeq - previous->extendedSeq : 0;
    if (previous && gap > 1 && gap <= kMaxBridgedGap) batch.insert(batch.begin(), *previous);
    std::vector<rtcp::PacketArrival> arrivals;
    arrivals.reserve(batch.size());
    for (const auto& a : batch) {
      if (!arrivals.empty() && static_cast<uint16_t>(a.extendedSeq) == arrivals.back().sequenceNumber) continue;
      arrivals.push_back(rtcp::PacketArrival{static_cast<uint16_t>(a.extendedSeq), a.arrivalUs});
    }
    auto fbs = rtcp::BuildTransportLayerCC(senderSSRC, batch.back().mediaSSRC, count, arrivals);
    {
      std::lock_guard lock(mu);
      // One batch may need several packets, each with its own count, so the counter moves by their
      // number and wraps after 255.
      fbPktCount = static_cast<uint8_t>(fbPktCount + fbs.size());
      // Only moves forward: a batch of nothing but late packets must not pull the boundary back.
      if (!lastReported || newest.extendedSeq > lastReported->extendedSeq) lastReported = newest;
    }
    std::vector<rtcp::Packet> out;
    for (auto& f : fbs) out.emplace_back(std::move(f));
    return out;
  }
};

namespace {

class ArrivalReader : public RTPReader {
 public:
  ArrivalReader(std::shared_ptr<TWCCFeedbackInterceptor::State> s, uint32_t ssrc, uint8_t extID,
                std::shared_ptr<RTPReader> next)
      : state_(std::move(s)), ssrc_(ssrc), extID_(extID), next_(std::move(next)) {}

  core::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
    auto n = next_->Read(buf, attributes);
    if (!n) return n;
    // Taken before the header is parsed, so that parsing does not count as network delay.
    auto at = state_->now();
    auto h = attributes.GetRTPHeader(buf.first(*n));
    // From here on a packet that cannot be noted is still delivered to the caller.
    if (!h) return n;
    auto ext = h->GetExtension(extID_);
    if (!ext || ext->size() < 2) return n;
    uint16_t seq = static_cast<uint16_t>(((*ext)[0] << 8) | (*ext)[1]);
    state_->Note(ssrc_, seq, at);
    return n;
  }

 private:
  std::shared_ptr<TWCCFeedbackInterceptor::State> state_;
  uint32_t ssrc_;
  uint8_t extID_;
  std::shared_ptr<RTPReader> next_;
};

}  // namespace

TWCCFeedbackInterceptor::TWCCFeedbackInterceptor(TWCCFeedbackOptions options)
    : state_(std::make_shared<State>()), interval_(options.Interval) {
  state_->now = options.Now ? std::move(options.Now) : core::SteadyNow;
  // At least 1, since with 0 Note would drop each arrival as soon as it was queued.
  state_->maxPending = std::max<size_t>(1, options.MaxPending);
  state_->log = std::move(options.Log);
}

TWCCFeedbackInterceptor::~TWCCFeedbackInterceptor() { Close(); }

uint32_t TWCCFeedbackInterceptor::SenderSSRC() const { return state_->senderSSRC; }

std::shared_ptr<RTCPWriter> TWCCFeedbackInterceptor::BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) {
  {
    std::lock_guard lock(state_->mu);
    state_->writer = writer;
  }
  // A weak pointer keeps the task from holding State alive.
  std::weak_ptr<State> weak = state_;
  reports_.Start(interval_, [weak] {
    auto s = weak.lock();
    if (!s) return;
    auto pkts = s->MakeReports();
    auto w = s->Writer();
    if (!w || pkts.empty()) return;
    // The arrivals have already left the queue, so a failed write loses this feedback; it is not
    // retried.
    if (auto r = w->Write(pkts, Attributes{}); !r) s->log.Debugw("could not write TWCC feedback", "error", r.error());
  });
  return writer;
}

std::shared_ptr<RTPReader> TWCCFeedbackInterceptor::BindRemoteStream(const StreamInfo& info,
                                                                     std::shared_ptr<RTPReader> reader) {
  int id = info.HeaderExtensionID(kTransportCCURI);
  if (id <= 0 || id > 255) return reader;
  {
    std::lock_guard lock(state_->mu);
    state_->streams.insert(info.SSRC);
  }
  return std::make_shared<ArrivalReader>(state_, info.SSRC, static_cast<uint8_t>(id), std::move(reader));
}

// Arrivals already queued for the stream stay and go into the next feedback.
void TWCCFeedbackInterceptor::UnbindRemoteStream(const StreamInfo& info) {
  std::lock_guard lock(state_->mu);
  state_->streams.erase(info.SSRC);
}

std::vector<rtcp::Packet> TWCCFeedbackInterceptor::Report() { return state_->MakeReports(); }

core::Error TWCCFeedbackInterceptor::Close() {
  // Stopped before the lock is taken, because the task locks the same mutex and would deadlock
  // with a Stop that waits for it.
  reports_.Stop();
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->writer.reset();
  state_->pending.clear();
  return {};
}

std::shared_ptr<Factory> NewTWCCFeedbackFactory(TWCCFeedbackOptions options) {
  return FactoryFunc([options](const std::string&) -> core::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<TWCCFeedbackInterceptor>(options);
  });
}

}  // namespace webrtc::interceptor
