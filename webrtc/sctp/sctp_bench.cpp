// Data-channel throughput over the in-memory pipe: reliable, ordered, no loss.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "webrtc/sctp/memory_pipe.h"
#include "webrtc/sctp/sctp_transport.h"

namespace webrtc::sctp {
namespace {

using namespace std::chrono_literals;

// Shared between the receiving handler and the measuring thread. The handlers hold it by
// shared_ptr, so it survives an early return from the benchmark.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t bytes = 0;
};

void BM_ReliableOrderedThroughput(benchmark::State& state) {
  const size_t msgSize = static_cast<size_t>(state.range(0));
  constexpr uint64_t kBytesPerIteration = 16 * 1024 * 1024;
  // A limit far above the default 2048 keeps a full queue from dropping datagrams, which would
  // bring loss recovery into the measurement.
  auto pipe = std::make_shared<testing::MemoryPipe>(testing::PipeOptions{.queueLimit = 100000},
                                                    testing::PipeOptions{.queueLimit = 100000});
  SctpTransportOptions opts;
  if (state.range(1)) opts.sendBufferSize = opts.receiveBufferSize = static_cast<uint32_t>(state.range(1));
  auto a = SctpTransport::New(pipe->SenderForA(), opts);
  auto b = SctpTransport::New(pipe->SenderForB(), opts);
  pipe->Connect(a, b);
  auto counter = std::make_shared<Counter>();
  b->OnDataChannel([counter](std::shared_ptr<DataChannel> dc) {
    dc->OnMessage([counter](const DataChannelMessage& m) {
      std::lock_guard lock(counter->mu);
      counter->bytes += m.data.size();
      counter->cv.notify_all();
    });
  });
  (void)a->Start({.isDtlsClient = true, .remoteMaxMessageSize = 262144});
  (void)b->Start({.isDtlsClient = false, .remoteMaxMessageSize = 262144});
  auto dc = a->CreateDataChannel("bench").value();
  // Opening is asynchronous, so this polls for roughly two seconds at most before going on.
  for (int i = 0; i < 2000 && dc->ReadyState() != DataChannelState::kOpen; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  std::vector<uint8_t> payload(msgSize, 0x5a);
  uint64_t target = 0;
  for (auto _ : state) {
    // The received byte count is never reset, so the target grows with it. Each iteration is 16
    // MiB, for example 256 messages of 64 KiB, and every listed message size divides it evenly.
    target += kBytesPerIteration;
    for (uint64_t sent = 0; sent < kBytesPerIteration;) {
      // Backing off above 4 MiB keeps the sender from piling up the whole iteration in memory.
      if (dc->BufferedAmount() > 4 * 1024 * 1024) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      if (dc->Send(payload)) {
        state.SkipWithError("send failed");
        return;
      }
      sent += msgSize;
    }
    std::unique_lock lock(counter->mu);
    // An iteration ends only when the receiver has the bytes, so the time covers delivery and not
    // just queueing.
    if (!counter->cv.wait_for(lock, 60s, [&] { return counter->bytes >= target; })) {
      state.SkipWithError("timed out");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(target));
  a->Close();
  b->Close();
  pipe->Stop();
}
// Message size, socket buffer sizes (0: the defaults).
BENCHMARK(BM_ReliableOrderedThroughput)
    ->Args({1024, 0})->Args({16 * 1024, 0})->Args({64 * 1024, 0})->Args({256 * 1024, 0})
    ->Args({64 * 1024, 256 * 1024})->Args({64 * 1024, 4 * 1024 * 1024})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace webrtc::sctp

BENCHMARK_MAIN();
