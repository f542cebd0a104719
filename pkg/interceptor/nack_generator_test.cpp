/*
 * Feeds RTP packets through the NACK generator and checks what is queued and which requests reach
 * a recording RTCP sink. All but the concurrency test run the queues on a fake clock, so retry
 * times are exact milliseconds. Stream binds one stream and pushes each packet into its source
 * just before reading it back, while the fixture supplies a factory, an interceptor with its
 * writer bound, and the sink. Requests are evaluated on reads, so a test must feed a packet after
 * moving the clock to see one.
 */
#include "pkg/interceptor/nack_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace ruzodoz::interceptor {
namespace {

namespace rtcp = webrtc::rtcp;
using std::chrono::milliseconds;
using wi::testing::FakeClock;
using wi::testing::RTCPSink;
using wi::testing::RTPBytes;
using wi::testing::Source;

constexpr uint32_t kSSRC = 0xC0FFEE;

wi::StreamInfo NackStream(uint32_t ssrc, std::vector<wi::RTCPFeedback> fb = {{"nack", ""}}) {
  wi::StreamInfo info;
  info.SSRC = ssrc;
  info.RTCPFeedback = std::move(fb);
  return info;
}

// One bound stream of one generator interceptor, with a clock the test moves.
class Stream {
 public:
  Stream(NackGeneratorInterceptor& ic, FakeClock& clock, RTCPSink& sink, uint32_t ssrc = kSSRC)
      : clock_(clock), sink_(sink), ssrc_(ssrc) {
    // Assigned in the body because source_ is declared after reader_ and does not exist yet when
    // reader_ is initialised.
    reader_ = ic.BindRemoteStream(NackStream(ssrc), source_.RTP());
  }
  core::Result<size_t> Feed(uint16_t seq) {
    webrtc::rtp::Header h;
    h.ssrc = ssrc_;
    h.sequenceNumber = seq;
    h.payloadType = 96;
    source_.Push(RTPBytes(h, {1, 2, 3}));
    std::vector<uint8_t> buf(1500);
    wi::Attributes a;
    return reader_->Read(buf, a);
  }
  // Feeds consecutive numbers from `next`, one per millisecond, and returns the time (ms from
  // the start) of every NACK that asked for `lost`.
  std::vector<int> Run(uint16_t next, int ms, uint16_t lost) {
    std::vector<int> at;
    for (int t = 1; t <= ms; ++t) {
      // The clock moves before the packet is read, so a request due 20 ms after the start is seen
      // at t = 20.
      clock_.Advance(milliseconds(1));
      // The sink keeps earlier writes, so only those added by this Feed are scanned.
      size_t before = sink_.Count();
      EXPECT_TRUE(Feed(next++).has_value());
      auto writes = sink_.Writes();
      for (size_t i = before; i < writes.size(); ++i) {
        for (const auto& p : writes[i]) {
          const auto* n = std::get_if<rtcp::TransportLayerNack>(&p);
          // Streams in one test may share the sink, so NACKs for other SSRCs are passed over.
          if (!n || n->mediaSSRC != ssrc_) continue;
          for (const auto& pair : n->nacks) {
            // Expands the base number and its bitmask, so that a loss carried only in the mask is
            // found too.
            for (uint16_t s : pair.PacketList()) {
              if (s == lost) at.push_back(t);
            }
          }
        }
      }
    }
    return at;
  }
  std::shared_ptr<wi::RTPReader> reader_;

 private:
  FakeClock& clock_;
  RTCPSink& sink_;
  uint32_t ssrc_;
  Source source_;
};

class NackGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = NewNackGeneratorInterceptorFactory(clock_.Fn());
    auto i = factory_->NewInterceptor("pc");
    ASSERT_TRUE(i.has_value());
    // The factory returns the base type, and Queue exists only on the concrete class.
    ic_ = std::dynamic_pointer_cast<NackGeneratorInterceptor>(*i);
    ASSERT_TRUE(ic_);
    ic_->BindRTCPWriter(sink_.Writer());
  }
  std::vector<uint16_t> Queued(uint32_t ssrc = kSSRC) {
    std::vector<uint16_t> v;
    auto q = ic_->Queue(ssrc);
    if (!q) return v;
    for (const auto& n : q->Nacks()) v.push_back(n.seqNum);
    return v;
  }

  FakeClock clock_;
  RTCPSink sink_;
  std::shared_ptr<NackGeneratorInterceptorFactory> factory_;
  std::shared_ptr<NackGeneratorInterceptor> ic_;
};

TEST_F(NackGeneratorTest, GapIsAskedForAndLateArrivalForgotten) {
  Stream s(*ic_, clock_, sink_);
  // Going from 11 to 14 leaves 12 and 13 missing.
  for (uint16_t sn : {10, 11, 14}) ASSERT_TRUE(s.Feed(sn).has_value());
  EXPECT_EQ(Queued(), (std::vector<uint16_t>{12, 13}));
  EXPECT_EQ(sink_.Count(), 0u) << "not due before 20 ms";

  clock_.Advance(milliseconds(20));
  ASSERT_TRUE(s.Feed(15).has_value());
  ASSERT_EQ(sink_.Count(), 1u);
  auto first = sink_.Writes()[0];
  ASSERT_EQ(first.size(), 1u);
  const auto& nack = std::get<rtcp::TransportLayerNack>(first[0]);
  EXPECT_EQ(nack.senderSSRC, kSSRC);
  EXPECT_EQ(nack.mediaSSRC, kSSRC);
  // 12 is the base number and bit 0 of the mask stands for 13, so one pair asks for both.
  EXPECT_EQ(nack.nacks, (std::vector<rtcp::NackPair>{{12, 0x0001}}));

  ASSERT_TRUE(s.Feed(12).has_value());  // late
  EXPECT_EQ(Queued(), (std::vector<uint16_t>{13}));
  // 13 was asked for at 20 ms and is due again 70 ms later, now as a base number with an empty
  // mask because 12 has arrived.
  clock_.Advance(milliseconds(70));
  ASSERT_TRUE(s.Feed(16).has_value());
  auto last = sink_.Writes().back();
  EXPECT_EQ(std::get<rtcp::TransportLayerNack>(last[0]).nacks, (std::vector<rtcp::NackPair>{{13, 0}}));
}

TEST_F(NackGeneratorTest, SequenceTracking) {
  struct Case {
    const char* name;
    std::vector<uint16_t> fed;
    std::vector<uint16_t> queued;
  };
  std::vector<uint16_t> last100;
  // From 5 to 300 the numbers 6 to 299 are missing. The highest 100 are 200 to 299, and they also
  // displace 1 to 4, queued by the earlier jump from 0 to 5.
  for (uint16_t sn = 200; sn < 300; ++sn) last100.push_back(sn);
  std::vector<uint16_t> windowTail;
  // 0x7FFE is 32766, so this lists 32667 to 32766, the last 100 numbers before 0x7FFF.
  for (uint32_t sn = 0x7FFE - 99; sn <= 0x7FFE; ++sn) windowTail.push_back(static_cast<uint16_t>(sn));
  // In the 0x8000 case the highest number stays 10, so the 11 that follows leaves no gap. Had the
  // jump been accepted, thousands of numbers would have counted as missing.
  const Case cases[] = {
      {"first packet only sets the highest", {100}, {}},
      {"across the wrap", {65534, 2}, {65535, 0, 1}},
      {"0x8000 ahead counts as older", {10, 10 + 0x8000, 11}, {}},
      {"older and repeated change nothing", {50, 52, 40, 52}, {51}},
      {"a big jump keeps the 100 highest", {0, 5, 300}, last100},
      {"the widest jump", {0, 0x7FFF}, windowTail},
  };
  // A new SSRC for each case gives it an empty queue and a reader that has seen no packet, so
  // cases cannot affect each other.
  uint32_t ssrc = 1;
  for (const auto& c : cases) {
    Stream s(*ic_, clock_, sink_, ssrc);
    for (uint16_t sn : c.fed) ASSERT_TRUE(s.Feed(sn).has_value()) << c.name;
    EXPECT_EQ(Queued(ssrc), c.queued) << c.name;
    ++ssrc;
  }
}

TEST_F(NackGeneratorTest, PermanentLossAskedFiveTimes) {
  Stream s(*ic_, clock_, sink_);
  ASSERT_TRUE(s.Feed(1).has_value());
  ASSERT_TRUE(s.Feed(3).has_value());
  // The waits between requests are 70, 87, 109 and 136 ms, each about a quarter longer than the
  // one before. Run starts at 4, so 2 stays the only number missing.
  EXPECT_EQ(s.Run(4, 1500, 2), (std::vector<int>{20, 90, 177, 286, 422}));
  // Once its tries are used up the number leaves the queue, although the packet never came.
  EXPECT_TRUE(Queued().empty());
  size_t before = sink_.Count();
  clock_.Advance(std::chrono::seconds(10));  // no packets arriving: nothing is evaluated
  EXPECT_EQ(sink_.Count(), before);
}

TEST_F(NackGeneratorTest, OnlyPlainNackFeedbackGetsAQueue) {
  struct Case {
    const char* name;
    std::vector<wi::RTCPFeedback> fb;
    bool wrapped;
  };
  const Case cases[] = {
      {"nack", {{"nack", ""}}, true},
      {"nack among others", {{"goog-remb", ""}, {"nack", "pli"}, {"nack", ""}}, true},
      {"only nack pli", {{"nack", "pli"}}, false},
      {"none", {}, false},
  };
  uint32_t ssrc = 100;
  for (const auto& c : cases) {
    Source src;
    auto inner = src.RTP();
    auto r = ic_->BindRemoteStream(NackStream(ssrc, c.fb), inner);
    // A stream that does not qualify gets the very same reader back, so comparing pointers tells
    // whether it was wrapped.
    EXPECT_EQ(r != inner, c.wrapped) << c.name;
    EXPECT_EQ(ic_->Queue(ssrc) != nullptr, c.wrapped) << c.name;
    ++ssrc;
  }
  // 100 was the SSRC of the first case, which did get a queue, so there is something to remove.
  ic_->UnbindRemoteStream(NackStream(100));
  EXPECT_EQ(ic_->Queue(100), nullptr);
}

TEST_F(NackGeneratorTest, RttReachesEveryQueueOfEveryInterceptor) {
  auto other = std::dynamic_pointer_cast<NackGeneratorInterceptor>(*factory_->NewInterceptor("pc2"));
  other->BindRTCPWriter(sink_.Writer());
  Stream a(*ic_, clock_, sink_, 1);
  Stream b(*other, clock_, sink_, 2);
  factory_->SetRTT(400);  // smoothed from 70: 317
  Stream c(*ic_, clock_, sink_, 3);  // bound afterwards: starts at 70
  // All three streams lose number 2 at the same clock reading; moving the clock back 400 ms
  // between runs returns to that moment.
  for (Stream* s : {&a, &b, &c}) {
    ASSERT_TRUE(s->Feed(1).has_value());
    ASSERT_TRUE(s->Feed(3).has_value());
  }
  // Streams are fed in turn, so each Run sees the same clock offsets.
  auto runA = a.Run(4, 400, 2);
  clock_.Advance(-milliseconds(400));
  auto runB = b.Run(4, 400, 2);
  clock_.Advance(-milliseconds(400));
  auto runC = c.Run(4, 400, 2);
  // The first request comes at 20 ms whatever the RTT, and the second 317 ms later at 337. A third
  // would fall after the 400 ms watched.
  EXPECT_EQ(runA, (std::vector<int>{20, 337}));
  EXPECT_EQ(runB, (std::vector<int>{20, 337}));
  EXPECT_EQ(runC, (std::vector<int>{20, 90, 177, 286}));
}

TEST_F(NackGeneratorTest, ResetToDefaultRtt) {
  Stream s(*ic_, clock_, sink_);
  factory_->SetRTT(400);
  // Zero restores the default instead of being smoothed in, so the second request comes at 20 + 70
  // = 90 ms.
  factory_->SetRTT(0);
  ASSERT_TRUE(s.Feed(1).has_value());
  ASSERT_TRUE(s.Feed(3).has_value());
  EXPECT_EQ(s.Run(4, 100, 2), (std::vector<int>{20, 90}));
}

TEST_F(NackGeneratorTest, MalformedPacketPassedOnUntouched) {
  Stream s(*ic_, clock_, sink_);
  ASSERT_TRUE(s.Feed(10).has_value());
  // Needs a source of its own, because Stream::Feed only builds well-formed packets.
  Source raw;
  auto r = ic_->BindRemoteStream(NackStream(77), raw.RTP());
  raw.Push({0x00, 0x01, 0x02});  // version 0, too short
  std::vector<uint8_t> buf(100);
  wi::Attributes a;
  auto n = r->Read(buf, a);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  // A read error still comes through as it is.
  auto e = r->Read(buf, a);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "empty");
}

TEST(NackGenerator, CountsTriesWithoutWriterAndSendsOnceBound) {
  FakeClock clock;
  auto f = NewNackGeneratorInterceptorFactory(clock.Fn());
  auto ic = std::dynamic_pointer_cast<NackGeneratorInterceptor>(*f->NewInterceptor("pc"));
  RTCPSink sink;
  Stream s(*ic, clock, sink);
  ASSERT_TRUE(s.Feed(1).has_value());
  ASSERT_TRUE(s.Feed(3).has_value());
  clock.Advance(milliseconds(20));
  ASSERT_TRUE(s.Feed(4).has_value());  // first try used, nothing to write to
  EXPECT_EQ(ic->Queue(kSSRC)->Nacks().at(0).tries, 1);
  ic->BindRTCPWriter(sink.Writer());
  // Run starts counting 20 ms after the loss, so 70 here means 90 ms: the second try comes at its
  // usual time, and the first is not made up for.
  EXPECT_EQ(s.Run(5, 100, 2), (std::vector<int>{70}));
}

TEST(NackGenerator, ConcurrentRttUpdatesAndReads) {
  auto f = NewNackGeneratorInterceptorFactory();
  auto ic = std::dynamic_pointer_cast<NackGeneratorInterceptor>(*f->NewInterceptor("pc"));
  RTCPSink sink;
  // Stream wants a clock, but only Run moves it; the queues here use the factory's default steady
  // clock.
  FakeClock unused;
  Stream s(*ic, unused, sink);
  std::atomic<bool> stop{false};
  std::thread rtt([&] {
    uint32_t r = 0;
    while (!stop) {
      f->SetRTT(r++ % 300);
      (void)f->NewInterceptor("more");
    }
  });
  std::thread binder([&] {
    RTCPSink other;
    while (!stop) ic->BindRTCPWriter(other.Writer());
  });
  // Two numbers are skipped after each multiple of 7, as in 7 to 10, so the queue keeps changing
  // while the other threads swap RTTs and writers. Ending at 20000 keeps sn clear of the 16-bit
  // wrap.
  for (uint16_t sn = 0; sn < 20000; sn += (sn % 7 == 0) ? 3 : 1) ASSERT_TRUE(s.Feed(sn).has_value());
  stop = true;
  rtt.join();
  binder.join();
  // Some 5700 numbers go missing along the way, far more than the queue may hold.
  EXPECT_LE(ic->Queue(kSSRC)->Nacks().size(), 100u);
}

}  // namespace
}  // namespace ruzodoz::interceptor
