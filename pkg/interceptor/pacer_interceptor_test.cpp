/*
 * Runs the pacing interceptor against a stub pacer that only queues, so a test can tell a paced
 * packet (in the queue) from one written straight through (in the sink). The fixture gets its
 * interceptor from a factory, keeps the stub made along the way and binds one stream whose writer
 * ends in the sink. Paced packets reach the sink when a test calls Flush. Further tests cover the
 * buffer pool, a factory error and several streams writing at once.
 */
#include "pkg/interceptor/pacer_interceptor.h"

#include <gtest/gtest.h>

#include <thread>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace ruzodoz::interceptor {
namespace {

namespace rtp = webrtc::rtp;

// Records what the adapter hands it; sends on demand.
class StubPacer : public pacer::Pacer {
 public:
  void Enqueue(pacer::Packet p) override {
    std::lock_guard l(mu);
    queued.push_back(std::move(p));
  }
  void SetBitrate(int) override {}
  void SetInterval(core::Duration) override {}
  void Start() override { ++starts; }
  void Stop() override { ++stops; }

  // Sends everything queued, in order.
  void Flush() {
    // The queue is swapped out under the lock and sent without it, so other threads can go on
    // queueing meanwhile, and two flushes at once each get their own batch.
    std::vector<pacer::Packet> q;
    {
      std::lock_guard l(mu);
      q.swap(queued);
    }
    for (auto& p : q) {
      auto r = p.Writer(p.Header, p.Payload);
      EXPECT_TRUE(r.has_value());
      // The buffer goes back only after the write has returned, so no other packet can take it
      // while this one is being sent. Pool is null for a packet larger than the pooled sizes.
      if (p.Pool) p.Pool->Put(std::move(p.PoolEntity));
    }
  }
  size_t Queued() {
    std::lock_guard l(mu);
    return queued.size();
  }

  // Guards queued. The single-threaded tests read queued directly, without the lock.
  std::mutex mu;
  std::vector<pacer::Packet> queued;
  std::atomic<int> starts{0}, stops{0};
};

class StubPacerFactory : public pacer::Factory {
 public:
  core::Result<std::shared_ptr<pacer::Pacer>> NewPacer() override {
    // A set error wins, and last then keeps its earlier value.
    if (fail) return core::Fail(fail);
    last = std::make_shared<StubPacer>();
    return last;
  }
  core::Error fail;
  std::shared_ptr<StubPacer> last;
};

// Has no CSRCs or extensions, so it serialises to the bare 12 bytes that the size checks below
// count on.
rtp::Header Hdr(uint16_t seq) {
  rtp::Header h;
  h.ssrc = 0x1111;
  h.payloadType = 96;
  h.sequenceNumber = seq;
  return h;
}

class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = std::make_shared<StubPacerFactory>();
    auto ic = NewPacerInterceptorFactory(factory_)->NewInterceptor("pc");
    ASSERT_TRUE(ic.has_value());
    ic_ = *ic;
    // Must follow NewInterceptor, because the stub does not exist until the factory is asked for a
    // pacer.
    pacer_ = factory_->last;
    writer_ = ic_->BindLocalStream(wi::StreamInfo{}, sink_.Writer());
  }

  std::shared_ptr<StubPacerFactory> factory_;
  std::shared_ptr<wi::Interceptor> ic_;
  std::shared_ptr<StubPacer> pacer_;
  wi::testing::RTPSink sink_;
  std::shared_ptr<wi::RTPWriter> writer_;
};

TEST_F(PacerTest, NewPacketsArePacedRetransmissionsGoAtOnce) {
  struct Step {
    uint16_t seq;
    bool paced;
  };
  // The order matters: a paced number becomes the newest, while a retransmission leaves it alone.
  // 1001 - 32767 wraps to 33770 and does not move the newest from 1001. 1001 + 0x8000 is 33769 and
  // does, which is why 1002 then counts as old.
  const Step steps[] = {
      {1000, true},                                   // first of the stream
      {1000, false},                                  // repeats the last new number
      {1001, true},
      {999, false},
      {static_cast<uint16_t>(1001 - 32767), false},   // 32767 behind
      {static_cast<uint16_t>(1001 + 0x8000), true},   // exactly 32768 ahead: new
      {1002, false},                                  // 32767 behind the last
      {1001, true},                                   // 32768 either way: new
  };
  for (const auto& s : steps) {
    size_t queued = pacer_->Queued();
    size_t sent = sink_.Sent().size();
    auto r = writer_->Write(Hdr(s.seq), std::vector<uint8_t>(20, 7), wi::Attributes{});
    ASSERT_TRUE(r.has_value()) << s.seq;
    // 12 header bytes plus 20 of payload, the same whether the packet was queued or sent.
    EXPECT_EQ(*r, 32u);
    EXPECT_EQ(pacer_->Queued(), queued + (s.paced ? 1 : 0)) << s.seq;
    EXPECT_EQ(sink_.Sent().size(), sent + (s.paced ? 0 : 1)) << s.seq;
  }
}

TEST_F(PacerTest, PacketCarriesACopyAndWritesThroughTheNextWriter) {
  rtp::Header h = Hdr(42);
  h.marker = true;
  h.csrc = {0xAA, 0xBB};
  ASSERT_FALSE(h.SetExtension(3, std::vector<uint8_t>{1, 2, 3}));  // one-byte profile: 4 + 4 padded
  std::vector<uint8_t> payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  // Fixed header, two CSRCs of 4 bytes each, the extension block, then the payload: 128 bytes.
  const size_t expectSize = 12 + 8 + 8 + payload.size();

  auto r = writer_->Write(h, payload, wi::Attributes{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, expectSize);
  payload.assign(payload.size(), 0xFF);  // the caller's buffer may be reused at once
  h.sequenceNumber = 0;

  ASSERT_EQ(pacer_->queued.size(), 1u);
  const auto& p = pacer_->queued[0];
  EXPECT_EQ(p.Size(), expectSize);
  EXPECT_EQ(p.Header.sequenceNumber, 42);
  EXPECT_TRUE(p.Header.marker);
  EXPECT_EQ(p.Header.csrc, (std::vector<uint32_t>{0xAA, 0xBB}));
  ASSERT_TRUE(p.Header.GetExtension(3).has_value());
  EXPECT_EQ(p.Header.GetExtension(3)->size(), 3u);
  ASSERT_EQ(p.Payload.size(), 100u);
  EXPECT_EQ(p.Payload[99], 99);
  EXPECT_TRUE(p.Extensions.empty());
  // 128 bytes come from the 500-byte pool, and the buffer keeps its full size instead of shrinking
  // to the packet.
  EXPECT_EQ(p.PoolEntity->size(), 500u);
  EXPECT_EQ(sink_.Sent().size(), 0u) << "nothing leaves before the pacer sends it";

  pacer_->Flush();
  auto sent = sink_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.sequenceNumber, 42);
  EXPECT_EQ(sent[0].payload.size(), 100u);
  EXPECT_EQ(sent[0].payload[50], 50);
}

TEST_F(PacerTest, BufferSizes) {
  struct Case {
    size_t payload;  // plus a 12-byte header
    size_t buffer;
    bool pooled;
  };
  // The edges with the header added: 488 + 12 fills a 500-byte buffer exactly, 489 + 12 moves up
  // to 1500, and 1489 + 12 = 1501 exceeds the largest pool and gets an unpooled buffer of just
  // that size.
  const Case cases[] = {
      {1, 500, true}, {488, 500, true}, {489, 1500, true}, {1488, 1500, true}, {1489, 1501, false}, {3000, 3012, false},
  };
  // Rising numbers keep each packet new; a repeated one would bypass the queue that is inspected
  // below.
  uint16_t seq = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(writer_->Write(Hdr(seq++), std::vector<uint8_t>(c.payload), wi::Attributes{}).has_value());
    const auto& p = pacer_->queued.back();
    EXPECT_EQ(p.PoolEntity->size(), c.buffer) << c.payload;
    EXPECT_EQ(p.Pool != nullptr, c.pooled) << c.payload;
    EXPECT_EQ(p.Payload.size(), c.payload);
  }
}

TEST_F(PacerTest, StartsWithRtcpWriterAndStopsOnClose) {
  EXPECT_EQ(pacer_->starts, 0);
  wi::testing::RTCPSink rtcp;
  auto w = rtcp.Writer();
  // Binding hands back the same writer, so RTCP is not paced; its effect is to start the pacer.
  EXPECT_EQ(ic_->BindRTCPWriter(w), w);
  EXPECT_EQ(pacer_->starts, 1);
  EXPECT_FALSE(ic_->Close());
  EXPECT_EQ(pacer_->stops, 1);
}

TEST_F(PacerTest, SerialisationErrorIsReturned) {
  rtp::Header h = Hdr(7);
  // The CSRC count is a 4-bit field, so 15 is the limit.
  h.csrc.assign(16, 1);  // more than an RTP header can carry
  auto r = writer_->Write(h, std::vector<uint8_t>(10), wi::Attributes{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(pacer_->Queued(), 0u);
}

TEST(PacerFactory, PacerErrorMakesNoInterceptor) {
  auto pf = std::make_shared<StubPacerFactory>();
  pf->fail = core::Error::New("no pacing today");
  auto ic = NewPacerInterceptorFactory(pf)->NewInterceptor("pc");
  ASSERT_FALSE(ic.has_value());
  EXPECT_TRUE(core::Is(ic.error(), pf->fail));
}

TEST(PacketPool, ReusesBuffersOfItsSize) {
  auto pool = NewPacketPool({500, 1500});
  auto [a, pa] = pool->Get(100);
  ASSERT_TRUE(pa);
  auto* raw = a.get();
  pa->Put(std::move(a));
  auto [b, pb] = pool->Get(400);
  EXPECT_EQ(b.get(), raw);
  // b is still out at this point, so an idle count of zero shows that the odd-sized buffer was not
  // kept.
  pb->Put(std::make_shared<std::vector<uint8_t>>(10));  // not its size: dropped
  EXPECT_EQ(pb->Idle(), 0u);
}

TEST(PacerConcurrency, StreamsWriteFromTheirOwnThreads) {
  auto pf = std::make_shared<StubPacerFactory>();
  auto ic = *NewPacerInterceptorFactory(pf)->NewInterceptor("pc");
  wi::testing::RTPSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto w = ic->BindLocalStream(wi::StreamInfo{}, sink.Writer());
      for (int i = 0; i < 500; ++i) {
        // Each tenth packet steps back by three: i = 9 sends 6 after 8 and goes straight out, and
        // i = 10 is again ahead of 8.
        uint16_t seq = static_cast<uint16_t>(i - (i % 10 == 9 ? 3 : 0));
        rtp::Header h = Hdr(seq);
        h.ssrc = static_cast<uint32_t>(t);
        // Payloads run from 0 to 1100 bytes, so both pool sizes are used from all threads.
        ASSERT_TRUE(w->Write(h, std::vector<uint8_t>(100 * (i % 12)), wi::Attributes{}).has_value());
        if (i % 50 == 0) pf->last->Flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Sends what was queued after the last flush inside the threads; without it the total would fall
  // short.
  pf->last->Flush();
  EXPECT_EQ(sink.Sent().size(), 4u * 500u);
}

}  // namespace
}  // namespace ruzodoz::interceptor
