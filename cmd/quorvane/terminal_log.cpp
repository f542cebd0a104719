/*
 * Builds each console line as one complete string and hands it straight to write(2); the fatal
 * path prints its line the same way before it ends the process.
 */
#include "cmd/quorvane/terminal_log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace quorvane {

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _exit writes out no buffered output, so the flushes have to come before it.
  _exit(status);
}

std::string TerminalLog::Format(std::string_view level, std::string_view msg,
                                const core::LogFields& fields) {
  // The pairs are written and quoted as the library's own lines are; only the level differs.
  const auto infoLevel = core::LogLevelName(core::LogLevel::kInfo);
  std::string body = core::FormatLogLine(core::LogLevel::kInfo, msg, core::Error(), fields);
  // Swaps the leading level name by its length, so the library's line must begin with exactly that
  // name.
  return std::string(level) + body.substr(infoLevel.size());
}

void TerminalLog::Write(std::string_view level, std::string_view msg,
                        const core::LogFields& fields) const {
  std::string line = core::StdLogTimePrefix(std::chrono::system_clock::now());
  line += Format(level, msg, fields);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write loops for the tail; an error other than EINTR drops the rest of the line.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void TerminalLog::Fatal(std::string_view msg, const core::Error& err) const {
  Write("FATA", msg, {{"err", err ? err.Text() : std::string("<nil>")}});
  ExitNow(1);
}

}  // namespace quorvane
