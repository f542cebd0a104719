/*
 * Drives both report interceptors through their wrapped readers and writers and checks the numbers
 * in the reports. The two fixtures use a fake clock and bind no RTCP writer, so no ticker runs and
 * reports come only from direct calls of Report. For receiver reports such a call also ends the
 * loss interval, so the order of calls within a test matters. The last test alone uses the real
 * clock and the ticker.
 */
#include "webrtc/interceptor/reports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace webrtc::interceptor {
namespace {

using namespace std::chrono_literals;
using testing::RTCPBytes;
using testing::RTPBytes;

constexpr uint32_t kRemoteSSRC = 0xCAFE;

// Holds an interceptor with one bound 90000 Hz stream, fed from fake RTP and RTCP sources.
class ReceiverReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rr_ = std::make_shared<ReceiverReportInterceptor>(ReceiverReportOptions{.Interval = 1h, .Now = clock_.Fn()});
    info_.SSRC = kRemoteSSRC;
    info_.ClockRate = 90000;
    reader_ = rr_->BindRemoteStream(info_, rtpIn_.RTP());
    rtcpReader_ = rr_->BindRTCPReader(rtcpIn_.RTCP());
  }

  // Puts one packet through the wrapped reader, arriving at the fake clock's current time. The
  // packet is pushed before the read, which then finds it waiting.
  void Receive(uint16_t seq, uint32_t ts = 0) {
    rtp::Header h;
    h.ssrc = kRemoteSSRC;
    h.sequenceNumber = seq;
    h.timestamp = ts;
    rtpIn_.Push(RTPBytes(h, {0, 1, 2}));
    std::vector<uint8_t> buf(1500);
    Attributes a;
    ASSERT_TRUE(reader_->Read(buf, a));
  }

  // Takes a report that must hold exactly one block. Each call starts a new loss interval, so a
  // fraction checked after it covers only the packets received since the call before.
  rtcp::ReceptionReport OnlyReport() {
    auto pkts = rr_->Report();
    EXPECT_EQ(pkts.size(), 1u);
    if (pkts.empty()) return {};
    const auto& rr = std::get<rtcp::ReceiverReport>(pkts[0]);
    EXPECT_EQ(rr.ssrc, rr_->SenderSSRC());
    EXPECT_EQ(rr.reports.size(), 1u);
    return rr.reports.empty() ? rtcp::ReceptionReport{} : rr.reports[0];
  }

  testing::FakeClock clock_;
  std::shared_ptr<ReceiverReportInterceptor> rr_;
  StreamInfo info_;
  testing::Source rtpIn_, rtcpIn_;
  std::shared_ptr<RTPReader> reader_;
  std::shared_ptr<RTCPReader> rtcpReader_;
};

TEST_F(ReceiverReportTest, NoPacketNoReport) { EXPECT_TRUE(rr_->Report().empty()); }

// One stream carried through five reports, each building on the totals left by the one before.
TEST_F(ReceiverReportTest, LossReorderAndWrap) {
  // 0 and 4 never arrive; 2 comes after 3; the numbers wrap after 65535.
  for (uint16_t s : {65533, 65534, 65535, 1, 3, 2, 5}) Receive(s);
  auto r = OnlyReport();
  EXPECT_EQ(r.ssrc, kRemoteSSRC);
  EXPECT_EQ(r.lastSequenceNumber, 65536u + 5u);  // one cycle
  EXPECT_EQ(r.totalLost, 2u);                    // 9 expected, 7 received
  // 512 / 9 is 56 after integer division.
  EXPECT_EQ(r.fractionLost, (2 << 8) / 9);

  // A clean interval: the fraction drops to 0, the total stays.
  for (uint16_t s : {6, 7, 8}) Receive(s);
  r = OnlyReport();
  EXPECT_EQ(r.fractionLost, 0);
  EXPECT_EQ(r.totalLost, 2u);
  EXPECT_EQ(r.lastSequenceNumber, 65536u + 8u);

  // A late 4 and a duplicate 8 arrive: more received than expected in this interval.
  Receive(4);
  Receive(8);
  // Expected and received both stand at 12. The highest number did not move, so the interval
  // expects 0 packets and the division is skipped.
  r = OnlyReport();
  EXPECT_EQ(r.fractionLost, 0);
  EXPECT_EQ(r.totalLost, 0u);
  // A further duplicate makes the cumulative loss negative: 24-bit two's complement.
  Receive(8);
  // 13 received against 12 expected is -1.
  r = OnlyReport();
  EXPECT_EQ(r.totalLost, 0xFFFFFFu);

  // Half of an interval lost.
  for (uint16_t s : {10, 12, 14, 16}) Receive(s);
  // The highest number goes from 8 to 16 and 4 packets arrive, so 1024 / 8 = 128, one half in
  // 256ths.
  r = OnlyReport();
  EXPECT_EQ(r.fractionLost, (4 << 8) / 8);  // 9, 11, 13, 15 lost of 8 expected
}

TEST_F(ReceiverReportTest, SenderRestartIsFollowedAfterTwoSequentialPackets) {
  for (uint16_t s : {100, 101, 102}) Receive(s);
  // 40000 is 39898 ahead of 102, too far for a gap and too far for a late packet. It is left out
  // of the received count as well, so the loss stays 0.
  Receive(40000);  // a lone jump is ignored
  auto r = OnlyReport();
  EXPECT_EQ(r.lastSequenceNumber, 102u);
  EXPECT_EQ(r.totalLost, 0u);
  Receive(20000);
  // Counting restarts at 20001, not 20000: with 20002 that makes 2 expected and 2 received.
  Receive(20001);  // two in a row: the sender started again
  Receive(20002);
  r = OnlyReport();
  EXPECT_EQ(r.lastSequenceNumber, 20002u);
  EXPECT_EQ(r.totalLost, 0u);
}

TEST_F(ReceiverReportTest, JitterFollowsRfc3550) {
  // 10 ms of media every 10 ms; the fifth packet is 2 ms late.
  for (uint16_t i = 0; i < 6; ++i) {
    // The fifth packet arrives 12 ms after the fourth, 1080 ticks against 900 sent. The sixth
    // comes 8 ms later, 720 against 900, so both deviate by 180.
    if (i == 4) clock_.Advance(2ms);
    if (i == 5) clock_.Advance(8ms);
    Receive(i, 900u * i);
    if (i < 4) clock_.Advance(10ms);
  }
  // |D| is 180 ticks twice: J = 180/16, then J += (180 - J)/16.
  double j = 180.0 / 16;
  j += (180 - j) / 16;
  auto r = OnlyReport();
  // The value is about 21.8 and the report cuts it to whole ticks.
  EXPECT_EQ(r.jitter, static_cast<uint32_t>(j));
  EXPECT_EQ(r.jitter, 21u);
}

TEST_F(ReceiverReportTest, TimestampWrapDoesNotLookLikeJitter) {
  for (uint16_t i = 0; i < 5; ++i) {
    Receive(i, 0xFFFFF000u + 900u * i);
    clock_.Advance(10ms);
  }
  EXPECT_EQ(OnlyReport().jitter, 0u);
}

TEST_F(ReceiverReportTest, LastSenderReportAndDelay) {
  Receive(1);
  // No sender report has been read yet, so the field is 0.
  EXPECT_EQ(OnlyReport().lastSenderReport, 0u);
  rtcp::SenderReport sr;
  sr.ssrc = kRemoteSSRC;
  sr.ntpTime = 0x1122334455667788ULL;
  // No stream is bound for this SSRC, so its report must leave the bound stream's values alone
  // although it comes later in the same packet.
  rtcp::SenderReport other = sr;
  other.ssrc = kRemoteSSRC + 1;
  other.ntpTime = 0x99;
  rtcpIn_.Push(RTCPBytes({sr, other}));
  std::vector<uint8_t> buf(1500);
  Attributes a;
  ASSERT_TRUE(rtcpReader_->Read(buf, a));
  clock_.Advance(1500ms);
  auto r = OnlyReport();
  // The middle 32 bits of the NTP time above.
  EXPECT_EQ(r.lastSenderReport, 0x33445566u);
  EXPECT_EQ(r.delay, 98304u);  // 1.5 s in 1/65536 s
}

TEST_F(ReceiverReportTest, UnboundStreamIsNoLongerReported) {
  Receive(1);
  rr_->UnbindRemoteStream(info_);
  EXPECT_TRUE(rr_->Report().empty());
}

// Each of the 40 streams needs a packet of its own, since a stream that has received nothing gets
// no block.
TEST(ReceiverReportManyTest, MoreThan31StreamsSplitIntoSeveralReports) {
  ReceiverReportInterceptor rr({.Interval = 1h});
  testing::Source src;
  for (uint32_t ssrc = 1; ssrc <= 40; ++ssrc) {
    StreamInfo info;
    info.SSRC = ssrc;
    info.ClockRate = 90000;
    auto reader = rr.BindRemoteStream(info, src.RTP());
    rtp::Header h;
    h.ssrc = ssrc;
    src.Push(RTPBytes(h, {1}));
    std::vector<uint8_t> buf(1500);
    Attributes a;
    ASSERT_TRUE(reader->Read(buf, a));
  }
  auto pkts = rr.Report();
  ASSERT_EQ(pkts.size(), 2u);
  EXPECT_EQ(std::get<rtcp::ReceiverReport>(pkts[0]).reports.size(), 31u);
  EXPECT_EQ(std::get<rtcp::ReceiverReport>(pkts[1]).reports.size(), 9u);
  // The split must also satisfy the RTCP encoder.
  EXPECT_TRUE(rtcp::Marshal(pkts));
}

// The fraction counts in 1/2^32 s, so half a second is 0x80000000 and a quarter is 0x40000000.
TEST(NtpTest, KnownValues) {
  using std::chrono::nanoseconds;
  WallClock::time_point epoch{};
  EXPECT_EQ(ToNtpTime(epoch), 2208988800ULL << 32);
  EXPECT_EQ(ToNtpTime(epoch + 500ms), (2208988800ULL << 32) | 0x80000000ULL);
  EXPECT_EQ(ToNtpTime(epoch + 1s + 250ms), (2208988801ULL << 32) | 0x40000000ULL);
  // 1 ns is 4.29 fraction units: rounded to the nearest.
  EXPECT_EQ(ToNtpTime(epoch + nanoseconds(1)) & 0xFFFFFFFFu, 4u);
  // The largest remainder rounds to a value that still fits 32 bits, so nothing carries into the
  // seconds.
  EXPECT_EQ(ToNtpTime(epoch + nanoseconds(999999999)), (2208988800ULL << 32) | 0xFFFFFFFCu);
}

// Holds one bound local stream above a fake network. The steady clock and the wall clock are
// separate, so a test moves each by hand.
class SenderReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sr_ = std::make_shared<SenderReportInterceptor>(SenderReportOptions{
        .Interval = 1h, .Now = clock_.Fn(), .WallNow = [this] { return wall_; }});
    info_.SSRC = 0xBEEF;
    info_.ClockRate = 90000;
    writer_ = sr_->BindLocalStream(info_, network_.Writer());
  }
  // The result is dropped because one test sends on a network that refuses the packet.
  void Send(uint32_t ts, size_t payloadSize) {
    rtp::Header h;
    h.ssrc = 0xBEEF;
    h.timestamp = ts;
    std::vector<uint8_t> payload(payloadSize, 7);
    (void)writer_->Write(h, payload, Attributes{});
  }

  testing::FakeClock clock_;
  WallClock::time_point wall_ = WallClock::time_point{} + std::chrono::hours(24 * 365 * 50);
  std::shared_ptr<SenderReportInterceptor> sr_;
  StreamInfo info_;
  testing::RTPSink network_;
  std::shared_ptr<RTPWriter> writer_;
};

TEST_F(SenderReportTest, CountsAndExtrapolatedTime) {
  EXPECT_TRUE(sr_->Report().empty()) << "nothing sent yet";
  Send(1000, 100);
  Send(1000, 200);
  clock_.Advance(20ms);
  Send(0xFFFFFF00u, 300);
  network_.SetFail(true);
  // Had this been counted, timestamp 5 would also have become the base of the extrapolated RTP
  // time.
  Send(5, 1000);  // refused below: never left, not counted
  clock_.Advance(500ms);
  wall_ += 520ms;
  auto reports = sr_->Report();
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  EXPECT_EQ(r.ssrc, 0xBEEFu);
  EXPECT_EQ(r.packetCount, 3u);
  EXPECT_EQ(r.octetCount, 600u);
  // The base is the third packet's timestamp, and 500 ms at 90000 Hz are 45000 ticks. The sum
  // wraps to 44744.
  EXPECT_EQ(r.rtpTime, 0xFFFFFF00u + 45000u);  // wraps
  EXPECT_EQ(r.ntpTime, ToNtpTime(wall_));
  sr_->UnbindLocalStream(info_);
  EXPECT_TRUE(sr_->Report().empty());
}

// The fake clock stands still here, so nothing is added to the last timestamp and rtpTime must be
// exactly one that a thread sent.
TEST_F(SenderReportTest, ReportsTakenWhileSeveralThreadsSendAddUp) {
  // Every packet has the same size and each thread its own timestamp, so a report that mixed
  // two packets' counts breaks octets == packets * kSize or shows a timestamp nobody sent, and
  // a count lost between writers shows at the end.
  constexpr size_t kSize = 10;
  constexpr int kThreads = 3;
  constexpr int kPerThread = 2000;
  constexpr uint32_t kTotal = kThreads * kPerThread;
  std::atomic<int> finished{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) Send(uint32_t(1000 * (t + 1)), kSize);
      ++finished;
    });
  }
  // Touched by this thread alone, so it needs no atomic.
  int mixed = 0;
  while (finished.load() < kThreads) {
    // Before the first packet the report list is empty and the loop body is skipped.
    for (const auto& r : sr_->Report()) {
      if (r.octetCount != r.packetCount * kSize) ++mixed;
      if (r.rtpTime != 1000 && r.rtpTime != 2000 && r.rtpTime != 3000) ++mixed;
    }
  }
  // Joined before the final report, so all 6000 packets and 60000 octets must be in it.
  for (auto& t : senders) t.join();
  EXPECT_EQ(mixed, 0);
  auto last = sr_->Report();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].packetCount, kTotal);
  EXPECT_EQ(last[0].octetCount, kTotal * kSize);
}

// Both interceptors write into the same sink at 5 ms, while a second thread keeps packets flowing
// so that reports have something to say.
TEST(ReportTickerTest, PeriodicReportsStopAtClose) {
  testing::RTCPSink out;
  auto rr = std::make_shared<ReceiverReportInterceptor>(ReceiverReportOptions{.Interval = 5ms});
  auto sr = std::make_shared<SenderReportInterceptor>(SenderReportOptions{.Interval = 5ms});
  testing::Source src;
  StreamInfo info;
  info.SSRC = 9;
  info.ClockRate = 48000;
  auto reader = rr->BindRemoteStream(info, src.RTP());
  testing::RTPSink net;
  auto writer = sr->BindLocalStream(info, net.Writer());
  rr->BindRTCPWriter(out.Writer());
  sr->BindRTCPWriter(out.Writer());

  std::atomic<bool> stop{false};
  std::thread media([&] {
    uint16_t seq = 0;
    std::vector<uint8_t> buf(1500);
    while (!stop) {
      rtp::Header h;
      h.ssrc = 9;
      h.sequenceNumber = seq++;
      src.Push(RTPBytes(h, {1, 2}));
      Attributes a;
      (void)reader->Read(buf, a);
      (void)writer->Write(h, std::vector<uint8_t>{1, 2}, Attributes{});
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(out.WaitFor(6));
  // Close returns an error value that tests false on success.
  EXPECT_FALSE(rr->Close());
  EXPECT_FALSE(sr->Close());
  size_t afterClose = out.Count();
  // Six intervals long, with media still flowing, so a ticker left running would show in the
  // count.
  std::this_thread::sleep_for(30ms);
  stop = true;
  media.join();
  EXPECT_EQ(out.Count(), afterClose) << "nothing is written after Close";
  bool sawRR = false, sawSR = false;
  for (const auto& w : out.Writes()) {
    for (const auto& p : w) {
      sawRR |= std::holds_alternative<rtcp::ReceiverReport>(p);
      sawSR |= std::holds_alternative<rtcp::SenderReport>(p);
    }
  }
  EXPECT_TRUE(sawRR);
  EXPECT_TRUE(sawSR);
  // Binding a writer after Close starts nothing.
  rr->BindRTCPWriter(out.Writer());
  // Four intervals. The stopped ticker refuses to start again, and the closed state hands out no
  // writer.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out.Count(), afterClose);
}

}  // namespace
}  // namespace webrtc::interceptor
