/*
 * Drives a NACK responder from end to end with packets in memory. The fixture binds one local
 * stream and one RTCP reader, sends numbered packets down to a recording sink, then feeds a
 * marshalled NACK through the reader and reports what reached the sink. SetUpResponder must run
 * before the Send and Nack helpers. Resending happens inside the reader's Read, so results can be
 * checked right after it, without threads or waiting.
 */
#include "webrtc/interceptor/nack_responder.h"

#include <gtest/gtest.h>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace webrtc::interceptor {
namespace {

using testing::RTCPBytes;

constexpr uint32_t kSSRC = 0x1234;

class NackResponderTest : public ::testing::Test {
 protected:
  void SetUpResponder(uint16_t size, std::vector<RTCPFeedback> fb = {{"nack", ""}}) {
    auto made = NewNackResponderFactory({.Size = size})->NewInterceptor("pc");
    ASSERT_TRUE(made);
    responder_ = *made;
    info_.SSRC = kSSRC;
    info_.ClockRate = 90000;
    info_.RTCPFeedback = std::move(fb);
    // Kept apart from writer_ so that a test can tell whether the responder wrapped it.
    sinkWriter_ = network_.Writer();
    writer_ = responder_->BindLocalStream(info_, sinkWriter_);
    rtcpReader_ = responder_->BindRTCPReader(rtcpIn_.RTCP());
  }

  void Send(uint16_t seq) {
    rtp::Header h;
    h.sequenceNumber = seq;
    h.ssrc = kSSRC;
    // Timestamp and payload follow from seq, so a resent packet can be checked for content: 12
    // gives timestamp 12000 and the bytes 12, 0, 0xAB.
    h.timestamp = 1000u * seq;
    h.payloadType = 96;
    std::vector<uint8_t> payload{static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0xAB};
    ASSERT_TRUE(writer_->Write(h, payload, Attributes{}));
  }

  // Delivers a NACK for `seqs` and returns the sequence numbers resent because of it.
  std::vector<uint16_t> Nack(std::vector<uint16_t> seqs, uint32_t mediaSSRC = kSSRC) {
    // Drops the original sends, so what the sink holds afterwards is resends alone.
    network_.Clear();
    rtcp::TransportLayerNack nack;
    nack.senderSSRC = 1;
    nack.mediaSSRC = mediaSSRC;
    nack.nacks = rtcp::NackPairsFromSequenceNumbers(seqs);
    // The NACK travels second, behind a receiver report, so the responder has to look through the
    // whole compound packet.
    rtcpIn_.Push(RTCPBytes({rtcp::ReceiverReport{1, {}, {}}, nack}));
    std::vector<uint8_t> buf(1500);
    Attributes a;
    auto n = rtcpReader_->Read(buf, a);
    EXPECT_TRUE(n);
    std::vector<uint16_t> out;
    for (const auto& s : network_.Sent()) out.push_back(s.header.sequenceNumber);
    return out;
  }

  std::shared_ptr<Interceptor> responder_;
  StreamInfo info_;
  // Writers and readers below point into this sink and the source; being declared later, they are
  // destroyed first.
  testing::RTPSink network_;
  testing::Source rtcpIn_;
  std::shared_ptr<RTPWriter> sinkWriter_;
  std::shared_ptr<RTPWriter> writer_;
  std::shared_ptr<RTCPReader> rtcpReader_;
};

TEST_F(NackResponderTest, ResendsExactlyTheAskedPacketsStillHeld) {
  SetUpResponder(8);
  for (uint16_t s = 0; s < 20; ++s) Send(s);
  // 12..19 are held; 3 was evicted; 25 was never sent.
  EXPECT_EQ(Nack({3, 12, 13, 19, 25}), (std::vector<uint16_t>{12, 13, 19}));
  auto sent = network_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header.ssrc, kSSRC);
  EXPECT_EQ(sent[0].header.timestamp, 12000u);
  EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{12, 0, 0xAB}));
  EXPECT_EQ(Nack({11}), std::vector<uint16_t>{});  // just past the ring
  EXPECT_EQ(Nack({12}, kSSRC + 1), std::vector<uint16_t>{});  // another stream's NACK
}

TEST_F(NackResponderTest, WrapAroundAndSkippedNumbers) {
  SetUpResponder(16);
  // The counter wraps, so this sends 65530 to 65535 and then 0 to 3, ten packets in a ring of 16.
  for (uint16_t s = 65530; s != 4; ++s) Send(s);
  EXPECT_EQ(Nack({65533, 65535, 0, 2}), (std::vector<uint16_t>{65533, 65535, 0, 2}));
  // Numbers skipped by the sender are not answered with whatever the slot held before.
  Send(10);
  // 5 to 9 lie within the 16 numbers ending at 10, so distance alone would not rule them out.
  EXPECT_EQ(Nack({5, 6, 7, 8, 9, 10}), (std::vector<uint16_t>{10}));
}

TEST_F(NackResponderTest, RingIsNotFooledByStaleSlotsAfterALongRun) {
  SetUpResponder(4);
  // Sends one full cycle of 65536 numbers and four more. 65535 is then 4 behind the highest
  // number, 3, which is just outside a ring of 4.
  for (int i = 0; i < 4 + 65536; ++i) Send(static_cast<uint16_t>(i));
  // Highest is 3 again; 0..3 were just sent, 65535 was evicted.
  EXPECT_EQ(Nack({65535, 0, 3}), (std::vector<uint16_t>{0, 3}));
}

TEST_F(NackResponderTest, StreamWithoutGenericNackIsLeftAlone) {
  SetUpResponder(8, {{"nack", "pli"}});
  EXPECT_EQ(writer_, sinkWriter_);
  for (uint16_t s = 0; s < 4; ++s) Send(s);
  EXPECT_EQ(Nack({1, 2}), std::vector<uint16_t>{});
}

TEST_F(NackResponderTest, UnbindAndCloseStopResends) {
  SetUpResponder(8);
  for (uint16_t s = 0; s < 4; ++s) Send(s);
  responder_->UnbindLocalStream(info_);
  EXPECT_EQ(Nack({1}), std::vector<uint16_t>{});
  writer_ = responder_->BindLocalStream(info_, sinkWriter_);
  // The new ring is empty, so 5 is its first packet and sets the reference point.
  Send(5);
  EXPECT_EQ(Nack({5}), std::vector<uint16_t>{5});
  EXPECT_FALSE(responder_->Close());
  // Nack also expects the read to succeed, so a closed responder still passes RTCP through.
  EXPECT_EQ(Nack({5}), std::vector<uint16_t>{});
}

TEST(NackResponderSizeTest, DefaultAndRounding) {
  struct Case {
    uint16_t size;
    size_t want;
  };
  // 65535 is the largest value Size can hold. Its rounded result, 65536, would wrap to 0 in 16
  // bits, which is why sizes are kept as size_t.
  for (auto c : std::vector<Case>{{0, 1024}, {1, 1}, {8, 8}, {1000, 1024}, {65535, 65536}}) {
    NackResponder r({.Size = c.size});
    EXPECT_EQ(r.BufferSize(), c.want) << c.size;
  }
}

TEST(NackResponderReadTest, UnparsableRTCPIsPassedOnUntouched) {
  NackResponder r({});
  testing::Source src;
  // Three bytes cannot hold even the four-byte RTCP header, so parsing fails while the read itself
  // must still succeed.
  std::vector<uint8_t> junk{0x80, 0xCD, 0x00};
  src.Push(junk);
  auto reader = r.BindRTCPReader(src.RTCP());
  std::vector<uint8_t> buf(100);
  Attributes a;
  auto n = reader->Read(buf, a);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
}

}  // namespace
}  // namespace webrtc::interceptor
