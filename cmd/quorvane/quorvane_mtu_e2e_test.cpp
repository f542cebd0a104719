// The real quorvane binary against the development server in a network namespace of the test's
// own whose loopback has an MTU of 1100: below the size of the camera's datagrams, which the
// kernel then sends only one by one, fragmented. Alone in its program, as the namespace is the
// whole process's once the test has entered it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quorvane/e2e_process.h"
#include "core/log.h"
#include "devserver/server.h"
#include "testing/ivf_maker.h"
#include "testing/net_namespace.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "APIquorvanemtu";
constexpr const char* kSecret = "quorvane-mtu-secret-that-signs-the-tokens";
constexpr int kMtu = 1100;

TEST(QuorvaneSmallMtuE2ETest, ACameraThroughAPathMtuBelowItsDatagramsRecordsEveryFrame) {
  // Before any thread or socket of the test: they all live in the namespace.
  if (auto why = ruzodoz::testnet::EnterNetNamespace(kMtu); !why.empty()) {
    if (why.starts_with("unshare")) GTEST_SKIP() << why << " (not root?)";
    FAIL() << why;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("quorvane-mtu-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto serverLog = std::make_shared<core::MemoryLogSink>(core::LogLevel::kInfo);
  ruzodoz::devserver::Options opts;
  opts.Port = 0;
  opts.APIKey = kKey;
  opts.APISecret = kSecret;
  opts.RecordDir = (dir / "rec").string();
  opts.Control = true;  // keeps the recordings looked at
  opts.Logger = core::Logger(serverLog);
  auto started = ruzodoz::devserver::Server::Start(opts);
  ASSERT_TRUE(started) << started.error().Text();
  auto server = *started;
  struct Cleanup {
    std::shared_ptr<ruzodoz::devserver::Server> server;
    std::filesystem::path dir;
    ~Cleanup() {
      server->Stop();
      std::filesystem::remove_all(dir);
    }
  } cleanup{server, dir};

  // 300 kbit/s at 320x240: most frames take several datagrams, each of them over the MTU.
  auto clip = ruzodoz::testmedia::MakeVP8IVF({.Frames = 90});
  ASSERT_TRUE(clip) << clip.error().Text();
  const std::string file = (dir / "clip.ivf").string();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(clip->File.data()), static_cast<std::streamsize>(clip->File.size()));

  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "RUZODOZ_URL=" + server->URL(),
                               std::string("RUZODOZ_API_KEY=") + kKey, std::string("RUZODOZ_API_SECRET=") + kSecret};
  for (const char* v : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "G_SLICE"}) {
    if (const char* val = std::getenv(v)) env.push_back(std::string(v) + "=" + val);
  }
  auto spawned = testing::ChildProcess::Spawn(QUORVANE_PATH, {"-file", file, "-fps", "30", "-room", "mtu"}, env,
                                              dir.string());
  ASSERT_TRUE(spawned) << spawned.error().Text();
  auto& child = **spawned;
  ASSERT_TRUE(child.WaitForOutput(" INFO publishing ", 60s)) << child.Output();

  const auto recording = [&]() -> std::optional<ruzodoz::devserver::RecordingInfo> {
    for (auto& r : server->Recordings()) {
      if (r.Room == "mtu" && r.Identity == "quorvane") return r;
    }
    return std::nullopt;
  };
  // 3 s of media; what is lost never comes, so the bound only ends a failing run.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (auto r = recording(); r && r->Frames >= clip->Frames.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  child.Signal(SIGINT);
  auto status = child.WaitExit(60s);
  child.WaitOutputClosed(10s);
  SCOPED_TRACE("output:\n" + child.Output());
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, testing::Exited(0)) << status->Describe();
  // The path was the small one: a segmented send was refused for it.
  EXPECT_NE(child.Output().find("UDP segment"), std::string::npos) << "no segmented send was refused";
  auto r = recording();
  ASSERT_TRUE(r) << "nothing was recorded";
  EXPECT_EQ(r->Frames, clip->Frames.size()) << "frames lost on the way";
  EXPECT_TRUE(ruzodoz::testmedia::ReadIVFFrames(r->Path) == clip->Frames) << "the recorded frames differ";
  if (HasFailure()) std::cerr << "server log:\n" << serverLog->Dump();
}

}  // namespace
}  // namespace quorvane
