/*
 * Checks the feedback built from known arrivals: order, losses, arrival times, wrapping, the queue
 * bound and the periodic task. Most tests push a packet into a source, read it through the
 * interceptor's reader and call Report by hand, with a fake clock deciding the arrival time. The
 * clock therefore has to be advanced before the packet is read. Only the last test binds an RTCP
 * writer and lets real time drive the task.
 */
#include "webrtc/interceptor/twcc_feedback.h"

#include <gtest/gtest.h>

#include <thread>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace webrtc::interceptor {
namespace {

using namespace std::chrono_literals;
using testing::RTPBytes;

constexpr uint8_t kExtID = 5;

class TWCCFeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test on this fixture binds an RTCP writer, so the periodic task never starts and cannot
    // drain the queue before Report does.
    twcc_ = std::make_shared<TWCCFeedbackInterceptor>(TWCCFeedbackOptions{.Interval = 1h, .Now = clock_.Fn()});
    info_.SSRC = 0xA1;
    info_.ClockRate = 90000;
    // The mid extension comes first with another ID, so the interceptor has to find its own by URI
    // and not by position.
    info_.RTPHeaderExtensions = {{std::string(kSDESMidURI), 1}, {std::string(kTransportCCURI), kExtID}};
    reader_ = twcc_->BindRemoteStream(info_, src_.RTP());
  }

  // Sends one packet through `reader`; the interceptor stamps it with the fake clock's time during
  // Read. With nullopt the packet carries no extension at all.
  void Receive(std::shared_ptr<RTPReader>& reader, uint32_t ssrc, std::optional<uint16_t> transportSeq) {
    rtp::Header h;
    h.ssrc = ssrc;
    if (transportSeq) {
      uint8_t b[2] = {static_cast<uint8_t>(*transportSeq >> 8), static_cast<uint8_t>(*transportSeq)};
      ASSERT_FALSE(h.SetExtension(kExtID, b));
    }
    src_.Push(RTPBytes(h, {1, 2, 3}));
    std::vector<uint8_t> buf(1500);
    Attributes a;
    ASSERT_TRUE(reader->Read(buf, a));
  }

  testing::FakeClock clock_;
  std::shared_ptr<TWCCFeedbackInterceptor> twcc_;
  StreamInfo info_;
  testing::Source src_;
  std::shared_ptr<RTPReader> reader_;
};

TEST_F(TWCCFeedbackTest, KnownArrivalPattern) {
  EXPECT_TRUE(twcc_->Report().empty());
  // Arrivals (ms after the first): 10@0, 11@5, 13@9, 12@12 (late), 15@20; 14 never comes.
  struct Step {
    uint16_t seq;
    int advanceMs;
  };
  // The advances add up to 0, 5, 9, 12 and 20 ms. Number 12 is read after 13, so the batch has to
  // be sorted before the feedback is built.
  for (auto s : std::vector<Step>{{10, 0}, {11, 5}, {13, 4}, {12, 3}, {15, 8}}) {
    clock_.Advance(std::chrono::milliseconds(s.advanceMs));
    Receive(reader_, info_.SSRC, s.seq);
  }
  Receive(reader_, info_.SSRC, std::nullopt);  // no extension: not counted
  auto pkts = twcc_->Report();
  ASSERT_EQ(pkts.size(), 1u);
  const auto& fb = std::get<rtcp::TransportLayerCC>(pkts[0]);
  EXPECT_EQ(fb.senderSSRC, twcc_->SenderSSRC());
  EXPECT_EQ(fb.mediaSSRC, info_.SSRC);
  EXPECT_EQ(fb.baseSequenceNumber, 10);
  // Numbers 10 to 15 inclusive; the missing 14 takes a place too.
  EXPECT_EQ(fb.packetStatusCount, 6);
  EXPECT_EQ(fb.fbPktCount, 0);
  auto results = fb.PacketResults();
  ASSERT_EQ(results.size(), 6u);
  std::vector<bool> received;
  for (const auto& r : results) received.push_back(r.received);
  EXPECT_EQ(received, (std::vector<bool>{true, true, true, true, false, true}));
  // Arrival times relative to packet 10, in sequence order.
  int64_t base = results[0].arrivalTimeUs;
  EXPECT_EQ(results[1].arrivalTimeUs - base, 5000);
  // Number 12 came 3 ms after 13, so the step from this result to the next is negative and has to
  // survive the encoding.
  EXPECT_EQ(results[2].arrivalTimeUs - base, 12000);
  EXPECT_EQ(results[3].arrivalTimeUs - base, 9000);
  EXPECT_EQ(results[5].arrivalTimeUs - base, 20000);
  EXPECT_TRUE(rtcp::MarshalPacket(pkts[0]));

  // Next batch: a new feedback count, nothing repeated.
  EXPECT_TRUE(twcc_->Report().empty());
  clock_.Advance(10ms);
  Receive(reader_, info_.SSRC, 16);
  pkts = twcc_->Report();
  ASSERT_EQ(pkts.size(), 1u);
  const auto& fb2 = std::get<rtcp::TransportLayerCC>(pkts[0]);
  // The empty Report just before built no packet and so used up no count.
  EXPECT_EQ(fb2.fbPktCount, 1);
  // The last reported number was 15, so the gap is 1 and 15 is not repeated.
  EXPECT_EQ(fb2.baseSequenceNumber, 16);
  EXPECT_EQ(fb2.packetStatusCount, 1);
}

TEST_F(TWCCFeedbackTest, LossAcrossFeedbackBoundaryIsReported) {
  Receive(reader_, info_.SSRC, 10);
  clock_.Advance(1ms);
  Receive(reader_, info_.SSRC, 11);
  ASSERT_EQ(twcc_->Report().size(), 1u);
  clock_.Advance(3ms);
  Receive(reader_, info_.SSRC, 14);  // 12 and 13 lost between the two feedbacks
  auto pkts = twcc_->Report();
  ASSERT_EQ(pkts.size(), 1u);
  const auto& fb = std::get<rtcp::TransportLayerCC>(pkts[0]);
  // The gap from 11 to 14 is 3, so 11 opens this feedback again and the losses fall inside its
  // range.
  EXPECT_EQ(fb.baseSequenceNumber, 11);
  auto results = fb.PacketResults();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].received);
  EXPECT_FALSE(results[1].received);
  EXPECT_FALSE(results[2].received);
  EXPECT_TRUE(results[3].received);
  // The repeated 11 keeps its first arrival time, 3 ms before 14.
  EXPECT_EQ(results[3].arrivalTimeUs - results[0].arrivalTimeUs, 3000);

  // Without a gap the next feedback starts at the new packet.
  clock_.Advance(1ms);
  Receive(reader_, info_.SSRC, 15);
  pkts = twcc_->Report();
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(std::get<rtcp::TransportLayerCC>(pkts[0]).baseSequenceNumber, 15);
}

TEST_F(TWCCFeedbackTest, SequenceWrapKeepsOrder) {
  // These unwrap to 65534, 65536, 65535 and 65537, and sort into one unbroken run. Sorted as plain
  // 16-bit values, 0 would come first and the base would be wrong.
  for (uint16_t s : {65534, 0, 65535, 1}) {
    clock_.Advance(1ms);
    Receive(reader_, info_.SSRC, s);
  }
  auto pkts = twcc_->Report();
  ASSERT_EQ(pkts.size(), 1u);
  const auto& fb = std::get<rtcp::TransportLayerCC>(pkts[0]);
  EXPECT_EQ(fb.baseSequenceNumber, 65534);
  EXPECT_EQ(fb.packetStatusCount, 4);
  for (const auto& r : fb.PacketResults()) EXPECT_TRUE(r.received) << r.sequenceNumber;
}

TEST_F(TWCCFeedbackTest, StreamsWithoutTheExtensionOrUnboundAreIgnored) {
  StreamInfo plain;
  plain.SSRC = 0xB2;
  auto src = testing::Source{};
  auto r = src.RTP();
  // The very same pointer comes back: a stream without the extension is not wrapped.
  EXPECT_EQ(twcc_->BindRemoteStream(plain, r), r);
  // `reader_` is still the wrapping reader, so the packet does reach Note and is dropped there
  // because its SSRC is no longer bound.
  twcc_->UnbindRemoteStream(info_);
  Receive(reader_, info_.SSRC, 1);
  EXPECT_TRUE(twcc_->Report().empty());
}

TEST(TWCCFeedbackBoundTest, PendingArrivalsAreBounded) {
  testing::FakeClock clock;
  // Nothing calls Report inside the loop, so the queue reaches its bound of 16 and then sheds one
  // arrival for each new one.
  TWCCFeedbackInterceptor twcc({.Interval = 1h, .Now = clock.Fn(), .MaxPending = 16});
  StreamInfo info;
  info.SSRC = 1;
  info.RTPHeaderExtensions = {{std::string(kTransportCCURI), kExtID}};
  testing::Source src;
  auto reader = twcc.BindRemoteStream(info, src.RTP());
  std::vector<uint8_t> buf(1500);
  for (uint16_t s = 0; s < 100; ++s) {
    rtp::Header h;
    h.ssrc = 1;
    uint8_t b[2] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
    ASSERT_FALSE(h.SetExtension(kExtID, b));
    src.Push(RTPBytes(h, {}));
    Attributes a;
    ASSERT_TRUE(reader->Read(buf, a));
    clock.Advance(1ms);
  }
  auto pkts = twcc.Report();
  ASSERT_EQ(pkts.size(), 1u);
  const auto& fb = std::get<rtcp::TransportLayerCC>(pkts[0]);
  // Of 0 to 99 the last 16 are 84 to 99. As this is the first feedback, no earlier number is there
  // to bridge from, and the dropped ones are not shown as lost.
  EXPECT_EQ(fb.baseSequenceNumber, 84);  // the newest 16 kept
  EXPECT_EQ(fb.packetStatusCount, 16);
}

TEST(TWCCFeedbackTickerTest, WritesPeriodicallyAndStopsAtClose) {
  auto twcc = std::make_shared<TWCCFeedbackInterceptor>(TWCCFeedbackOptions{.Interval = 5ms});
  StreamInfo info;
  info.SSRC = 1;
  info.RTPHeaderExtensions = {{std::string(kTransportCCURI), kExtID}};
  testing::Source src;
  auto reader = twcc->BindRemoteStream(info, src.RTP());
  testing::RTCPSink out;
  // Starts the periodic task, on the real clock since no Now is given.
  twcc->BindRTCPWriter(out.Writer());
  std::atomic<bool> stop{false};
  // Media has to keep flowing for the wait below to end, because a tick without arrivals writes
  // nothing. It also makes Note and MakeReports compete for the lock.
  std::thread media([&] {
    std::vector<uint8_t> buf(1500);
    for (uint16_t s = 0; !stop; ++s) {
      rtp::Header h;
      h.ssrc = 1;
      uint8_t b[2] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
      (void)h.SetExtension(kExtID, b);
      src.Push(RTPBytes(h, {}));
      Attributes a;
      (void)reader->Read(buf, a);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(out.WaitFor(3));
  // Closed while the media thread is still reading; later packets pass through but are no longer
  // noted.
  EXPECT_FALSE(twcc->Close());
  size_t n = out.Count();
  // Six intervals with media still arriving, so a task left running would have something to write.
  std::this_thread::sleep_for(30ms);
  stop = true;
  media.join();
  EXPECT_EQ(out.Count(), n);
  for (const auto& w : out.Writes()) {
    for (const auto& p : w) EXPECT_TRUE(std::holds_alternative<rtcp::TransportLayerCC>(p));
  }
}

}  // namespace
}  // namespace webrtc::interceptor
