// Keeps one connection's repeated warnings from flooding the log: each message text is logged
// the first few times, then at most once a window, with the count of the lines left out.
//
//   if (auto skipped = throttle.Admit("dropping malformed signal message")) {
//     log.Warnw("dropping malformed signal message", err, "suppressed", *skipped);
//   }
//
// Lifetime: a value member of what it throttles.
// Threads: thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ruzodoz::devserver {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kBurst = 5;
  static constexpr std::chrono::seconds kWindow{10};
  // Distinct texts followed; others beyond these share one budget.
  static constexpr size_t kMaxTexts = 32;

  // The number of lines of `text` left out since the last one logged, or nothing when this one
  // is to be left out too.
  std::optional<uint64_t> Admit(std::string_view text, Clock::time_point now = Clock::now());

 private:
  struct Count {
    int logged = 0;
    uint64_t skipped = 0;
    Clock::time_point last;
  };
  std::mutex mu_;
  std::map<std::string, Count, std::less<>> counts_;
};

}  // namespace ruzodoz::devserver
