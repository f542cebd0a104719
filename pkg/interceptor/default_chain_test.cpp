/*
 * Builds real chains from the default registration and checks their order, the way packets travel
 * through them and where measured RTTs end up. A queueing pacer holds outgoing packets until a
 * test flushes it, which lets the steps before and after pacing be checked separately. Incoming
 * RTCP is pushed into a source and takes effect when the test reads from the chain's RTCP reader.
 * The RTT held by a NACK generator is not read directly but measured from the spacing of its NACKs
 * on a fake clock.
 */
#include "pkg/interceptor/default_chain.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "pkg/interceptor/limit_size.h"
#include "pkg/interceptor/pacer_interceptor.h"
#include "pkg/interceptor/rtt.h"
#include "rtpfeedback/rtt_from_xr.h"
#include "webrtc/interceptor/interceptor_testutil.h"
#include "webrtc/interceptor/nack_responder.h"
#include "webrtc/interceptor/reports.h"
#include "webrtc/interceptor/twcc_feedback.h"

namespace ruzodoz::interceptor {
namespace {

namespace rtcp = webrtc::rtcp;
namespace rtp = webrtc::rtp;
using std::chrono::milliseconds;
using wi::testing::RTCPBytes;
using wi::testing::Source;

// Keeps packets until Flush; starting it or setting a rate sends nothing, so tests decide when a
// packet leaves.
class QueuePacer : public pacer::Pacer {
 public:
  void Enqueue(pacer::Packet p) override {
    std::lock_guard l(mu);
    queued.push_back(std::move(p));
  }
  void SetBitrate(int) override {}
  void SetInterval(core::Duration) override {}
  void Start() override {}
  void Stop() override {}
  void Flush() {
    std::vector<pacer::Packet> q;
    {
      // The queue is swapped out under the lock and written after it is released. A writer that
      // led back to Enqueue would otherwise block on the same mutex.
      std::lock_guard l(mu);
      q.swap(queued);
    }
    for (auto& p : q) (void)p.Writer(p.Header, p.Payload);
  }
  size_t Queued() {
    std::lock_guard l(mu);
    return queued.size();
  }
  std::mutex mu;
  std::vector<pacer::Packet> queued;
};

class QueuePacerFactory : public pacer::Factory {
 public:
  core::Result<std::shared_ptr<pacer::Pacer>> NewPacer() override {
    last = std::make_shared<QueuePacer>();
    return last;
  }
  // The pacer made most recently. It is null until a chain is built, because the factory runs at
  // build time and not at registration.
  std::shared_ptr<QueuePacer> last;
};

// The kind of each interceptor of a built chain, nearest the network first.
enum class Kind { Pacer, NackGenerator, NackResponder, ReceiverReports, SenderReports, TWCC, LimitSize, RTT, RTTFromXR, Other };

Kind KindOf(const std::shared_ptr<wi::Interceptor>& i) {
  auto* p = i.get();
  if (dynamic_cast<PacerInterceptor*>(p)) return Kind::Pacer;
  if (dynamic_cast<NackGeneratorInterceptor*>(p)) return Kind::NackGenerator;
  if (dynamic_cast<wi::NackResponder*>(p)) return Kind::NackResponder;
  if (dynamic_cast<wi::ReceiverReportInterceptor*>(p)) return Kind::ReceiverReports;
  if (dynamic_cast<wi::SenderReportInterceptor*>(p)) return Kind::SenderReports;
  if (dynamic_cast<wi::TWCCFeedbackInterceptor*>(p)) return Kind::TWCC;
  if (dynamic_cast<LimitSizeInterceptor*>(p)) return Kind::LimitSize;
  if (dynamic_cast<RTTInterceptor*>(p)) return Kind::RTT;
  if (dynamic_cast<rtpfeedback::RTTFromXR*>(p)) return Kind::RTTFromXR;
  return Kind::Other;
}

// Gives null when the build fails or yields something other than a Chain, so callers assert on the
// result before using it.
std::shared_ptr<wi::Chain> Build(const wi::Registry& r) {
  auto c = r.Build("pc");
  EXPECT_TRUE(c.has_value());
  return c ? std::dynamic_pointer_cast<wi::Chain>(*c) : nullptr;
}

// The first interceptor of the given type, counting from the network side, or null when the chain
// has none.
template <typename T>
std::shared_ptr<T> Find(const std::shared_ptr<wi::Chain>& c) {
  for (const auto& i : c->Interceptors()) {
    if (auto t = std::dynamic_pointer_cast<T>(i)) return t;
  }
  return nullptr;
}

// Each row lists the full expected chain. The pacer and the receiver-report RTT are the two
// optional members, so a chain has between seven and nine interceptors.
TEST(DefaultChain, RowsAndOrder) {
  using K = Kind;
  struct Case {
    const char* name;
    bool pacer, onRTT;
    std::vector<Kind> kinds;
  };
  const Case cases[] = {
      {"publisher with pacer", true, true,
       {K::Pacer, K::NackGenerator, K::NackResponder, K::ReceiverReports, K::SenderReports, K::TWCC, K::LimitSize, K::RTT,
        K::RTTFromXR}},
      {"publisher", false, true,
       {K::NackGenerator, K::NackResponder, K::ReceiverReports, K::SenderReports, K::TWCC, K::LimitSize, K::RTT,
        K::RTTFromXR}},
      {"subscriber", false, false,
       {K::NackGenerator, K::NackResponder, K::ReceiverReports, K::SenderReports, K::TWCC, K::LimitSize, K::RTTFromXR}},
  };
  for (const auto& c : cases) {
    wi::Registry reg;
    // The nullptr branch becomes an empty std::function, for which HasOnRTTUpdate is false.
    auto rtt = std::make_shared<RTTRouter>(c.onRTT ? std::function<void(uint32_t)>([](uint32_t) {}) : nullptr);
    DefaultInterceptorsParams p;
    if (c.pacer) p.Pacer = std::make_shared<QueuePacerFactory>();
    auto gen = RegisterDefaultInterceptors(p, reg, rtt);
    ASSERT_TRUE(gen) << c.name;
    EXPECT_EQ(rtt->NackGenerator(), gen) << c.name;
    EXPECT_EQ(reg.Size(), c.kinds.size()) << c.name;
    auto chain = Build(reg);
    ASSERT_TRUE(chain);
    std::vector<Kind> got;
    for (const auto& i : chain->Interceptors()) got.push_back(KindOf(i));
    EXPECT_EQ(got, c.kinds) << c.name;
    EXPECT_FALSE(chain->Close());
  }
}

TEST(DefaultChain, RetransmitBufferSize) {
  for (uint16_t size : {uint16_t{0}, uint16_t{100}, uint16_t{4096}}) {
    wi::Registry reg;
    RegisterDefaultInterceptors({.RetransmitBufferSize = size}, reg, std::make_shared<RTTRouter>());
    auto chain = Build(reg);
    auto responder = Find<wi::NackResponder>(chain);
    ASSERT_TRUE(responder);
    size_t want = size == 0 ? wi::kDefaultNackResponderSize : size;
    EXPECT_GE(responder->BufferSize(), want);
    // The bounds leave room for rounding up to a power of two: a request for 100 may give 128, but
    // 200 is too many.
    EXPECT_LT(responder->BufferSize(), 2 * want);
    chain->Close();
  }
}

// Extra interceptors registered before the defaults sit nearest the network.
class Recorder : public wi::NoOp {
 public:
  // Notes the sequence number and passes the packet on, with the lock released before the next
  // writer runs. The writer holds a plain pointer to the recorder, which must therefore outlive
  // it.
  std::shared_ptr<wi::RTPWriter> BindLocalStream(const wi::StreamInfo&, std::shared_ptr<wi::RTPWriter> w) override {
    return wi::RTPWriterFunc([this, w](const rtp::Header& h, std::span<const uint8_t> p, const wi::Attributes& a) {
      {
        std::lock_guard l(mu);
        seqs.push_back(h.sequenceNumber);
      }
      return w->Write(h, p, a);
    });
  }
  std::vector<uint16_t> Seqs() {
    std::lock_guard l(mu);
    return seqs;
  }
  std::mutex mu;
  std::vector<uint16_t> seqs;
};

TEST(DefaultChain, PacketRoadThroughTheChain) {
  auto recorder = std::make_shared<Recorder>();
  wi::Registry reg;
  // Registered before the defaults, so it sees what leaves the pacer and not what enters it.
  reg.Add(wi::FactoryFunc([recorder](const std::string&) -> core::Result<std::shared_ptr<wi::Interceptor>> { return recorder; }));
  auto pacers = std::make_shared<QueuePacerFactory>();
  RegisterDefaultInterceptors({.Pacer = pacers, .IsSender = true}, reg,
                              std::make_shared<RTTRouter>([](uint32_t) {}));
  auto chain = Build(reg);
  ASSERT_TRUE(chain);
  // Read after Build, which is what creates the pacer.
  auto pacer = pacers->last;

  wi::StreamInfo info;
  info.SSRC = 0xABCD;
  info.ClockRate = 90000;
  info.MimeType = "video/VP8";
  info.RTCPFeedback = {{"nack", ""}, {"nack", "pli"}};
  wi::testing::RTPSink network;
  auto track = chain->BindLocalStream(info, network.Writer());
  Source rtcpIn;
  auto rtcpReader = chain->BindRTCPReader(rtcpIn.RTCP());

  rtp::Header h;
  h.ssrc = info.SSRC;
  h.payloadType = 96;

  // Refused by the size limit before anything below it sees it.
  h.sequenceNumber = 1;
  auto big = track->Write(h, std::vector<uint8_t>(1201), wi::Attributes{});
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(core::Is(big.error(), ErrPayloadSizeTooLarge));
  // The size limit lies above the pacer, so a refused packet never reaches the queue.
  EXPECT_EQ(pacer->Queued(), 0u);

  // Accepted: counted, buffered, then held by the pacer until it sends.
  h.sequenceNumber = 2;
  ASSERT_TRUE(track->Write(h, std::vector<uint8_t>(300, 1), wi::Attributes{}).has_value());
  EXPECT_EQ(pacer->Queued(), 1u);
  EXPECT_TRUE(network.Sent().empty());
  pacer->Flush();
  // Sequence number 1 is absent: the recorder sees only what the pacer released.
  EXPECT_EQ(recorder->Seqs(), (std::vector<uint16_t>{2}));
  ASSERT_EQ(network.Sent().size(), 1u);

  auto srs = Find<wi::SenderReportInterceptor>(chain)->Report();
  ASSERT_EQ(srs.size(), 1u);
  EXPECT_EQ(srs[0].packetCount, 1u) << "the refused packet is not counted";

  // A NACK for both: only the buffered one comes back, past the pacer at once.
  rtcpIn.Push(RTCPBytes({rtcp::TransportLayerNack{.senderSSRC = 1, .mediaSSRC = info.SSRC, .nacks = {{1, 0x0001}}}}));
  std::vector<uint8_t> buf(1500);
  wi::Attributes a;
  // Reading the NACK is what triggers the retransmission. The entry {1, 0x0001} asks for packet 1
  // and, through the lowest mask bit, for packet 2. Packet 1 was refused above the responder and
  // never buffered, so only 2 is sent again.
  ASSERT_TRUE(rtcpReader->Read(buf, a).has_value());
  EXPECT_EQ(pacer->Queued(), 0u);
  EXPECT_EQ(recorder->Seqs(), (std::vector<uint16_t>{2, 2}));
  ASSERT_EQ(network.Sent().size(), 2u);
  EXPECT_EQ(network.Sent()[1].payload, std::vector<uint8_t>(300, 1));
  EXPECT_FALSE(chain->Close());
}

TEST(RTTRouter, WhereRttsGo) {
  wi::testing::FakeClock clock;
  // Observe the RTT a NACK generator holds through a probe queue's spacing.
  auto gen = NewNackGeneratorInterceptorFactory(clock.Fn());
  auto ic = std::dynamic_pointer_cast<NackGeneratorInterceptor>(*gen->NewInterceptor("pc"));
  wi::StreamInfo info;
  info.SSRC = 9;
  info.RTCPFeedback = {{"nack", ""}};
  Source src;
  ic->BindRemoteStream(info, src.RTP());
  auto queueRtt = [&] {
    // A fresh queue entry's second NACK comes 20 ms + rtt after its birth.
    auto q = ic->Queue(9);
    q->Push(1000);
    clock.Advance(milliseconds(20));
    EXPECT_EQ(q->Pairs().second, 1);
    int gap = 0;
    while (q->Pairs().second == 0 && gap < 1000) {
      clock.Advance(milliseconds(1));
      ++gap;
    }
    // Clears the entry so that the next measurement starts from a new one.
    q->Remove(1000);
    return gap;
  };
  EXPECT_EQ(queueRtt(), 70);

  std::vector<uint32_t> told;
  auto router = std::make_shared<RTTRouter>([&](uint32_t r) { told.push_back(r); });
  // The router does not store this value, so setting a generator later does not apply it.
  router->SetRTT(100);  // no generator yet: nothing happens
  EXPECT_EQ(queueRtt(), 70);

  router->SetNackGenerator(gen);
  router->HandleRTTUpdate(100);  // 0.75*100 + 0.25*70
  EXPECT_EQ(told, (std::vector<uint32_t>{100}));
  // 75 + 17.5 = 92.5, cut to 92.
  EXPECT_EQ(queueRtt(), 92);

  router->HandleXRRTT(0);  // any value, 0 included, takes over: 0 resets to 70
  EXPECT_TRUE(router->RTTFromXR());
  EXPECT_EQ(queueRtt(), 70);
  router->SetRTT(400);
  router->HandleRTTUpdate(400);
  // Had either 400 been applied, the result would have been at least 0.75 * 400 + 0.25 * 70 = 317.
  EXPECT_EQ(queueRtt(), 70) << "other sources ignored once extended reports measured";
  EXPECT_EQ(told, (std::vector<uint32_t>{100, 400})) << "the callback still hears receiver-report RTTs";
  router->HandleXRRTT(200);
  // The reset value is the old RTT here: 0.75 * 200 + 0.25 * 70 = 167.5, cut to 167.
  EXPECT_EQ(queueRtt(), 167);
}

// Sends one receiver report and one extended report through a publisher's chain and a
// subscriber's. The publisher must pass on the first RTT and drop the second; the subscriber,
// having no callback, must do the reverse.
TEST(DefaultChain, RttWiring) {
  const auto now = rtpfeedback::ToNtpTime(rtpfeedback::WallClock::now()).Compact();
  // Compact NTP time counts 1/65536 s, and 0.1 * 65536 is 6553.6, rounded up.
  const uint32_t tenthSecond = 6554;
  struct Case {
    const char* name;
    bool isSender, onRTT;
    bool rrHeard, xrTakesOver;
  };
  const Case cases[] = {
      {"publisher", true, true, true, false},
      {"subscriber", false, false, false, true},
  };
  for (const auto& c : cases) {
    // Declared before the router and the chain because the callback keeps a reference to it.
    std::atomic<uint32_t> heard{0};
    auto router = std::make_shared<RTTRouter>(c.onRTT ? std::function<void(uint32_t)>([&](uint32_t r) { heard = r; })
                                                      : nullptr);
    wi::Registry reg;
    RegisterDefaultInterceptors({.IsSender = c.isSender}, reg, router);
    auto chain = Build(reg);
    Source in;
    auto reader = chain->BindRTCPReader(in.RTCP());
    wi::StreamInfo remote;
    remote.SSRC = 0x5151;
    chain->BindRemoteStream(remote, Source().RTP());

    // The report claims no delay at the receiver, so the whole tenth of a second counts as RTT.
    in.Push(RTCPBytes({rtcp::ReceiverReport{.ssrc = 1, .reports = {{.ssrc = 2, .lastSenderReport = now - tenthSecond}}}}));
    in.Push(RTCPBytes({rtcp::ExtendedReport{
        .senderSSRC = 1,
        .reports = {rtcp::DLRRReportBlock{.reports = {{.ssrc = remote.SSRC, .lastRR = now - tenthSecond, .dlrr = 0}}}}}}));
    std::vector<uint8_t> buf(1500);
    wi::Attributes a1, a2;
    ASSERT_TRUE(reader->Read(buf, a1).has_value());
    ASSERT_TRUE(reader->Read(buf, a2).has_value());
    if (c.rrHeard) {
      // The lower bound is the 100 ms built into the report; the wide upper one allows for a slow
      // run, since real time keeps passing after `now` was taken.
      EXPECT_GE(heard.load(), 100u) << c.name;
      EXPECT_LT(heard.load(), 5000u) << c.name;
    } else {
      EXPECT_EQ(heard.load(), 0u) << c.name;
    }
    EXPECT_EQ(router->RTTFromXR(), c.xrTakesOver) << c.name;
    EXPECT_FALSE(chain->Close());
  }
}

}  // namespace
}  // namespace ruzodoz::interceptor
