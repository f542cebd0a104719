// ruzodoz-devserver: the development RuzoDoz server.
//
//   ruzodoz-devserver [--config FILE] [--host ADDR] [--port N] [--record-dir DIR] [--control]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "devserver/descriptors.h"
#include "devserver/server.h"
#include "devserver/settings.h"

namespace {

// A volatile sig_atomic_t is the kind of object a signal handler may portably write.
volatile std::sig_atomic_t g_stop = 0;

// Only async-signal-safe work here: the main thread polls the flag.
void OnSignal(int) { g_stop = 1; }

// Returns 2 so that main can return the call directly. Help passes an empty reason, which leaves
// out the first line, and returns 0 itself.
int Usage(std::string_view why) {
  if (!why.empty()) std::cerr << "ruzodoz-devserver: " << why << "\n";
  std::cerr << "usage: ruzodoz-devserver [--config FILE] [--host ADDR] [--port N]"
               " [--record-dir DIR] [--control] [--debug]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ruzodoz::devserver;
  std::string config = DefaultSettingsPath();
  Options opts;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Steps i onto the value it returns, so the loop does not read that value as a flag next. Null
    // means the flag was the last argument.
    auto value = [&](std::string_view flag) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)flag;
      return argv[++i];
    };
    if (a == "--config") {
      auto v = value(a);
      if (!v) return Usage("--config needs a file");
      config = v;
    } else if (a == "--host") {
      auto v = value(a);
      if (!v) return Usage("--host needs an address");
      opts.Host = v;
    } else if (a == "--port") {
      auto v = value(a);
      if (!v) return Usage("--port needs a number");
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      // Text after the digits leaves *end non-zero, so 80x is refused. A number too large for long
      // comes back as LONG_MAX and fails the range check, as 70000 does.
      if (!end || *end != '\0' || n < 0 || n > 65535) return Usage("--port needs a number 0-65535");
      opts.Port = static_cast<uint16_t>(n);
    } else if (a == "--record-dir") {
      auto v = value(a);
      if (!v) return Usage("--record-dir needs a directory");
      opts.RecordDir = v;
    } else if (a == "--control") {
      opts.Control = true;
    } else if (a == "--debug") {
      debug = true;
    } else if (a == "-h" || a == "--help") {
      Usage("");
      return 0;
    } else {
      return Usage("unknown flag " + std::string(a));
    }
  }
  // The sink waits for the end of flag parsing because --debug sets its level; errors before this
  // go through Usage.
  auto sink = std::make_shared<core::StreamLogSink>(
      std::cerr, debug ? core::LogLevel::kDebug : core::LogLevel::kInfo);
  core::Logger log(sink);
  // Every participant takes descriptors (devserver/descriptors.h); the soft limit is often 1024.
  if (auto raised = RaiseDescriptorLimit(); !raised) {
    log.Warnw("cannot raise the file descriptor limit", raised.error(), "descriptorLimit",
              DescriptorLimit());
  } else if (raised->after != raised->before) {
    log.Infow("raised the file descriptor limit", "from", raised->before, "to", raised->after);
  }
  // An error here ends the start, since the API key and secret come only from the settings.
  auto settings = LoadSettings(config);
  if (!settings) {
    log.Errorw("cannot read settings", settings.error(), "config", config);
    return 1;
  }
  opts.APIKey = settings->APIKey;
  opts.APISecret = settings->APISecret;
  // A limit the settings leave out keeps the default in Options.
  if (settings->MaxParticipants) opts.MaxParticipants = *settings->MaxParticipants;
  if (settings->MaxTracksPerParticipant) opts.MaxTracksPerParticipant = *settings->MaxTracksPerParticipant;
  opts.Logger = log;
  auto server = Server::Start(opts);
  if (!server) {
    log.Errorw("cannot start the development server", server.error());
    return 1;
  }
  // Tools that start the server on port 0 read the port from here.
  std::cout << "listening on " << (*server)->URL() << std::endl;
  // Installed once the server is up; a signal during the start has its default effect. From here
  // the main thread sees the flag within about 100 ms and stops the server outside the handler.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log.Infow("stopping on signal");
  (*server)->Stop();
  return 0;
}
