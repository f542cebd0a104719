/*
 * Checks the round-trip arithmetic on a fixed clock, then the same measurement through a bound
 * RTCP reader. With the clock held at kNow, a block's report time can be written as an offset from
 * kNowCompact in units of 1/65536 s. The interceptor tests push raw bytes into a source, read them
 * through the reader and compare the values that the callback collected.
 */
#include "pkg/interceptor/rtt.h"

#include <gtest/gtest.h>

#include <mutex>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace ruzodoz::interceptor {
namespace {

namespace rtcp = webrtc::rtcp;
using rtpfeedback::kNtpEpoch;
using rtpfeedback::ToNtpTime;
using std::chrono::milliseconds;
using wi::testing::RTCPBytes;
using wi::testing::Source;

// A whole NTP second, so compact values of offsets from it are exact.
const WallTime kNow = kNtpEpoch + std::chrono::seconds(3'900'000'000LL);
// Has to stay below kNow, since globals in one file are initialised in the order they are written.
const uint32_t kNowCompact = ToNtpTime(kNow).Compact();

rtcp::ReceptionReport Block(uint32_t lsr, uint32_t dlsr) {
  return rtcp::ReceptionReport{.ssrc = 1, .lastSenderReport = lsr, .delay = dlsr};
}

TEST(GetRttMs, FromReceiverReportOnly) {
  struct Case {
    const char* name;
    uint32_t lsr, dlsr;
    std::optional<uint32_t> rtt;  // none: fails
    const core::Error* err;
  };
  // In the first row the report is 70000 units old and was held for 4464, leaving 65536 units, or
  // 1000 ms. The largest accepted difference, 0x80000000 units, is 32768 s. The report from the
  // future comes to 10 - 15 = -5 units and is refused.
  const Case cases[] = {
      {"one second", kNowCompact - 70000, 70000 - 65536, 1000, nullptr},
      {"one unit rounds up", kNowCompact - 1, 0, 1, nullptr},
      {"nothing in between", kNowCompact - 500, 500, 0, nullptr},
      {"diff exactly 0x80000000 accepted", kNowCompact - 0x80000000u, 0, 32768000, nullptr},
      {"no last sender report", 0, 0, std::nullopt, &ErrRttNoLastSenderReport},
      {"report from the future", kNowCompact - 10, 15, std::nullopt, &ErrRttAnachronousSenderReport},
      {"diff 0x80000001", kNowCompact - 0x80000001u, 0, std::nullopt, &ErrRttAnachronousSenderReport},
  };
  for (const auto& c : cases) {
    auto r = getRttMsAt(Block(c.lsr, c.dlsr), NtpTime(0), std::nullopt, true, kNow, core::SteadyNow());
    if (c.rtt) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.rtt) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(core::Is(r.error(), *c.err)) << c.name << ": " << r.error().Text();
      // Details are appended after the constant's text, so the message must still begin with it.
      EXPECT_TRUE(r.error().Text().starts_with(c.err->Text())) << r.error().Text();
    }
  }
  EXPECT_EQ(ErrRttNoLastSenderReport.Text(), "no last sender report");
  EXPECT_EQ(ErrRttNotLastSenderReport.Text(), "not last sender report");
  EXPECT_EQ(ErrRttNoLastSendTime.Text(), "no last sent time");
  EXPECT_EQ(ErrRttAnachronousSenderReport.Text(), "anachronous sender report");
}

TEST(GetRttMs, AgainstOwnLastSenderReport) {
  NtpTime sr = ToNtpTime(kNow);
  auto steady = core::SteadyNow();
  auto sentAt = steady - milliseconds(300);

  // The echoed time is off by a single unit, and that alone must be enough to refuse the block,
  // although a send time is given.
  auto wrong = getRttMsAt(Block(sr.Compact() + 1, 0), sr, sentAt, false, kNow, steady);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(core::Is(wrong.error(), ErrRttNotLastSenderReport));
  char want[96];
  std::snprintf(want, sizeof want, "not last sender report, lastSR: 0x%x, received: 0x%x", sr.Compact(),
                sr.Compact() + 1);
  EXPECT_EQ(wrong.error().Text(), want);

  // Here the echo matches, so the missing send time is what fails.
  auto unsent = getRttMsAt(Block(sr.Compact(), 0), sr, std::nullopt, false, kNow, steady);
  ASSERT_FALSE(unsent.has_value());
  EXPECT_TRUE(core::Is(unsent.error(), ErrRttNoLastSendTime));

  // 300 ms since the report (19660 units) minus a 125 ms hold (8192): 11468 units, 175 ms.
  // The wall clock plays no part.
  auto ok = getRttMsAt(Block(sr.Compact(), 0x2000), sr, sentAt, false, kNow + std::chrono::hours(5), steady);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // 11468 units are 174.99 ms, rounded up to 175. One unit more would be 175.003 ms and read as
  // 176.
  EXPECT_EQ(*ok, 175u);
}

class RTTInterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = NewRTTInterceptorFactory(
        [this](uint32_t rtt) {
          // The same lock is taken in Take, so the list stays consistent whichever thread the
          // callback runs on.
          std::lock_guard l(mu_);
          rtts_.push_back(rtt);
        },
        RTTInterceptorOptions{.WallNow = [] { return kNow; }});
    auto i = f->NewInterceptor("pc");
    ASSERT_TRUE(i.has_value());
    // The factory and the interceptor are locals that go away after this; the reader keeps working
    // because it holds its own callback and clock.
    reader_ = (*i)->BindRTCPReader(source_.RTCP());
  }
  core::Result<size_t> Feed(std::vector<uint8_t> bytes) {
    source_.Push(std::move(bytes));
    std::vector<uint8_t> buf(1500);
    wi::Attributes a;
    return reader_->Read(buf, a);
  }
  std::vector<uint32_t> Take() {
    std::lock_guard l(mu_);
    // Leaves the list empty, so each case sees only its own measurements.
    return std::exchange(rtts_, {});
  }

  Source source_;
  std::shared_ptr<wi::RTCPReader> reader_;
  std::mutex mu_;
  std::vector<uint32_t> rtts_;
};

TEST_F(RTTInterceptorTest, MeasuresFirstBlockOfFirstReportWithBlocks) {
  // One second in compact units, so sec / 4 is 250 ms and sec / 8 is 125 ms.
  const uint32_t sec = 65536;
  struct Case {
    const char* name;
    std::vector<rtcp::Packet> compound;
    std::vector<uint32_t> expect;
  };
  // An empty expectation means the callback must stay silent. The 1000 ms blocks placed after the
  // first one are decoys: a 1000 in the result would show that the search went too far.
  const Case cases[] = {
      {"one block", {rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(kNowCompact - sec / 4, 0)}}}, {250}},
      {"empty report skipped",
       {rtcp::ReceiverReport{.ssrc = 9}, rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(kNowCompact - sec / 2, 0)}}},
       {500}},
      {"later blocks and reports unused",
       {rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(kNowCompact - sec / 8, 0), Block(kNowCompact - sec, 0)}},
        rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(kNowCompact - sec, 0)}}},
       {125}},
      {"rounds to zero: not reported", {rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(kNowCompact - 7, 7)}}}, {}},
      {"no last sender report", {rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(0, 0)}}}, {}},
      {"from the future", {rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(kNowCompact + 100, 0)}}}, {}},
      {"a failing first block ends the search",
       {rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(0, 0)}},
        rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(kNowCompact - sec, 0)}}},
       {}},
      {"sender reports do not count",
       {rtcp::SenderReport{.ssrc = 9, .reports = {Block(kNowCompact - sec, 0)}}},
       {}},
  };
  for (const auto& c : cases) {
    auto bytes = RTCPBytes(c.compound);
    size_t size = bytes.size();
    auto n = Feed(std::move(bytes));
    ASSERT_TRUE(n.has_value()) << c.name;
    // The byte count must come through in full, even when the measurement fails or gives nothing.
    EXPECT_EQ(*n, size) << c.name;
    EXPECT_EQ(Take(), c.expect) << c.name;
  }
}

TEST_F(RTTInterceptorTest, MalformedPacketDoesNotStopMeasuring) {
  // The length field of 7 promises (7 + 1) * 4 = 32 bytes, but only 8 are there.
  auto bad = Feed({0x81, 0xC9, 0x00, 0x07, 0, 0, 0, 9});  // a receiver report cut short
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, 8u);
  EXPECT_TRUE(Take().empty());
  // The same reader must still measure after the bad packet: 65536 units back is 1000 ms.
  ASSERT_TRUE(Feed(RTCPBytes({rtcp::ReceiverReport{.ssrc = 9, .reports = {Block(kNowCompact - 65536, 0)}}})).has_value());
  EXPECT_EQ(Take(), (std::vector<uint32_t>{1000}));

  std::vector<uint8_t> buf(64);
  wi::Attributes a;
  auto err = reader_->Read(buf, a);  // the source is empty: its error comes through
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "empty");
}

}  // namespace
}  // namespace ruzodoz::interceptor
