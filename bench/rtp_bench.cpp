// Send path of one video frame: packetize, then serialise every packet; and the RTCP work that
// follows it (NACK and TWCC feedback).
#include <benchmark/benchmark.h>

#include <random>

#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/rtcp/packets.h"
#include "webrtc/rtp/packetizer.h"

namespace {

std::vector<uint8_t> RandomFrame(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> f(n);
  for (auto& b : f) b = static_cast<uint8_t>(rng());
  return f;
}

// A 20 kB VP8 frame at MTU 1200: packetize and marshal every packet into one reused buffer.
void BM_VP8PacketizeAndMarshal(benchmark::State& state) {
  const auto frame = RandomFrame(static_cast<size_t>(state.range(0)));
  auto pk = webrtc::rtp::NewPacketizer(1200, 96, 0x1234, std::make_shared<webrtc::codec::VP8Payloader>(true),
                                       webrtc::rtp::NewRandomSequencer(), 90000);
  std::vector<uint8_t> wire(1500);
  size_t packets = 0;
  for (auto _ : state) {
    auto pkts = pk->Packetize(frame, 3000);
    for (const auto& p : pkts) {
      auto n = p.MarshalTo(wire);
      benchmark::DoNotOptimize(n);
    }
    packets += pkts.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  state.counters["packets/frame"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VP8PacketizeAndMarshal)->Arg(20000);

// The same with a fresh vector per packet (Marshal()), as a writer without a buffer pool does.
void BM_VP8PacketizeAndMarshalAlloc(benchmark::State& state) {
  const auto frame = RandomFrame(20000);
  auto pk = webrtc::rtp::NewPacketizer(1200, 96, 0x1234, std::make_shared<webrtc::codec::VP8Payloader>(true),
                                       webrtc::rtp::NewRandomSequencer(), 90000);
  for (auto _ : state) {
    auto pkts = pk->Packetize(frame, 3000);
    for (const auto& p : pkts) benchmark::DoNotOptimize(p.Marshal());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_VP8PacketizeAndMarshalAlloc);

// Receive side: parse the packets of a 20 kB frame and reassemble it.
void BM_VP8UnmarshalAndAssemble(benchmark::State& state) {
  const auto frame = RandomFrame(20000);
  auto pk = webrtc::rtp::NewPacketizer(1200, 96, 0x1234, std::make_shared<webrtc::codec::VP8Payloader>(true),
                                       webrtc::rtp::NewRandomSequencer(), 90000);
  std::vector<std::vector<uint8_t>> wire;
  for (const auto& p : pk->Packetize(frame, 3000)) wire.push_back(*p.Marshal());
  webrtc::codec::VP8FrameAssembler a;
  for (auto _ : state) {
    for (const auto& w : wire) {
      auto p = webrtc::rtp::Packet::Unmarshal(w);
      benchmark::DoNotOptimize(a.Push(*p));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_VP8UnmarshalAndAssemble);

// One second of TWCC feedback at 1000 packets/s with 2 % loss: build, marshal, parse.
void BM_TWCCBuildMarshalParse(benchmark::State& state) {
  std::vector<webrtc::rtcp::PacketArrival> arrivals;
  for (uint16_t i = 0; i < 1000; ++i) {
    if (i % 50 != 7) arrivals.push_back({static_cast<uint16_t>(60000 + i), 1'000'000 + int64_t{i} * 1000});
  }
  for (auto _ : state) {
    auto fb = webrtc::rtcp::BuildTransportLayerCC(1, 2, 0, arrivals);
    for (const auto& p : fb) {
      auto raw = p.Marshal();
      benchmark::DoNotOptimize(webrtc::rtcp::Unmarshal(*raw));
    }
  }
}
BENCHMARK(BM_TWCCBuildMarshalParse);

}  // namespace
