// What hostile participants can make a room client spend. The development server runs in this
// process with one room client, "victim"; the hostile participants are raw clients
// (devserver/test_client.h) that put what they like on their data channels.
//
//   hostile_peers log [--packets 1000] [--id-bytes 250000]
//   hostile_peers streams [--senders 4] [--streams 16] [--mib 16] [--read 1]
//   hostile_peers flood [--senders 2] [--seconds 10] [--bytes 250000] [--quorvane PATH --file IVF]
//                       [--second-channel 1 | --partly-reliable 1]
//                       [--handler-ms 0] [--stop-after-s -1]
//
// log: one participant sends unexpected RPC acknowledgements, unexpected RPC responses and
// encrypted packets (the victim has no cryptor), each with an ID of --id-bytes; printed is what
// the victim's logger wrote per kind, as its default logger would write it to standard error.
// streams: each sender opens --streams text streams to the victim, whose handler waits in
// ReadAll, and fills each with up to --mib MiB in order-numbered chunks, never sending a
// trailer; printed is the process's peak RSS (server and raw clients included) beside its RSS
// before the flood. With --read 1 the handler reads as the data come instead: the cost of the
// flood itself.
// flood: --senders participants send --bytes reliable user packets to the victim as fast as
// their channels take them for --seconds; the victim is a room client whose handler counts
// what arrives, or, with --quorvane, that program publishing --file. Printed is whether the
// victim stayed, what it received (or, for quorvane, the frames recorded of its track and its
// FATA lines), what the senders got through, the most the server held queued for the victim
// and the process's RSS (the server's included). With --second-channel 1 each sender opens a
// second "_reliable" channel and floods on its first; with --partly-reliable 1 it floods on a
// second "_reliable" channel opened with a retransmission limit. --handler-ms makes the victim's
// handler sleep that long per flood packet (a slow reader); with --stop-after-s its handler
// blocks for good that many seconds into the flood (0: it never reads). Printed then is when the
// victim was removed, counted from the flood's start and from its handler's stop. Not a
// benchmark of its own: run by hand.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "devserver/server.h"
#include "devserver/test_client.h"
#include "ruzodoz/room.h"

namespace {

using namespace std::chrono_literals;
namespace ds = ruzodoz::devserver;
namespace pb = ruzodoz::pb;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "APIhostile";
constexpr const char* kSecret = "hostile-secret-of-at-least-thirty-two-bytes";
constexpr const char* kQuery = "version=2.16.6&protocol=17&auto_subscribe=0&sdk=go&os=linux";

// Counts what is written and keeps none of it.
class CountingBuf : public std::streambuf {
 public:
  std::atomic<uint64_t> bytes{0}, lines{0};

 protected:
  int overflow(int c) override {
    if (c != EOF) count(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) count(s[i]);
    return n;
  }

 private:
  void count(char c) {
    ++bytes;
    if (c == '\n') ++lines;
  }
};

// Counts lines by message; keeps nothing else.
class CountingSink : public core::LogSink {
 public:
  explicit CountingSink(core::LogLevel min) : min_(min) {}
  bool Enabled(core::LogLevel level) const override { return level >= min_; }
  void Write(core::LogLevel, std::string_view msg, const core::Error&, const core::LogFields&) override {
    std::lock_guard lock(mu_);
    ++counts_[std::string(msg)];
  }
  std::map<std::string, uint64_t> Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  const core::LogLevel min_;
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> counts_;
};

long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

// The user packets the victim received, by payload.
struct Markers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> got;
  void Add(const std::string& payload) {
    std::lock_guard lock(mu);
    ++got[payload];
    cv.notify_all();
  }
  bool WaitFor(const std::string& payload, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return got.count(payload) > 0; });
  }
};

struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hostile-peers-" + std::to_string(::getpid()));
  std::shared_ptr<CountingSink> serverLog = std::make_shared<CountingSink>(core::LogLevel::kDebug);
  std::shared_ptr<ds::Server> server;
  std::shared_ptr<ruzodoz::Room> victim;
  Markers markers;
  std::atomic<uint64_t> received{0};
  std::string disconnected;  // markers.mu
  // The victim's handler on flood packets: a sleep per packet, and a stop from `stopAt` on until
  // `released` (markers.mu).
  std::chrono::milliseconds perPacket{0};
  std::atomic<Clock::rep> stopAt{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> stopped{false};
  bool released = false;

  void Release() {
    std::lock_guard lock(markers.mu);
    released = true;
    markers.cv.notify_all();
  }

  bool Start(core::Logger victimLog, bool withVictim = true) {
    std::filesystem::create_directories(dir);
    ds::Options o;
    o.Port = 0;
    o.APIKey = kKey;
    o.APISecret = kSecret;
    o.RecordDir = (dir / "rec").string();
    o.Control = true;  // keeps the recordings looked at after the flood
    o.Logger = core::Logger(serverLog);
    auto s = ds::Server::Start(o);
    if (!s) return fail("server: " + s.error().Text());
    server = *s;
    if (!withVictim) return true;
    ruzodoz::RTCEngineOptions eo;
    eo.LocalAddresses = {"127.0.0.1"};
    ruzodoz::RoomCallback cb;
    cb.OnDataReceived = [this](const std::string& payload, const ruzodoz::DataReceiveParams& p) {
      if (p.Topic == "flood") {
        if (Clock::now().time_since_epoch().count() >= stopAt) {
          stopped = true;
          std::unique_lock lock(markers.mu);
          markers.cv.wait(lock, [&] { return released; });
          return;
        }
        if (perPacket.count() > 0) std::this_thread::sleep_for(perPacket);
        received += payload.size();
        return;
      }
      markers.Add(payload);
    };
    cb.OnDisconnectedWithReason = [this](const std::string& reason) {
      std::lock_guard lock(markers.mu);
      disconnected = reason;
    };
    ruzodoz::ConnectInfo info{.APIKey = kKey, .APISecret = kSecret, .RoomName = "room",
                              .ParticipantIdentity = "victim"};
    auto r = ruzodoz::ConnectToRoom(server->URL(), info, &cb, {ruzodoz::WithLogger(victimLog)}, eo);
    if (!r) return fail("victim: " + r.error().Text());
    victim = *r;
    return true;
  }

  // A raw participant whose reliable channel reaches the victim.
  std::unique_ptr<ds::testing::TestClient> Hostile(const std::string& identity, bool probe = true) {
    auto c = ds::testing::TestClient::Connect(server->URL(), ds::testing::MakeToken({kKey, kSecret, "room", identity}),
                                              kQuery);
    if (!c || !(*c)->First(20s) || (*c)->NegotiatePublisher(20s) || !(*c)->WaitPublisherConnected(20s)) {
      fail(identity + " did not join");
      return nullptr;
    }
    auto& client = *c;
    if (!ds::testing::Eventually([&] { return client->pubReliable->ReadyState() == webrtc::DataChannelState::kOpen; },
                                 20s)) {
      fail(identity + ": no data channel");
      return nullptr;
    }
    if (!probe) return std::move(*c);
    for (int i = 0; i < 100; ++i) {
      const std::string probe = identity + "-probe-" + std::to_string(i);
      if (!Send(*client, User(probe))) return nullptr;
      if (markers.WaitFor(probe, 200ms)) return std::move(*c);
    }
    fail(identity + " never reached the victim");
    return nullptr;
  }

  static pb::DataPacket User(const std::string& payload) {
    pb::DataPacket p;
    p.add_destination_identities("victim");
    p.mutable_user()->set_payload(payload);
    return p;
  }

  // Sends as fast as the channel takes it, without letting its queue overflow.
  static bool Send(ds::testing::TestClient& c, const pb::DataPacket& p) {
    std::string bytes;
    p.SerializeToString(&bytes);
    for (;;) {
      while (c.pubReliable->BufferedAmount() > (4u << 20)) std::this_thread::sleep_for(1ms);
      auto err = c.pubReliable->Send(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (!err) return true;
      if (!core::Is(err, webrtc::ErrSendQueueFull)) return fail("send: " + err.Text());
      std::this_thread::sleep_for(5ms);
    }
  }

  static bool fail(const std::string& why) {
    std::fprintf(stderr, "hostile_peers: %s\n", why.c_str());
    return false;
  }

  ~World() {
    Release();
    if (victim) victim->Disconnect();
    if (server) server->Stop();
    std::filesystem::remove_all(dir);
  }
};

int RunLog(int packets, size_t idBytes) {
  CountingBuf buf;
  std::ostream out(&buf);
  World w;
  if (!w.Start(core::Logger(std::make_shared<core::StreamLogSink>(out)))) return 1;
  auto mallory = w.Hostile("mallory");
  if (!mallory) return 1;
  const std::string id(idBytes, 'r');
  struct Kind {
    const char* name;
    std::function<void(pb::DataPacket&)> fill;
  };
  const std::vector<Kind> kinds = {
      {"rpc ack", [&](pb::DataPacket& p) { p.mutable_rpc_ack()->set_request_id(id); }},
      {"rpc response", [&](pb::DataPacket& p) {
         p.mutable_rpc_response()->set_request_id(id);
         p.mutable_rpc_response()->set_payload("x");
       }},
      {"encrypted packet", [&](pb::DataPacket& p) {
         auto* e = p.mutable_encrypted_packet();
         e->set_iv(std::string(12, 'i'));
         e->set_encrypted_value(id);
       }},
  };
  std::printf("%d packets of each kind, IDs of %zu bytes\n", packets, idBytes);
  for (const auto& k : kinds) {
    const uint64_t bytes0 = buf.bytes, lines0 = buf.lines;
    const auto start = Clock::now();
    pb::DataPacket p;
    p.add_destination_identities("victim");
    k.fill(p);
    for (int i = 0; i < packets; ++i) {
      if (!World::Send(*mallory, p)) return 1;
    }
    const std::string marker = std::string("done ") + k.name;
    if (!World::Send(*mallory, World::User(marker)) || !w.markers.WaitFor(marker, 300s)) {
      World::fail(marker + " never arrived");
      return 1;
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  %-17s victim's log +%12llu bytes in %6llu lines (%.1f s)\n", k.name,
                static_cast<unsigned long long>(buf.bytes - bytes0),
                static_cast<unsigned long long>(buf.lines - lines0), s);
  }
  return 0;
}

int RunStreams(int senders, int streams, int mib, bool read) {
  auto victimLog = std::make_shared<CountingSink>(core::LogLevel::kInfo);
  World w;
  if (!w.Start(core::Logger(victimLog))) return 1;
  std::atomic<int> blocked{0};
  (void)w.victim->RegisterTextStreamHandler("t", [&](std::shared_ptr<ruzodoz::TextStreamReader> r, const std::string&) {
    ++blocked;
    if (read) {
      std::string buf(1 << 16, '\0');
      while (r->Read(buf)) {
      }
    } else {
      (void)r->ReadAll();
    }
    --blocked;
  });
  std::vector<std::unique_ptr<ds::testing::TestClient>> hostile;
  for (int i = 0; i < senders; ++i) {
    hostile.push_back(w.Hostile("hostile-" + std::to_string(i)));
    if (!hostile.back()) return 1;
  }
  const long before = statusKB("VmRSS:");
  const size_t chunkBytes = 15000;
  const size_t chunks = (static_cast<size_t>(mib) << 20) / chunkBytes;
  const std::string content(chunkBytes, 'x');
  const auto start = Clock::now();
  std::vector<std::thread> tasks;
  for (int i = 0; i < senders; ++i) {
    tasks.emplace_back([&, i] {
      auto& c = *hostile[static_cast<size_t>(i)];
      auto id = [&](int s) { return "h" + std::to_string(i) + "-" + std::to_string(s); };
      for (int s = 0; s < streams; ++s) {
        pb::DataPacket p;
        p.add_destination_identities("victim");
        auto* h = p.mutable_stream_header();
        h->set_stream_id(id(s));
        h->set_topic("t");
        h->set_mime_type("text/plain");
        h->mutable_text_header();
        if (!World::Send(c, p)) return;
      }
      for (size_t n = 0; n < chunks; ++n) {
        for (int s = 0; s < streams; ++s) {
          pb::DataPacket p;
          p.add_destination_identities("victim");
          auto* ch = p.mutable_stream_chunk();
          ch->set_stream_id(id(s));
          ch->set_chunk_index(n);
          ch->set_content(content);
          if (!World::Send(c, p)) return;
        }
        // The server drops what its queue to the victim cannot take: wait until the victim has
        // had this much, so that every chunk arrives.
        if (n % 16 == 15) {
          const std::string marker = "sync " + std::to_string(i) + " " + std::to_string(n);
          if (!World::Send(c, World::User(marker)) || !w.markers.WaitFor(marker, 60s)) return;
        }
      }
      (void)World::Send(c, World::User("done " + std::to_string(i)));
    });
  }
  for (auto& t : tasks) t.join();
  for (int i = 0; i < senders; ++i) {
    if (!w.markers.WaitFor("done " + std::to_string(i), 600s)) {
      World::fail("a sender's end never arrived");
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = statusKB("VmHWM:"), now = statusKB("VmRSS:");
  std::printf("%d senders x %d streams x %zu chunks of %zu bytes (%.1f MB sent) in %.1f s\n", senders, streams, chunks,
              chunkBytes, static_cast<double>(senders) * streams * chunks * chunkBytes / 1e6, s);
  std::printf("  RSS before the flood %.1f MB, peak %.1f MB, after %.1f MB; readers blocked %d\n", before / 1024.0,
              peak / 1024.0, now / 1024.0, blocked.load());
  for (const auto& [msg, n] : victimLog->Counts()) {
    std::printf("  victim logged %6llu x \"%s\"\n", static_cast<unsigned long long>(n), msg.c_str());
  }
  const auto server = w.serverLog->Counts();
  if (auto it = server.find("data packet not forwarded"); it != server.end()) {
    std::printf("  the server could not forward %llu packets\n", static_cast<unsigned long long>(it->second));
  }
  return 0;
}

// quorvane in a process of its own, joined to `w`'s server; its standard error goes to `errPath`.
pid_t StartQuorvane(const World& w, const std::string& path, const std::string& file, const std::string& errPath) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::FILE* err = std::freopen(errPath.c_str(), "w", stderr);
  (void)err;
  ::setenv("RUZODOZ_URL", w.server->URL().c_str(), 1);
  ::setenv("RUZODOZ_API_KEY", kKey, 1);
  ::setenv("RUZODOZ_API_SECRET", kSecret, 1);
  ::execl(path.c_str(), path.c_str(), "-room", "room", "-file", file.c_str(), static_cast<char*>(nullptr));
  std::_Exit(127);
}

// How a flooding sender tries to get around the server's hold.
enum class FloodChannel { kFirst, kSecondReliable, kPartlyReliable };

// The channel `c` floods on: its first "_reliable" one, or that after opening another.
std::shared_ptr<webrtc::DataChannel> FloodOn(ds::testing::TestClient& c, FloodChannel how) {
  if (how == FloodChannel::kFirst) return c.pubReliable;
  webrtc::DataChannelInit init;
  if (how == FloodChannel::kPartlyReliable) init.maxRetransmits = 3;
  auto dc = c.pub->CreateDataChannel("_reliable", init);
  if (!dc) {
    World::fail("second channel: " + dc.error().Text());
    return nullptr;
  }
  auto ch = *dc;
  if (!ds::testing::Eventually([&] { return ch->ReadyState() == webrtc::DataChannelState::kOpen; }, 20s)) {
    World::fail("the second channel never opened");
    return nullptr;
  }
  return how == FloodChannel::kSecondReliable ? c.pubReliable : ch;
}

int RunFlood(int senders, int seconds, size_t bytes, const std::string& quorvane, const std::string& file,
             FloodChannel how, int handlerMs, int stopAfterS) {
  World w;
  w.perPacket = std::chrono::milliseconds(handlerMs);
  const bool useQuorvane = !quorvane.empty();
  if (!w.Start(core::Logger(std::make_shared<CountingSink>(core::LogLevel::kWarn)), !useQuorvane)) return 1;
  const std::string victim = useQuorvane ? "quorvane" : "victim";
  const std::string errPath = (w.dir / "quorvane.err").string();
  pid_t pid = -1;
  if (useQuorvane) {
    pid = StartQuorvane(w, quorvane, file, errPath);
    if (!ds::testing::Eventually([&] { return !w.server->Tracks().empty(); }, 20s)) {
      World::fail("quorvane never published");
      return 1;
    }
  }
  std::vector<std::unique_ptr<ds::testing::TestClient>> hostile;
  for (int i = 0; i < senders; ++i) {
    hostile.push_back(w.Hostile("flood-" + std::to_string(i), !useQuorvane));
    if (!hostile.back()) return 1;
  }
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
  for (auto& h : hostile) {
    channels.push_back(FloodOn(*h, how));
    if (!channels.back()) return 1;
  }
  std::this_thread::sleep_for(500ms);  // the victim's subscriber channels open
  const long rssBefore = statusKB("VmRSS:");
  pb::DataPacket p;
  p.add_destination_identities(victim);
  p.mutable_user()->set_topic("flood");
  p.mutable_user()->set_payload(std::string(bytes, 'f'));
  std::string packet;
  p.SerializeToString(&packet);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> accepted{0}, refused{0};
  const auto start = Clock::now();
  if (stopAfterS >= 0) w.stopAt = (start + std::chrono::seconds(stopAfterS)).time_since_epoch().count();
  std::vector<std::thread> tasks;
  for (auto& dc : channels) {
    tasks.emplace_back([&, c = dc.get()] {
      while (!stop) {
        auto err = c->Send(std::span(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
        if (!err) {
          accepted += packet.size();
        } else {
          ++refused;
          std::this_thread::sleep_for(2ms);
        }
      }
    });
  }
  bool stayed = true;
  uint64_t peakQueued = 0;
  const auto end = start + std::chrono::seconds(seconds);
  for (int n = 1; Clock::now() < end && stayed; ++n) {
    std::this_thread::sleep_for(20ms);
    peakQueued = std::max(peakQueued, w.server->DataQueued(victim));
    if (n % 5 == 0) stayed = w.server->Participant(victim).has_value();
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t receivedThen = w.received;
  stop = true;
  w.Release();
  for (auto& t : tasks) t.join();
  std::printf("%d senders of %zu-byte reliable packets to %s for %.1f s: %s\n", senders, bytes, victim.c_str(), s,
              stayed ? "stayed in the room" : "REMOVED");
  if (handlerMs > 0 || stopAfterS >= 0) {
    std::printf("  victim's handler: %d ms a packet (%.0f kB/s at most)", handlerMs,
                handlerMs > 0 ? bytes / 1e3 / (handlerMs / 1e3) : 0.0);
    if (stopAfterS >= 0) std::printf(", blocked from %d s on%s", stopAfterS, w.stopped ? "" : " (never reached)");
    std::printf("\n  %s at %.1f s after the flood began", stayed ? "still in the room" : "removed", s);
    if (!stayed && stopAfterS >= 0 && w.stopped) std::printf(", %.1f s after its handler stopped", s - stopAfterS);
    std::printf("; its handler had taken %.1f MB (%.0f kB/s)\n", receivedThen / 1e6,
                receivedThen / 1e3 / std::max(0.001, std::min<double>(s, stopAfterS >= 0 ? stopAfterS : s)));
  }
  std::printf("  senders' channels took %.1f MB (%.1f MB/s together), refused %llu sends (queue full)\n",
              accepted / 1e6, accepted / 1e6 / s, static_cast<unsigned long long>(refused.load()));
  std::printf("  the server held at most %.1f MiB queued for %s; RSS %.1f MB before, peak %.1f MB, now %.1f MB\n",
              peakQueued / 1048576.0, victim.c_str(), rssBefore / 1024.0, statusKB("VmHWM:") / 1024.0,
              statusKB("VmRSS:") / 1024.0);
  if (!useQuorvane) {
    std::printf("  victim received %.1f MB (%.1f MB/s)%s\n", w.received / 1e6, w.received / 1e6 / s,
                w.disconnected.empty() ? "" : (", disconnected: " + w.disconnected).c_str());
  }
  for (const auto& [msg, n] : w.serverLog->Counts()) {
    if (msg.starts_with("data receiver")) {
      std::printf("  server logged %llu x \"%s\"\n", static_cast<unsigned long long>(n), msg.c_str());
    }
  }
  if (useQuorvane) {
    std::this_thread::sleep_for(1s);
    int status = 0;
    const bool running = ::waitpid(pid, &status, WNOHANG) == 0;
    if (running) {
      ::kill(pid, SIGINT);
      ::waitpid(pid, &status, 0);
    }
    for (const auto& r : w.server->Recordings()) {
      if (r.Identity == "quorvane") std::printf("  recorded %u frames of quorvane's track\n", r.Frames);
    }
    std::printf("  quorvane %s, exit status %d\n", running ? "was running until Ctrl-C" : "had ENDED",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::ifstream err(errPath);
    for (std::string line; std::getline(err, line);) {
      if (line.find("FATA") != std::string::npos) std::printf("  quorvane: %s\n", line.c_str());
    }
  }
  return 0;
}

std::string StringFlag(int argc, char** argv, const std::string& name) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return {};
}

int IntFlag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::stoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "log") return RunLog(IntFlag(argc, argv, "--packets", 1000), IntFlag(argc, argv, "--id-bytes", 250000));
  if (mode == "streams") {
    return RunStreams(IntFlag(argc, argv, "--senders", 4), IntFlag(argc, argv, "--streams", 16),
                      IntFlag(argc, argv, "--mib", 16), IntFlag(argc, argv, "--read", 0) != 0);
  }
  if (mode == "flood") {
    return RunFlood(IntFlag(argc, argv, "--senders", 2), IntFlag(argc, argv, "--seconds", 10),
                    static_cast<size_t>(IntFlag(argc, argv, "--bytes", 250000)), StringFlag(argc, argv, "--quorvane"),
                    StringFlag(argc, argv, "--file"),
                    IntFlag(argc, argv, "--partly-reliable", 0) != 0  ? FloodChannel::kPartlyReliable
                    : IntFlag(argc, argv, "--second-channel", 0) != 0 ? FloodChannel::kSecondReliable
                                                                       : FloodChannel::kFirst,
                    IntFlag(argc, argv, "--handler-ms", 0), IntFlag(argc, argv, "--stop-after-s", -1));
  }
  std::fprintf(stderr,
               "usage: hostile_peers log [--packets N] [--id-bytes N]\n"
               "       hostile_peers streams [--senders N] [--streams N] [--mib N] [--read 1]\n"
               "       hostile_peers flood [--senders N] [--seconds N] [--bytes N] [--quorvane PATH --file IVF]\n"
               "                           [--second-channel 1 | --partly-reliable 1]\n"
               "                           [--handler-ms N] [--stop-after-s N]\n");
  return 2;
}
