/*
 * Drives one interceptor with a settable wall clock, a sink that collects the RTCP it writes and a
 * source whose packets it reads. Feed pushes a packet and reads it back through the bound reader;
 * the tests then look at the round-trip times or replies without waiting, so these must be
 * produced within Read itself. The periodic reference reports go out in the background every 10
 * ms, so the tests wait for them on the sink. The clock and the result list are reached from the
 * interceptor's callbacks too, hence the atomic and the mutex.
 */
#include "rtpfeedback/rtt_from_xr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace ruzodoz::rtpfeedback {
namespace {

namespace rtcp = webrtc::rtcp;
using std::chrono::milliseconds;
using wi::testing::RTCPBytes;
using wi::testing::RTCPSink;
using wi::testing::Source;

// A wall clock the test sets; starts on a whole NTP second so compact values are exact.
class WallClockFake {
 public:
  WallClockFake() : ns_((kNtpEpoch + std::chrono::seconds(3'900'000'000LL)).time_since_epoch().count()) {}
  WallTime Now() const { return WallTime(WallTime::duration(ns_.load())); }
  void Set(WallTime t) { ns_ = t.time_since_epoch().count(); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  std::function<WallTime()> Fn() const {
    // The function keeps a pointer to this clock, so the clock must outlive the interceptor that
    // calls it.
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_;
};

wi::StreamInfo Stream(uint32_t ssrc) {
  wi::StreamInfo info;
  info.SSRC = ssrc;
  return info;
}

rtcp::ExtendedReport DLRR(std::vector<rtcp::DLRRReport> subs, uint32_t sender = 0x5E5E) {
  return rtcp::ExtendedReport{.senderSSRC = sender, .reports = {rtcp::DLRRReportBlock{.reports = std::move(subs)}}};
}

class RTTFromXRTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xr_ = std::make_shared<RTTFromXR>(
        [this](uint32_t rtt) {
          std::lock_guard l(mu_);
          rtts_.push_back(rtt);
        },
        RTTFromXROptions{.Interval = milliseconds(10), .WallNow = wall_.Fn()});
    // The writer must be bound for reports and replies to reach sink_; the wrapped writer that
    // comes back is not needed, as the tests send no RTCP of their own.
    xr_->BindRTCPWriter(sink_.Writer());
    reader_ = xr_->BindRTCPReader(source_.RTCP());
  }
  // Closing comes before the members are destroyed, because the interceptor's callbacks refer to
  // this fixture and to wall_. One test has already closed by then, so a second Close has to be
  // harmless.
  void TearDown() override { xr_->Close(); }

  core::Result<size_t> Feed(const std::vector<rtcp::Packet>& pkts) { return FeedBytes(RTCPBytes(pkts)); }
  core::Result<size_t> FeedBytes(std::vector<uint8_t> bytes) {
    source_.Push(std::move(bytes));
    std::vector<uint8_t> buf(1500);
    wi::Attributes attrs;
    return reader_->Read(buf, attrs);
  }
  std::vector<uint32_t> RTTs() {
    std::lock_guard l(mu_);
    return rtts_;
  }

  WallClockFake wall_;
  RTCPSink sink_;
  Source source_;
  std::shared_ptr<RTTFromXR> xr_;
  std::shared_ptr<wi::RTCPReader> reader_;
  std::mutex mu_;
  std::vector<uint32_t> rtts_;
};

TEST_F(RTTFromXRTest, RoundTripFromOwnReferenceReport) {
  // A null reader will do: the tests need the stream's SSRC, not its media.
  xr_->BindRemoteStream(Stream(0xAAAA), nullptr);
  ASSERT_TRUE(sink_.WaitFor(1));
  auto first = sink_.Writes()[0];
  ASSERT_EQ(first.size(), 1u);
  const auto& rrtrXR = std::get<rtcp::ExtendedReport>(first[0]);
  EXPECT_EQ(rrtrXR.senderSSRC, 0xAAAAu);
  ASSERT_EQ(rrtrXR.reports.size(), 1u);
  uint64_t sentNtp = std::get<rtcp::ReceiverReferenceTimeReportBlock>(rrtrXR.reports[0]).ntpTimestamp;
  EXPECT_EQ(sentNtp, ToNtpTime(wall_.Now()).Value());

  // The peer held it 0.5 s; it comes back 0.75 s after it left: 250 ms on the wire.
  wall_.Advance(milliseconds(750));
  // The peer echoes the compact form, the middle 32 bits of the NTP time, in units of 1/65536 s.
  // On arrival the clock is 0xC000 units (0.75 s) past lastRR; less the hold time 0x8000 (0.5 s)
  // that leaves 0x4000, which is 250 ms.
  uint32_t lastRR = NtpTime(sentNtp).Compact();
  auto n = Feed({DLRR({{.ssrc = 0xAAAA, .lastRR = lastRR, .dlrr = 0x8000}})});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(RTTs(), (std::vector<uint32_t>{250}));
}

TEST_F(RTTFromXRTest, DLRRChecks) {
  xr_->BindRemoteStream(Stream(0xAAAA), nullptr);
  // The clock stands still in this test, so one compact value serves as the arrival time of all
  // the cases.
  uint32_t now = ToNtpTime(wall_.Now()).Compact();
  struct Case {
    const char* name;
    std::vector<rtcp::DLRRReport> subs;
    std::vector<uint32_t> expect;
  };
  // Each sub-block is SSRC, lastRR, hold time. The result is now - lastRR - hold in 1/65536 s,
  // rounded up to milliseconds: 65536 units give 1000, 1 unit (about 0.015 ms) gives 1, and 13107
  // units (199.998 ms) give 200. With 100 units elapsed and 200 held the difference would be
  // negative, so nothing is reported.
  const Case cases[] = {
      {"exact 1 s", {{0xAAAA, now - 65536, 0}}, {1000}},
      {"one unit rounds up to 1 ms", {{0xAAAA, now - 1, 0}}, {1}},
      {"zero is passed on", {{0xAAAA, now - 100, 100}}, {0}},
      {"no report to answer (LastRR 0)", {{0xAAAA, 0, 0}}, {}},
      {"meant for another receiver", {{0xBBBB, now - 6554, 0}}, {}},
      {"hold time longer than the round trip", {{0xAAAA, now - 100, 200}}, {}},
      {"first matching sub-block counts", {{0xBBBB, now - 65536, 0}, {0xAAAA, now - 13107, 0}}, {200}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(mu_);
      rtts_.clear();
    }
    ASSERT_TRUE(Feed({DLRR(c.subs)}).has_value()) << c.name;
    EXPECT_EQ(RTTs(), c.expect) << c.name;
  }
}

TEST_F(RTTFromXRTest, AnswersReferenceReportsForEachSentStream) {
  rtcp::ExtendedReport rrtr{.senderSSRC = 0x1234,
                            .reports = {rtcp::ReceiverReferenceTimeReportBlock{.ntpTimestamp = 0x0102030405060708ULL}}};
  ASSERT_TRUE(Feed({rrtr}).has_value());
  EXPECT_EQ(sink_.Count(), 0u) << "no sent stream, no reply";

  xr_->BindLocalStream(Stream(0x11), nullptr);
  xr_->BindLocalStream(Stream(0x22), nullptr);
  // The reference report sits second in a compound packet here, so the search has to go past the
  // receiver report.
  ASSERT_TRUE(Feed({rtcp::ReceiverReport{.ssrc = 9}, rrtr}).has_value());
  // Both replies share one write, with one packet per sent stream in the order of binding.
  ASSERT_EQ(sink_.Count(), 1u);
  auto write = sink_.Writes()[0];
  ASSERT_EQ(write.size(), 2u);
  uint32_t expectSSRC[] = {0x11, 0x22};
  for (size_t i = 0; i < 2; ++i) {
    const auto& reply = std::get<rtcp::ExtendedReport>(write[i]);
    EXPECT_EQ(reply.senderSSRC, expectSSRC[i]);
    ASSERT_EQ(reply.reports.size(), 1u);
    const auto& block = std::get<rtcp::DLRRReportBlock>(reply.reports[0]);
    // The middle 32 bits of 0x0102030405060708 are 0x03040506. The hold time is 0 because the
    // answer goes out during the same Read.
    EXPECT_EQ(block.reports, (std::vector<rtcp::DLRRReport>{{0x1234, 0x03040506, 0}}));
  }

  xr_->UnbindLocalStream(Stream(0x11));
  ASSERT_TRUE(Feed({rrtr}).has_value());
  ASSERT_EQ(sink_.Count(), 2u);
  EXPECT_EQ(sink_.Writes()[1].size(), 1u);
  // No reference report is sent while no stream is received.
  EXPECT_FALSE(sink_.WaitFor(3, milliseconds(60)));
}

TEST_F(RTTFromXRTest, ReportsFollowTheFirstReceivedStream) {
  xr_->BindRemoteStream(Stream(0xA1), nullptr);
  xr_->BindRemoteStream(Stream(0xA2), nullptr);
  ASSERT_TRUE(sink_.WaitFor(1));
  xr_->UnbindRemoteStream(Stream(0xA1));
  // A tick under way during the unbinding may still carry 0xA1, so the test waits for two more
  // writes and judges the last one.
  size_t base = sink_.Count();
  ASSERT_TRUE(sink_.WaitFor(base + 2));
  auto last = sink_.Writes().back();
  EXPECT_EQ(std::get<rtcp::ExtendedReport>(last[0]).senderSSRC, 0xA2u);

  xr_->UnbindRemoteStream(Stream(0xA2));
  std::this_thread::sleep_for(milliseconds(50));  // a tick already under way may still land
  base = sink_.Count();
  EXPECT_FALSE(sink_.WaitFor(base + 1, milliseconds(80))) << "ticks with no received stream send nothing";

  ASSERT_FALSE(xr_->Close());
  base = sink_.Count();
  xr_->BindRemoteStream(Stream(0xA3), nullptr);
  EXPECT_FALSE(sink_.WaitFor(base + 1, milliseconds(50))) << "nothing after Close";
}

TEST_F(RTTFromXRTest, MalformedPacketDoesNotStopProcessing) {
  xr_->BindLocalStream(Stream(0x11), nullptr);
  // The length field 0x0010 counts 32-bit words less one: (16 + 1) * 4 = 68 bytes, while 8 are
  // there. The read still succeeds and hands all 8 bytes to the caller.
  auto bad = FeedBytes({0x80, 0xCF, 0x00, 0x10, 1, 2, 3, 4});  // claims 68 bytes
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, 8u);
  // 1 << 32 has the compact form 0x00010000, which differs from the 0 that stands for no report.
  rtcp::ExtendedReport rrtr{.senderSSRC = 7, .reports = {rtcp::ReceiverReferenceTimeReportBlock{.ntpTimestamp = 1ULL << 32}}};
  ASSERT_TRUE(Feed({rrtr}).has_value());
  EXPECT_EQ(sink_.Count(), 1u);
}

TEST_F(RTTFromXRTest, ReadErrorPassedOn) {
  std::vector<uint8_t> buf(100);
  wi::Attributes attrs;
  auto r = reader_->Read(buf, attrs);  // the source is empty
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "empty");
}

TEST(RTTFromXRFactory, MakesIndependentInterceptors) {
  auto f = NewRTTFromXRFactory([](uint32_t) {});
  auto a = f->NewInterceptor("a");
  auto b = f->NewInterceptor("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_NE(dynamic_cast<RTTFromXR*>(a->get()), nullptr);
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*b)->Close());
}

}  // namespace
}  // namespace ruzodoz::rtpfeedback
