// Keeps repeated lines from flooding the log: each key (a message text, or a sender with a
// message text) is logged the first few times, then at most once a window, with the count of
// the lines left out.
//
//   if (auto skipped = throttle.Admit("dropping malformed signal message")) {
//     log.Warnw("dropping malformed signal message", err, "suppressed", *skipped);
//   }
//   throttle.LogFrom(sender, log, LogLevel::kWarn, "dropping packet", err, "participant", Wire(sender));
//   ThrottledLogger server(log, throttle);  // every line keyed by its message
//   server.Errorw("could not set remote description", err);
//
// Lifetime: a value member of what it throttles, or shared by the ThrottledLoggers of one source.
// Threads: thread-safe; Log writes to the logger with no lock of its own held.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/log.h"

namespace core {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kBurst = 5;
  static constexpr std::chrono::seconds kWindow{10};

  // At most `maxKeys` keys are followed. A new key takes the place of one idle for a window;
  // when none is, the keys beyond share one budget.
  explicit LogThrottle(size_t maxKeys = 32) : maxKeys_(maxKeys) {}

  // The number of lines of `key` left out since the last one logged, or nothing when this one
  // is to be left out too.
  std::optional<uint64_t> Admit(std::string_view key, Clock::time_point now = Clock::now());

  // The key of one sender's lines of one message.
  static std::string SenderKey(std::string_view sender, std::string_view msg);

  // The line unless `key` is being left out; the first line after some were carries
  // "suppressed" with their count.
  template <typename... KV>
  void Log(const Logger& log, LogLevel level, std::string_view key, std::string_view msg, const Error& err,
           KV&&... kv) {
    if (!log.Enabled(level)) return;
    auto skipped = Admit(key);
    if (!skipped) return;
    if (*skipped) {
      log.Logw(level, msg, err, std::forward<KV>(kv)..., "suppressed", *skipped);
    } else {
      log.Logw(level, msg, err, std::forward<KV>(kv)...);
    }
  }

  // Log, keyed by `sender`'s lines of `msg`: what one remote party can make us write at will.
  template <typename... KV>
  void LogFrom(std::string_view sender, const Logger& log, LogLevel level, std::string_view msg, const Error& err,
               KV&&... kv) {
    if (!log.Enabled(level)) return;
    Log(log, level, SenderKey(sender, msg), msg, err, std::forward<KV>(kv)...);
  }

 private:
  struct Count {
    int logged = 0;
    uint64_t skipped = 0;
    Clock::time_point last;
  };
  const size_t maxKeys_;
  std::mutex mu_;
  std::map<std::string, Count, std::less<>> counts_;
  Count shared_;  // of the keys beyond maxKeys_
};

// A logger for the lines one remote party (a server) can make us write at will: each message is
// throttled by its text, whatever the values it carries, by a throttle that the loggers of that
// party share. A cheap value, like Logger.
class ThrottledLogger {
 public:
  ThrottledLogger(Logger log, std::shared_ptr<LogThrottle> throttle)
      : log_(std::move(log)), throttle_(std::move(throttle)) {}

  template <typename... KV>
  void Debugw(std::string_view msg, KV&&... kv) const {
    throttle_->Log(log_, LogLevel::kDebug, msg, msg, Error(), std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Infow(std::string_view msg, KV&&... kv) const {
    throttle_->Log(log_, LogLevel::kInfo, msg, msg, Error(), std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Warnw(std::string_view msg, const Error& err, KV&&... kv) const {
    throttle_->Log(log_, LogLevel::kWarn, msg, msg, err, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Errorw(std::string_view msg, const Error& err, KV&&... kv) const {
    throttle_->Log(log_, LogLevel::kError, msg, msg, err, std::forward<KV>(kv)...);
  }

  template <typename... KV>
  ThrottledLogger WithValues(KV&&... kv) const {
    return {log_.WithValues(std::forward<KV>(kv)...), throttle_};
  }

 private:
  Logger log_;
  std::shared_ptr<LogThrottle> throttle_;
};

}  // namespace core
