// Data-channel throughput between two of our peer connections on 127.0.0.1 (ICE, DTLS, SCTP
// for real), and the time from offer to an open channel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "core/channel.h"
#include "webrtc/pc/peer_connection.h"

namespace {

using namespace std::chrono_literals;

// Both ends use the same settings and are tied to the loopback address.
std::shared_ptr<webrtc::PeerConnection> NewPC() {
  webrtc::MediaEngine me;
  (void)me.RegisterDefaultCodecs();
  webrtc::SettingEngine se;
  se.LocalAddresses = {"127.0.0.1"};
  se.SetDTLSRetransmissionInterval(100ms);
  return *webrtc::API(me, se, webrtc::interceptor::Registry{}).NewPeerConnection({});
}

// Passes the candidates of one connection to the other. The weak pointer matters because Connect
// links both directions: with shared pointers the two callbacks would keep both connections alive.
void Trickle(const std::shared_ptr<webrtc::PeerConnection>& from,
             const std::shared_ptr<webrtc::PeerConnection>& to) {
  std::weak_ptr<webrtc::PeerConnection> weak = to;
  from->OnICECandidate([weak](std::optional<webrtc::ICECandidate> c) {
    auto pc = weak.lock();
    if (!pc || !c) return;
    // A candidate can arrive before the other side has its remote description. That one error is
    // retried every 5 ms for about a second; success or another error ends the loop.
    for (int i = 0; i < 200; ++i) {
      if (!core::Is(pc->AddICECandidate(c->ToJSON()), webrtc::ErrNoRemoteDescription)) return;
      std::this_thread::sleep_for(5ms);
    }
  });
}

struct Pair {
  std::shared_ptr<webrtc::PeerConnection> a = NewPC(), b = NewPC();
  std::shared_ptr<webrtc::DataChannel> sender, receiver;
  // Atomic because the message callback adds to it while the benchmark thread polls it.
  std::atomic<uint64_t> received{0};

  // Offer, answer and wait for the channel to open on both sides.
  bool Connect() {
    // Set before the descriptions, since gathering starts with SetLocalDescription and early
    // candidates would otherwise be missed.
    Trickle(a, b);
    Trickle(b, a);
    core::Channel<std::shared_ptr<webrtc::DataChannel>> remote(1);
    b->OnDataChannel([&](std::shared_ptr<webrtc::DataChannel> dc) { remote.TrySend(dc); });
    // Created before the offer, so that the offer includes the data channel section.
    sender = *a->CreateDataChannel("bench");
    auto offer = *a->CreateOffer();
    a->SetLocalDescription(offer);
    b->SetRemoteDescription(offer);
    auto answer = *b->CreateAnswer();
    b->SetLocalDescription(answer);
    a->SetRemoteDescription(answer);
    auto r = remote.ReceiveFor(10s);
    if (!r) return false;
    receiver = *r;
    // Counting is in place before Connect returns, so bytes sent by the benchmark afterwards are
    // counted.
    receiver->OnMessage([this](const webrtc::DataChannelMessage& m) { received += m.data.size(); });
    for (int i = 0; i < 1000 && sender->ReadyState() != webrtc::DataChannelState::kOpen; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return sender->ReadyState() == webrtc::DataChannelState::kOpen;
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
};

void BM_DataChannelConnect(benchmark::State& state) {
  for (auto _ : state) {
    // Built and destroyed inside the loop, so creating and closing both connections is timed too.
    Pair p;
    if (!p.Connect()) state.SkipWithError("no connection");
  }
}
BENCHMARK(BM_DataChannelConnect)->Unit(benchmark::kMillisecond)->Iterations(5);

// 4 MiB in 16 KiB messages per iteration, reliable and ordered.
void BM_DataChannelThroughput(benchmark::State& state) {
  Pair p;
  if (!p.Connect()) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<uint8_t> msg(16 * 1024, 0x5a);
  constexpr uint64_t kPerIteration = 4 * 1024 * 1024;
  uint64_t sent = 0;
  for (auto _ : state) {
    // 4 MiB in steps of 16 KiB makes 256 messages.
    for (uint64_t n = 0; n < kPerIteration; n += msg.size()) {
      while (p.sender->Send(msg)) std::this_thread::sleep_for(100us);  // queue full: wait
      // Runs on over all iterations, as received does, so the wait below compares two totals and
      // ends when everything sent so far has arrived.
      sent += msg.size();
    }
    while (p.received.load() < sent) std::this_thread::sleep_for(100us);
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_DataChannelThroughput)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
