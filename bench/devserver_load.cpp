// Load on the development server: N participants join one room and publish a VP8 track each;
// the server runs as a process of its own, so that its threads, memory and descriptors are its
// alone. Prints one line per N.
//
//   devserver_load [--server PATH] [--counts 10,50,100] [--subscribe] [--settle-ms 3000] [--rounds 1]
//
// --subscribe joins with auto-subscribe, so every participant receives every other's track
// (N*(N-1) forwarded tracks: keep N small); without it each participant only publishes.
// --rounds R has the same server take R rounds of N joins and leaves, and prints its RSS once
// each round has left: what its allocator keeps of a churn.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devserver/settings.h"
#include "devserver/test_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ds = ruzodoz::devserver;

struct ServerProcess {
  pid_t pid = -1;
  std::string url;
  uint16_t port = 0;
};

// Starts the server on an ephemeral port and reads the port from its first line.
bool Spawn(const std::string& binary, const std::string& config, ServerProcess* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // The server's own log is not part of the figures.
    freopen("/dev/null", "w", stderr);
    execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), "--port", "0", nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  auto at = line.find("ws://");
  if (at == std::string::npos) return false;
  out->pid = pid;
  out->url = line.substr(at);
  out->port = static_cast<uint16_t>(std::stoi(out->url.substr(out->url.rfind(':') + 1)));
  return true;
}

struct Usage {
  long threads = 0;
  long rssKB = 0;
  long fds = 0;
};

Usage Measure(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) u.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) u.rssKB = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Participant {
  std::unique_ptr<ds::testing::TestClient> client;
  std::unique_ptr<ds::testing::VP8Sender> sender;
};

bool Publish(Participant& p, int i) {
  p.sender = std::make_unique<ds::testing::VP8Sender>("cam-" + std::to_string(i));
  ruzodoz::pb::SignalRequest req;
  auto* at = req.mutable_add_track();
  at->set_cid(p.sender->track->ID());
  at->set_type(ruzodoz::pb::VIDEO);
  at->set_source(ruzodoz::pb::CAMERA);
  if (p.client->Send(req)) return false;
  auto cid = p.sender->track->ID();
  if (!p.client->WaitFor([&](const ruzodoz::pb::SignalResponse& r) {
        return r.has_track_published() && r.track_published().cid() == cid;
      }, 20s)) {
    return false;
  }
  if (!p.client->pub->AddTrack(p.sender->track)) return false;
  if (p.client->NegotiatePublisher(20s)) return false;
  return p.client->WaitPublisherConnected(20s);
}

int Round(const ServerProcess& server, const std::string& config, int n, bool subscribe,
          std::chrono::milliseconds settle, const Usage& idle) {
  auto settings = ds::LoadSettings(config);
  const std::string query = std::string("version=2.16.6&protocol=17&sdk=go&os=linux&auto_subscribe=") +
                            (subscribe ? "1" : "0");
  std::vector<Participant> people(static_cast<size_t>(n));
  std::vector<double> joinMs, publishMs;
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    auto token = ds::testing::MakeToken(
        {settings->APIKey, settings->APISecret, "load", "p" + std::to_string(i)});
    auto t0 = Clock::now();
    auto c = ds::testing::TestClient::Connect(server.url, token, query);
    if (!c || !(*c)->First(20s)) {
      ++failed;
      continue;
    }
    auto t1 = Clock::now();
    people[static_cast<size_t>(i)].client = std::move(*c);
    if (!Publish(people[static_cast<size_t>(i)], i)) ++failed;
    auto t2 = Clock::now();
    joinMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    publishMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // A small frame from every publisher five times a second while the server settles.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::vector<uint8_t> frame(600, 0x5a);
    frame[0] = 0x10;
    while (!stop) {
      for (auto& p : people) {
        if (p.sender) (void)p.sender->Send(frame, 18000);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(settle);
  Usage busy = Measure(server.pid);
  // One more join into the loaded room.
  auto token = ds::testing::MakeToken({settings->APIKey, settings->APISecret, "load", "last"});
  auto t0 = Clock::now();
  auto last = ds::testing::TestClient::Connect(server.url, token, query);
  bool lastOK = last && (*last)->First(20s);
  double lastMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  stop = true;
  feeder.join();
  std::printf(
      "N=%-4d server threads %5ld (idle %ld, %.1f per participant)  RSS %6.1f MB (idle %.1f)  "
      "fds %5ld (%.1f per participant)  join ms p50 %.1f p95 %.1f max %.1f  publish ms p50 %.1f  "
      "join into the loaded room %.1f ms%s  failures %d\n",
      n, busy.threads, idle.threads, double(busy.threads - idle.threads) / n, busy.rssKB / 1024.0,
      idle.rssKB / 1024.0, busy.fds, double(busy.fds - idle.fds) / n, Percentile(joinMs, 0.5),
      Percentile(joinMs, 0.95), Percentile(joinMs, 1.0), Percentile(publishMs, 0.5), lastMs,
      lastOK ? "" : " (failed)", failed);
  std::fflush(stdout);
  // Leaves, not drops: a dropped participant waits for its resume.
  ruzodoz::pb::SignalRequest leave;
  leave.mutable_leave();
  if (lastOK) (void)(*last)->Send(leave);
  for (auto& p : people) {
    if (p.client) (void)p.client->Send(leave);
  }
  last = {};
  people.clear();
  return failed == 0 && lastOK ? 0 : 1;
}

int Run(const std::string& binary, const std::string& config, int n, bool subscribe,
        std::chrono::milliseconds settle, int rounds) {
  ServerProcess server;
  if (!Spawn(binary, config, &server)) {
    std::cerr << "cannot start " << binary << "\n";
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  Usage idle = Measure(server.pid);
  int rc = 0;
  for (int r = 1; r <= rounds; ++r) {
    rc |= Round(server, config, n, subscribe, settle, idle);
    if (rounds == 1) break;
    std::this_thread::sleep_for(3s);
    std::printf("  after round %d, empty: RSS %.1f MB, fds %ld\n", r, Measure(server.pid).rssKB / 1024.0,
                Measure(server.pid).fds);
    std::fflush(stdout);
  }
  kill(server.pid, SIGTERM);
  int st = 0;
  waitpid(server.pid, &st, 0);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary =
      (std::filesystem::path(argv[0]).parent_path() / ".." / "devserver" / "ruzodoz-devserver").string();
  std::vector<int> counts = {10, 50, 100};
  bool subscribe = false;
  auto settle = 3000ms;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      binary = argv[++i];
    } else if (a == "--counts" && i + 1 < argc) {
      counts.clear();
      std::stringstream ss(argv[++i]);
      for (std::string x; std::getline(ss, x, ',');) counts.push_back(std::stoi(x));
    } else if (a == "--subscribe") {
      subscribe = true;
    } else if (a == "--settle-ms" && i + 1 < argc) {
      settle = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else {
      std::cerr << "usage: devserver_load [--server PATH] [--counts 10,50,100] [--subscribe]"
                   " [--settle-ms N] [--rounds R]\n";
      return 2;
    }
  }
  auto settings = ds::LoadSettings(ds::DefaultSettingsPath());
  if (!settings) {
    std::cerr << settings.error().Text() << "\n";
    return 1;
  }
  // The development credentials, with room for the largest N.
  auto config = std::filesystem::temp_directory_path() /
                ("devserver-load-" + std::to_string(getpid()) + ".json");
  std::ofstream(config) << "{\"api_key\":\"" << settings->APIKey << "\",\"api_secret\":\""
                        << settings->APISecret << "\",\"max_participants\":100000}";
  int rc = 0;
  for (int n : counts) rc |= Run(binary, config.string(), n, subscribe, settle, rounds);
  std::filesystem::remove(config);
  return rc;
}
