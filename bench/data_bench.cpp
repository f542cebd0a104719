// Rooms of the in-process development server on 127.0.0.1: how long a join takes until the room
// is connected (p50/p99 as counters), the round trip of one remote procedure call, and the
// throughput of a 1 MiB byte stream, set beside the raw data-channel figure
// (BM_DataChannelThroughput).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/log.h"
#include "devserver/server.h"
#include "ruzodoz/room.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "APIbench";
constexpr const char* kSecret = "bench-secret-of-at-least-thirty-two-bytes";

// A server and two joined rooms whose data channels carry packets both ways.
struct TwoRooms {
  // The process id keeps runs at the same time from sharing, and deleting, one directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("data-bench-" + std::to_string(::getpid()));
  std::shared_ptr<ruzodoz::devserver::Server> server;
  std::shared_ptr<ruzodoz::Room> alice, bob;

  // Separate from Start because the join benchmark needs a server with no one in the room. Like
  // Start and Join, it reports a failure through SkipWithError, so callers only have to return.
  bool StartServer(benchmark::State& state) {
    std::filesystem::create_directories(dir);
    ruzodoz::devserver::Options o;
    o.Port = 0;
    o.APIKey = kKey;
    o.APISecret = kSecret;
    o.RecordDir = (dir / "rec").string();
    o.Logger = core::Logger(std::make_shared<core::MemoryLogSink>(core::LogLevel::kWarn));  // quiet
    auto s = ruzodoz::devserver::Server::Start(o);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return false;
    }
    server = *s;
    return true;
  }

  // Returns true only after an echo has come back, which keeps the opening of the data channels
  // out of the measured times.
  bool Start(benchmark::State& state) {
    if (!StartServer(state)) return false;
    alice = Join("alice", state);
    bob = Join("bob", state);
    if (!alice || !bob) return false;
    (void)bob->RegisterRpcMethod("echo", [](const ruzodoz::RpcInvocationData& d) -> core::Result<std::string> {
      return d.Payload;
    });
    // The channels open a little after the join: call until a call gets through.
    for (int i = 0; i < 50; ++i) {
      // Each try waits at most 300 ms, so 50 tries give up after about 15 seconds.
      if (Call("ready", 300ms)) return true;
    }
    state.SkipWithError("no RPC reached the other room");
    return false;
  }

  // Returns null on failure. Both the server URL and the local address stay on this machine, so no
  // outside network enters the figures.
  std::shared_ptr<ruzodoz::Room> Join(const std::string& identity, benchmark::State& state) {
    ruzodoz::RTCEngineOptions eo;
    eo.LocalAddresses = {"127.0.0.1"};
    ruzodoz::ConnectInfo info{.APIKey = kKey, .APISecret = kSecret, .RoomName = "bench",
                              .ParticipantIdentity = identity};
    auto r = ruzodoz::ConnectToRoom(server->URL(), info, nullptr, {}, eo);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return nullptr;
    }
    return *r;
  }

  // Goes from alice to bob's "echo" method and blocks until the reply or the timeout, so one call
  // is one full round trip. Start must have succeeded, as alice is used without a check.
  core::Result<std::string> Call(const std::string& payload, core::Duration timeout = 10s) {
    return alice->LocalParticipant()->PerformRpc(
        {.DestinationIdentity = "bob", .Method = "echo", .Payload = payload, .ResponseTimeout = timeout});
  }

  // Also runs after a start that failed halfway, hence the null checks. The rooms leave while the
  // server still runs, and the directory goes last, once the server has been stopped.
  ~TwoRooms() {
    if (alice) alice->Disconnect();
    if (bob) bob->Disconnect();
    if (server) server->Stop();
    std::filesystem::remove_all(dir);
  }
};

// ms sorted; the value at quantile q.
double Quantile(const std::vector<double>& ms, double q) {
  // ms must not be empty. With 30 samples, 0.50 picks index 15 and 0.99 picks 29, the slowest; the
  // min keeps q = 1 inside the vector.
  return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
}

// ConnectToRoom until it returns a connected room (token, WebSocket, join, the engine's wait for
// its peer connection).
void BM_RoomJoin(benchmark::State& state) {
  TwoRooms rooms;
  if (!rooms.StartServer(state)) return;
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // A new identity for each iteration, "joiner-0", "joiner-1" and so on, so no join reuses the
    // name of an earlier one.
    auto room = rooms.Join("joiner-" + std::to_string(n++), state);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!room) return;
    // Leaving is kept out of the benchmark's own time; the sample in ms was already taken above.
    state.PauseTiming();
    room->Disconnect();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = Quantile(ms, 0.50);
  state.counters["p99_ms"] = Quantile(ms, 0.99);
}
// Wall time is the measure because a join is mostly waiting, which CPU time would not show. The
// fixed count also sets how many samples the quantiles have.
BENCHMARK(BM_RoomJoin)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RpcRoundTrip(benchmark::State& state) {
  TwoRooms rooms;
  if (!rooms.Start(state)) return;
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto res = rooms.Call(payload);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!res) {
      state.SkipWithError(res.error().Text().c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = Quantile(ms, 0.50);
  state.counters["p99_ms"] = Quantile(ms, 0.99);
}
// Runs once with a 16-byte and once with a 15000-byte payload. With 200 samples the p99 is index
// 198, the second slowest.
BENCHMARK(BM_RpcRoundTrip)->Arg(16)->Arg(15000)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ByteStreamThroughput(benchmark::State& state) {
  TwoRooms rooms;
  if (!rooms.Start(state)) return;
  const size_t size = static_cast<size_t>(state.range(0));
  // Guards done, which the stream handler changes while the benchmark thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;
  (void)rooms.bob->RegisterByteStreamHandler(
      "bench", [&](std::shared_ptr<ruzodoz::ByteStreamReader> r, const std::string&) {
        auto all = r->ReadAll();
        std::lock_guard lock(mu);
        // Adds 1 only for a stream that was read without error and has the full size; a short one
        // adds 0 and the wait below runs into its timeout.
        done += all && all->size() == size;
        cv.notify_all();
      });
  const std::string data(size, 'b');
  size_t want = 0;
  for (auto _ : state) {
    auto w = rooms.alice->LocalParticipant()->StreamBytes({.Topic = "bench", .DestinationIdentities = {"bob"}});
    w->Write(data);
    w->Close();
    std::unique_lock lock(mu);
    // want is the number of streams that arrived in earlier iterations, so the first pass waits
    // for done to reach 1 and the second for 2.
    if (!cv.wait_for(lock, 120s, [&] { return done > want; })) {
      state.SkipWithError("the stream did not arrive whole");
      return;
    }
    ++want;
  }
  // Three iterations of 1 MiB make 3145728 bytes, which the library divides by the measured time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ByteStreamThroughput)->Arg(1 << 20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
