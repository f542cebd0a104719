/*
 * Checks interceptor chains, the registry that builds them and the small lookup and cache types,
 * with packets held in memory and no network. Order is observed through tracing interceptors that
 * append their names to one vector owned by the test. A test registers factories, builds a chain,
 * binds sinks or sources to it, moves a packet through and compares the trace with the expected
 * path. The remaining tests call the pass-through interceptor, the attribute cache and the stream
 * lookups directly.
 */
#include "webrtc/interceptor/interceptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace webrtc::interceptor {
namespace {

using testing::RTCPBytes;
using testing::RTPBytes;

// Notes its name in a shared trace at every packet it sees, on every path.
class Tracer : public Interceptor {
 public:
  // The trace is borrowed and shared by the tracers of a chain, so it must outlive them. It has no
  // lock, so a test has to drive its chain from one thread.
  Tracer(std::string name, std::vector<std::string>* trace) : name_(std::move(name)), trace_(trace) {}

  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo&, std::shared_ptr<RTPWriter> w) override {
    // The closure owns w but holds only a plain pointer to the tracer, so the chain has to stay
    // alive for as long as a writer or reader bound through it is used.
    return RTPWriterFunc([this, w](const rtp::Header& h, std::span<const uint8_t> p, const Attributes& a) {
      // Noted before the packet is passed on, so a write is traced in the order in which the
      // wrappers are entered.
      trace_->push_back("w:" + name_);
      return w->Write(h, p, a);
    });
  }
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo&, std::shared_ptr<RTPReader> r) override {
    return RTPReaderFunc([this, r](std::span<uint8_t> b, Attributes& a) {
      // The inner read has to come first. The outermost reader belongs to the last registered
      // tracer, so noting the name before this call would give third, second, first; noting it on
      // the way back gives the order in which the packet comes up. The name is noted even when the
      // read fails.
      auto n = r->Read(b, a);
      trace_->push_back("r:" + name_);
      return n;
    });
  }
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> w) override {
    return RTCPWriterFunc([this, w](std::span<const rtcp::Packet> p, const Attributes& a) {
      trace_->push_back("cw:" + name_);
      return w->Write(p, a);
    });
  }
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> r) override {
    return RTCPReaderFunc([this, r](std::span<uint8_t> b, Attributes& a) {
      auto n = r->Read(b, a);
      trace_->push_back("cr:" + name_);
      return n;
    });
  }
  core::Error Close() override {
    trace_->push_back("close:" + name_);
    return closeErr_;
  }
  void UnbindLocalStream(const StreamInfo&) override { trace_->push_back("ul:" + name_); }
  void UnbindRemoteStream(const StreamInfo&) override { trace_->push_back("ur:" + name_); }

  // Holds no error by default, so Close succeeds; TracerFactory sets it after construction to make
  // a chosen tracer fail.
  core::Error closeErr_;

 private:
  std::string name_;
  std::vector<std::string>* trace_;
};

// Returns a factory that makes a new Tracer on each call. The closure copies its arguments, but
// the trace is copied as a pointer, so tracers from several factories write to the same vector.
std::shared_ptr<Factory> TracerFactory(std::string name, std::vector<std::string>* trace,
                                       core::Error closeErr = {}) {
  return FactoryFunc([=](const std::string&) -> core::Result<std::shared_ptr<Interceptor>> {
    auto t = std::make_shared<Tracer>(name, trace);
    t->closeErr_ = closeErr;
    return t;
  });
}

TEST(ChainTest, LocalTrackPacketMeetsLastRegisteredFirst) {
  std::vector<std::string> trace;
  Registry reg;
  reg.Add(TracerFactory("first", &trace));
  reg.Add(TracerFactory("second", &trace));
  reg.Add(TracerFactory("third", &trace));
  auto chain = reg.Build("pc");
  ASSERT_TRUE(chain);

  testing::RTPSink network;
  // The bottom writer adds its own entry before recording the packet, which shows that it is
  // reached after the last wrapper and not in between.
  auto writer = (*chain)->BindLocalStream(StreamInfo{}, RTPWriterFunc([&](const rtp::Header& h, std::span<const uint8_t> p, const Attributes& a) {
                                            trace.push_back("network");
                                            return network.Writer()->Write(h, p, a);
                                          }));
  rtp::Header h;
  h.sequenceNumber = 7;
  std::vector<uint8_t> payload{1, 2, 3};
  ASSERT_TRUE(writer->Write(h, payload, Attributes{}));
  EXPECT_EQ(trace, (std::vector<std::string>{"w:third", "w:second", "w:first", "network"}));
  ASSERT_EQ(network.Sent().size(), 1u);
  EXPECT_EQ(network.Sent()[0].header.sequenceNumber, 7);

  // Reads come up from the network: the first registered sees the packet first.
  trace.clear();
  // One source serves both the RTP and the RTCP reader from a single queue, so each packet is
  // pushed and read before one of the other kind is queued.
  testing::Source src;
  src.Push(RTPBytes(h, payload));
  auto reader = (*chain)->BindRemoteStream(StreamInfo{}, src.RTP());
  std::vector<uint8_t> buf(1500);
  Attributes attrs;
  ASSERT_TRUE(reader->Read(buf, attrs));
  EXPECT_EQ(trace, (std::vector<std::string>{"r:first", "r:second", "r:third"}));

  trace.clear();
  testing::RTCPSink rtcpOut;
  auto rw = (*chain)->BindRTCPWriter(rtcpOut.Writer());
  std::vector<rtcp::Packet> pli{rtcp::PictureLossIndication{1, 2}};
  ASSERT_TRUE(rw->Write(pli, Attributes{}));
  // RTCP follows the same rule as RTP: writes go from the last registered down to the first, and
  // the reads below come up the other way.
  EXPECT_EQ(trace, (std::vector<std::string>{"cw:third", "cw:second", "cw:first"}));

  trace.clear();
  src.Push(RTCPBytes(pli));
  auto rr = (*chain)->BindRTCPReader(src.RTCP());
  Attributes a2;
  ASSERT_TRUE(rr->Read(buf, a2));
  EXPECT_EQ(trace, (std::vector<std::string>{"cr:first", "cr:second", "cr:third"}));

  trace.clear();
  (*chain)->UnbindLocalStream(StreamInfo{});
  (*chain)->UnbindRemoteStream(StreamInfo{});
  // An Error converts to true when it holds a failure, so false here means that the whole chain
  // closed without one.
  EXPECT_FALSE((*chain)->Close());
  // Unbinding and closing are not nested like the packet paths: the chain simply walks its
  // interceptors in registration order.
  EXPECT_EQ(trace, (std::vector<std::string>{"ul:first", "ul:second", "ul:third", "ur:first", "ur:second",
                                             "ur:third", "close:first", "close:second", "close:third"}));
}

TEST(ChainTest, CloseReportsEveryFailureAndWrapsTheFirst) {
  std::vector<std::string> trace;
  core::Error e1 = core::Error::New("one failed");
  core::Error e2 = core::Error::New("two failed");
  Registry reg;
  reg.Add(TracerFactory("a", &trace, e1));
  // A tracer that closes well sits between the two failing ones, so the test also shows that it
  // adds nothing to the error text.
  reg.Add(TracerFactory("b", &trace));
  reg.Add(TracerFactory("c", &trace, e2));
  auto chain = reg.Build("pc");
  ASSERT_TRUE(chain);
  core::Error err = (*chain)->Close();
  ASSERT_TRUE(err);
  // Only the first failure is wrapped and can be matched with Is; the second appears in the text
  // alone.
  EXPECT_TRUE(core::Is(err, e1));
  EXPECT_EQ(err.Text(), "one failed; two failed");
  EXPECT_EQ(trace.size(), 3u) << "every interceptor is closed";
}

TEST(RegistryTest, FactoryErrorStopsBuildAndClosesWhatWasMade) {
  std::vector<std::string> trace;
  core::Error boom = core::Error::New("no pacer");
  Registry reg;
  reg.Add(TracerFactory("a", &trace));
  reg.Add(FactoryFunc([&](const std::string&) -> core::Result<std::shared_ptr<Interceptor>> { return core::Fail(boom); }));
  // If this factory were run, its tracer would be closed with the others and leave "close:never"
  // in the trace, so the exact comparison below also proves that the build stopped before it.
  reg.Add(TracerFactory("never", &trace));
  auto chain = reg.Build("pc");
  ASSERT_FALSE(chain);
  EXPECT_TRUE(core::Is(chain.error(), boom));
  EXPECT_EQ(trace, (std::vector<std::string>{"close:a"}));

  Registry empty;
  // A factory may report success and still hand back a null pointer. Build has to turn that into
  // an error, or the chain would later call through the null pointer when a stream is bound.
  empty.Add(FactoryFunc([](const std::string&) -> core::Result<std::shared_ptr<Interceptor>> { return nullptr; }));
  auto bad = empty.Build("pc");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), ErrNoInterceptor));
}

TEST(RegistryTest, EachBuildMakesNewInterceptorsWithTheGivenID) {
  std::vector<std::string> ids;
  Registry reg;
  reg.Add(FactoryFunc([&](const std::string& id) -> core::Result<std::shared_ptr<Interceptor>> {
    ids.push_back(id);
    return std::make_shared<NoOp>();
  }));
  auto a = reg.Build("pc-1");
  auto b = reg.Build("pc-2");
  ASSERT_TRUE(a && b);
  // The cast relies on Build returning a Chain even for a single factory, not that factory's bare
  // interceptor.
  auto* ca = dynamic_cast<Chain*>(a->get());
  auto* cb = dynamic_cast<Chain*>(b->get());
  ASSERT_TRUE(ca && cb);
  // Both chains are still alive here, so different addresses really mean different interceptors.
  EXPECT_NE(ca->Interceptors()[0], cb->Interceptors()[0]);
  EXPECT_EQ(ids, (std::vector<std::string>{"pc-1", "pc-2"}));
}

TEST(NoOpTest, PassesArgumentsThrough) {
  NoOp n;
  auto w = RTPWriterFunc([](const rtp::Header&, std::span<const uint8_t>, const Attributes&) -> core::Result<size_t> { return 0; });
  auto r = RTPReaderFunc([](std::span<uint8_t>, Attributes&) -> core::Result<size_t> { return 0; });
  auto cw = RTCPWriterFunc([](std::span<const rtcp::Packet>, const Attributes&) -> core::Result<size_t> { return 0; });
  auto cr = RTCPReaderFunc([](std::span<uint8_t>, Attributes&) -> core::Result<size_t> { return 0; });
  // Comparing the shared pointers proves that the same object comes back, not a wrapper that
  // merely behaves alike.
  EXPECT_EQ(n.BindLocalStream(StreamInfo{}, w), w);
  EXPECT_EQ(n.BindRemoteStream(StreamInfo{}, r), r);
  EXPECT_EQ(n.BindRTCPWriter(cw), cw);
  EXPECT_EQ(n.BindRTCPReader(cr), cr);
  EXPECT_FALSE(n.Close());
}

TEST(AttributesTest, CachedHeaderFollowsTheBytes) {
  rtp::Header h1;
  h1.sequenceNumber = 1;
  h1.ssrc = 10;
  rtp::Header h2 = h1;
  h2.sequenceNumber = 2;
  // The two packets have the same length and differ only in sequence number, so a cache that
  // compared sizes alone would return the wrong header.
  auto b1 = RTPBytes(h1, {9, 9});
  auto b2 = RTPBytes(h2, {9, 9});
  Attributes a;
  auto g1 = a.GetRTPHeader(b1);
  ASSERT_TRUE(g1);
  EXPECT_EQ(g1->sequenceNumber, 1);
  // Same Attributes, other packet: never the stale header.
  auto g2 = a.GetRTPHeader(b2);
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->sequenceNumber, 2);
  // Two bytes are too short for the 12-byte fixed RTP header. The call must fail even though a
  // good header from an earlier packet is cached in the same Attributes.
  std::vector<uint8_t> junk{0x00, 0x01};
  EXPECT_FALSE(a.GetRTPHeader(junk));

  // The same bag now caches RTCP as well. These two packets differ only in the media SSRC, 2
  // against 3, which shows below which bytes were parsed.
  auto c1 = RTCPBytes({rtcp::PictureLossIndication{1, 2}});
  auto c2 = RTCPBytes({rtcp::PictureLossIndication{1, 3}});
  auto p1 = a.GetRTCPPackets(c1);
  auto p2 = a.GetRTCPPackets(c2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(std::get<rtcp::PictureLossIndication>((*p1)[0]).mediaSSRC, 2u);
  EXPECT_EQ(std::get<rtcp::PictureLossIndication>((*p2)[0]).mediaSSRC, 3u);
}

TEST(StreamInfoTest, FeedbackAndExtensionLookups) {
  StreamInfo info;
  info.RTCPFeedback = {{"nack", "pli"}, {"transport-cc", ""}};
  info.RTPHeaderExtensions = {{std::string(kTransportCCURI), 5}};
  EXPECT_FALSE(info.HasFeedback("nack"));  // "nack pli" is not generic NACK
  EXPECT_TRUE(info.HasFeedback("nack", "pli"));
  EXPECT_TRUE(info.HasFeedback("transport-cc"));
  EXPECT_EQ(info.HeaderExtensionID(kTransportCCURI), 5);
  // An extension that was not negotiated gives 0, so callers can test the result without a
  // separate lookup.
  EXPECT_EQ(info.HeaderExtensionID(kSDESMidURI), 0);
}

}  // namespace
}  // namespace webrtc::interceptor
