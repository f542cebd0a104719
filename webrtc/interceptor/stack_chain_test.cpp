// The stack's own interceptors together in one chain, driven the way a peer connection drives
// it: media written and read on threads of their own, RTCP pulled by a reader task, then Close.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "webrtc/interceptor/interceptor_testutil.h"
#include "webrtc/interceptor/nack_responder.h"
#include "webrtc/interceptor/reports.h"
#include "webrtc/interceptor/twcc_feedback.h"

namespace webrtc::interceptor {
namespace {

using namespace std::chrono_literals;
using testing::RTCPBytes;
using testing::RTPBytes;

// The three threads share the chain with the test body and nothing else but `stop` and `written`,
// both atomic. Close runs while they are still reading and writing, so the closed chain has to
// take further calls.
TEST(StackChainTest, RunsUnderLoadAndClosesCleanly) {
  Registry reg;
  reg.Add(NewNackResponderFactory({.Size = 64}));
  reg.Add(NewReceiverReportFactory({.Interval = 3ms}));
  reg.Add(NewSenderReportFactory({.Interval = 3ms}));
  reg.Add(NewTWCCFeedbackFactory({.Interval = 2ms}));
  auto built = reg.Build("pc");
  ASSERT_TRUE(built);
  auto chain = *built;

  testing::RTCPSink rtcpOut;
  auto rtcpWriter = chain->BindRTCPWriter(rtcpOut.Writer());
  testing::Source rtcpIn, rtpIn;
  auto rtcpReader = chain->BindRTCPReader(rtcpIn.RTCP());

  StreamInfo local;
  local.SSRC = 100;
  local.ClockRate = 90000;
  local.RTCPFeedback = {{"nack", ""}};
  testing::RTPSink network;
  auto writer = chain->BindLocalStream(local, network.Writer());

  StreamInfo remote;
  remote.SSRC = 200;
  remote.ClockRate = 90000;
  // ID 3 must be the one the receiver thread passes to SetExtension. Without this entry the TWCC
  // interceptor hands the reader back unwrapped, no arrivals are noted and no TransportLayerCC
  // would be written.
  remote.RTPHeaderExtensions = {{std::string(kTransportCCURI), 3}};
  auto reader = chain->BindRemoteStream(remote, rtpIn.RTP());

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread sender([&] {
    for (uint16_t s = 0; !stop; ++s) {
      rtp::Header h;
      h.ssrc = 100;
      h.sequenceNumber = s;
      // At 90000 ticks a second, a step of 3000 is a thirtieth of a second of media time, although
      // packets leave far faster than that.
      h.timestamp = 3000u * s;
      (void)writer->Write(h, std::vector<uint8_t>(50, 1), Attributes{});
      // Raised only after Write returns, so a value of n means numbers 0 to n-1 have gone through
      // the writer. The RTCP task relies on this when it picks a number to NACK.
      ++written;
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread receiver([&] {
    std::vector<uint8_t> buf(1500);
    for (uint16_t s = 0; !stop; ++s) {
      rtp::Header h;
      h.ssrc = 200;
      h.sequenceNumber = s;
      // High byte first, as ArrivalReader reads it back: 258 becomes the bytes 1 and 2.
      uint8_t b[2] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
      (void)h.SetExtension(3, b);
      // Each Read is preceded by its own packet, so this loop waits for no other thread to feed
      // it.
      rtpIn.Push(RTPBytes(h, {1}));
      Attributes a;
      (void)reader->Read(buf, a);
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread rtcpTask([&] {
    std::vector<uint8_t> buf(1500);
    while (!stop) {
      // Only numbers already sent: a NACK for one still to come is rightly ignored.
      int recent = written.load();
      rtcp::SenderReport sr;
      sr.ssrc = 200;
      std::vector<rtcp::Packet> in{sr};
      // With 3 written, numbers 0 to 2 are out and the NACK names 1. Below 3 only the sender
      // report goes in.
      if (recent >= 3) {
        in.push_back(rtcp::TransportLayerNack{1, 100, rtcp::NackPairsFromSequenceNumbers(std::vector<uint16_t>{
                                                           static_cast<uint16_t>(recent - 2)})});
      }
      rtcpIn.Push(RTCPBytes(in));
      Attributes a;
      (void)rtcpReader->Read(buf, a);
      std::this_thread::sleep_for(1ms);
    }
  });

  ASSERT_TRUE(rtcpOut.WaitFor(20));
  // However the threads were scheduled, a NACK was answered before Close.
  std::map<uint16_t, int> seen;
  // Kept outside the predicate, which may run many times over the same growing list. Starting
  // again from 0 would count old packets twice and take them for retransmissions.
  size_t scanned = 0;
  EXPECT_TRUE(network.WaitUntil([&](const std::vector<testing::SentRTP>& sent) {
    bool again = false;
    for (; scanned < sent.size(); ++scanned) again |= ++seen[sent[scanned].header.sequenceNumber] > 1;
    return again;
  })) << "no NACK was answered";
  EXPECT_FALSE(chain->Close());
  // The baseline is taken once Close has returned. The wait that follows spans several of the 2ms
  // and 3ms intervals, so a writer still ticking would raise the count.
  size_t afterClose = rtcpOut.Count();
  std::this_thread::sleep_for(20ms);
  // Set only after the wait, so media and RTCP keep passing through the closed chain during it.
  stop = true;
  sender.join();
  receiver.join();
  rtcpTask.join();
  EXPECT_EQ(rtcpOut.Count(), afterClose) << "periodic writers stopped at Close";
  chain->UnbindLocalStream(local);
  chain->UnbindRemoteStream(remote);

  bool rr = false, sr = false, cc = false;
  // One write may hold several packets, so the flags gather over every packet of every write.
  for (const auto& w : rtcpOut.Writes()) {
    for (const auto& p : w) {
      rr |= std::holds_alternative<rtcp::ReceiverReport>(p);
      sr |= std::holds_alternative<rtcp::SenderReport>(p);
      cc |= std::holds_alternative<rtcp::TransportLayerCC>(p);
    }
  }
  EXPECT_TRUE(rr);
  EXPECT_TRUE(sr);
  EXPECT_TRUE(cc);
  // The NACKs were answered: some sequence numbers left twice, all on the original SSRC.
  std::map<uint16_t, int> times;
  for (const auto& p : network.Sent()) {
    EXPECT_EQ(p.header.ssrc, 100u);
    ++times[p.header.sequenceNumber];
  }
  EXPECT_TRUE(std::any_of(times.begin(), times.end(), [](const auto& kv) { return kv.second > 1; }));
}

TEST(StackChainTest, DroppedWithoutCloseStopsItsTasks) {
  // Declared outside the block so that it outlives the chain whose tasks write to it.
  testing::RTCPSink out;
  {
    Registry reg;
    reg.Add(NewReceiverReportFactory({.Interval = 1ms}));
    reg.Add(NewSenderReportFactory({.Interval = 1ms}));
    reg.Add(NewTWCCFeedbackFactory({.Interval = 1ms}));
    auto chain = reg.Build("pc");
    ASSERT_TRUE(chain);
    testing::Source src;
    StreamInfo info;
    info.SSRC = 5;
    info.ClockRate = 90000;
    // This stream has no transport-wide extension, so the TWCC task finds nothing to report and
    // the two writes awaited below come from the report interceptors.
    auto reader = (*chain)->BindRemoteStream(info, src.RTP());
    rtp::Header h;
    h.ssrc = 5;
    src.Push(RTPBytes(h, {1}));
    std::vector<uint8_t> buf(1500);
    Attributes a;
    ASSERT_TRUE(reader->Read(buf, a));
    (*chain)->BindRTCPWriter(out.Writer());
    ASSERT_TRUE(out.WaitFor(2));
  }
  // The interceptors' destructors stopped their tickers; nothing touches `out` any more.
  size_t n = out.Count();
  // Ten intervals, enough for a surviving task to show itself.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(out.Count(), n);
}

}  // namespace
}  // namespace webrtc::interceptor
