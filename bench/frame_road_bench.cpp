// The road of one frame on the send side: packetize a 20 kB VP8 frame, pass every packet through
// the default interceptor chain of a publisher, SRTP-protect it. The network write is left out.
#include <benchmark/benchmark.h>

#include "bench/bench_srtp.h"
#include "pkg/interceptor/default_chain.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/media/codec.h"
#include "webrtc/rtp/packetizer.h"
#include "webrtc/srtp/srtp.h"

namespace {

namespace wi = webrtc::interceptor;

// One publisher's send side, built once and then driven frame by frame: SendFrame splits the
// frame, each packet goes through writer into the chain, and the chain ends in the lambda that
// marshals and protects it in buf. That lambda holds this, so a Road must stay at the address
// where it was built.
struct Road {
  std::shared_ptr<wi::Interceptor> chain;
  std::shared_ptr<wi::RTPWriter> writer;
  std::shared_ptr<webrtc::rtp::Packetizer> packetizer;
  std::unique_ptr<webrtc::srtp::Context> srtp;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> buf;
  size_t bytesOut = 0;

  explicit Road(webrtc::srtp::Profile profile) {
    wi::Registry registry;
    auto rtt = std::make_shared<ruzodoz::interceptor::RTTRouter>([](uint32_t) {});
    ruzodoz::interceptor::RegisterDefaultInterceptors({nullptr, 0, true}, registry, rtt);
    chain = *registry.Build("bench");
    // RTCP from the chain ends here: it reports zero bytes and sends nothing, so no feedback
    // traffic enters the figures.
    chain->BindRTCPWriter(wi::RTCPWriterFunc(
        [](std::span<const webrtc::rtcp::Packet>, const wi::Attributes&) -> core::Result<size_t> {
          return size_t{0};
        }));
    srtp = bench::NewSRTP(profile);
    // SSRC, payload type and clock rate repeat what the packetizer below is given, so the chain
    // sees packets that match the stream it was bound to.
    wi::StreamInfo info;
    info.ID = "bench";
    info.SSRC = 0x1234;
    info.PayloadType = 96;
    info.MimeType = "video/VP8";
    info.ClockRate = 90000;
    info.RTCPFeedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
    info.RTPHeaderExtensions = {{std::string(webrtc::kTransportCCURI), 3}};
    writer = chain->BindLocalStream(
        info, wi::RTPWriterFunc([this](const webrtc::rtp::Header& h, std::span<const uint8_t> payload,
                                       const wi::Attributes&) -> core::Result<size_t> {
          // As the peer connection's bottom writer and transport do it: one reused buffer.
          auto n = webrtc::rtp::MarshalUnpadded(h, payload, buf);
          if (!n) return n;
          if (auto err = srtp->ProtectRtpInPlace(buf)) return core::Fail(err);
          bytesOut += buf.size();
          return buf.size();
        }));
    packetizer = webrtc::rtp::NewPacketizer(1200, 96, 0x1234, *webrtc::codec::NewPayloader("video/VP8"),
                                            webrtc::rtp::NewRandomSequencer(), 90000);
    frame.resize(20000);
    // A fixed pattern, the same in every run; the cast wraps it at 256, so byte 36 is 255 and byte
    // 37 is 6.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
    frame[0] = 0x10;
  }
  ~Road() { chain->Close(); }

  size_t SendFrame() {
    size_t packets = 0;
    wi::Attributes attrs;
    // With packets capped at 1200 bytes, 20000 bytes need at least 17 of them. The 5999 is in
    // ticks of the 90 kHz clock, about 66.7 ms a frame.
    for (auto& p : packetizer->Packetize(frame, 5999)) {
      auto r = writer->Write(p.header, p.payload, attrs);
      benchmark::DoNotOptimize(r);
      ++packets;
    }
    return packets;
  }
};

void RunRoad(benchmark::State& state, webrtc::srtp::Profile profile) {
  Road road(profile);
  size_t packets = 0;
  // Setup stays outside the timed loop, and one Road serves all iterations, so sequence numbers
  // and SRTP state carry on from frame to frame.
  for (auto _ : state) packets += road.SendFrame();
  // Throughput counts frame bytes going in, 20000 an iteration, without RTP headers or SRTP tags.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * road.frame.size()));
  state.counters["packets/frame"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}

void BM_FrameRoadGCM(benchmark::State& state) { RunRoad(state, webrtc::srtp::Profile::kAeadAes128Gcm); }
void BM_FrameRoadCMSHA1(benchmark::State& state) {
  RunRoad(state, webrtc::srtp::Profile::kAes128CmHmacSha1_80);
}
BENCHMARK(BM_FrameRoadGCM);
BENCHMARK(BM_FrameRoadCMSHA1);

}  // namespace
