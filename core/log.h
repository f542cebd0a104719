// Structured logger facade: a message, an optional error and key/value pairs.
//
//   log.Infow("published track", "name", name, "trackID", id);
//   log.Warnw("could not send", err, "trackID", id);
//   auto plog = log.WithValues("participant", identity);
//
// Values are turned into text by ToLogValue(); loggers are cheap values sharing one sink.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
std::string_view LogLevelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

struct LogField {
  std::string key;
  std::string value;
  bool operator==(const LogField&) const = default;
};
using LogFields = std::vector<LogField>;

// Where log lines go. Write may be called from any thread at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(LogLevel level, std::string_view msg, const Error& err,
                     const LogFields& fields) = 0;
};

// Values taken from the wire are cut to about this many bytes in log lines, so that a peer
// cannot make a line long.
inline constexpr size_t kWireValueBytes = 128;

// `v` when it has at most kWireValueBytes; else its first bytes, cut where a character starts,
// then "...", and the size it had ("...(250000 bytes)").
std::string BoundWireValue(std::string_view v);

// A value taken from the wire, logged cut by BoundWireValue:
//   log.Errorw("ack received for unexpected RPC request", {}, "requestId", core::Wire(id));
// It refers to `v`: log it within the statement that makes it.
struct WireValue {
  std::string_view text;
};
inline WireValue Wire(std::string_view v) { return WireValue{v}; }

// Text of one logged value.
inline std::string ToLogValue(WireValue v) { return BoundWireValue(v.text); }
inline std::string ToLogValue(std::string_view v) { return std::string(v); }
inline std::string ToLogValue(const std::string& v) { return v; }
inline std::string ToLogValue(const char* v) { return v ? std::string(v) : std::string("<nil>"); }
inline std::string ToLogValue(bool v) { return v ? "true" : "false"; }
inline std::string ToLogValue(const Error& e) { return e ? e.Text() : std::string("<nil>"); }
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
std::string ToLogValue(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    return std::to_string(v);
  }
}
template <typename T>
  requires std::is_enum_v<T>
std::string ToLogValue(T v) {
  return std::to_string(static_cast<std::underlying_type_t<T>>(v));
}
template <typename Rep, typename Period>
std::string ToLogValue(std::chrono::duration<Rep, Period> d) {
  auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
  std::ostringstream os;
  os << ms << "ms";
  return os.str();
}
template <typename T>
  requires requires(std::ostream& os, const T& t) { os << t; } &&
           (!std::is_arithmetic_v<T>) && (!std::is_enum_v<T>) &&
           (!std::is_convertible_v<const T&, std::string_view>)
std::string ToLogValue(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}
template <typename T>
std::string ToLogValue(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += ToLogValue(v[i]);
  }
  out += "]";
  return out;
}

namespace log_detail {
inline void Collect(LogFields&) {}
template <typename K, typename V, typename... Rest>
void Collect(LogFields& out, K&& key, V&& value, Rest&&... rest) {
  out.push_back(LogField{std::string(std::string_view(key)), ToLogValue(value)});
  Collect(out, std::forward<Rest>(rest)...);
}
}  // namespace log_detail

class Logger {
 public:
  // The library's default logger (see DefaultLogSink).
  Logger();
  explicit Logger(std::shared_ptr<LogSink> sink, LogFields fixed = {});

  template <typename... KV>
  void Debugw(std::string_view msg, KV&&... kv) const {
    Emit(LogLevel::kDebug, msg, Error(), std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Infow(std::string_view msg, KV&&... kv) const {
    Emit(LogLevel::kInfo, msg, Error(), std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Warnw(std::string_view msg, const Error& err, KV&&... kv) const {
    Emit(LogLevel::kWarn, msg, err, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Errorw(std::string_view msg, const Error& err, KV&&... kv) const {
    Emit(LogLevel::kError, msg, err, std::forward<KV>(kv)...);
  }

  // A logger that adds these pairs to every line, after the ones it already carries.
  template <typename... KV>
  Logger WithValues(KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value pairs come in twos");
    LogFields fields = fixed_;
    log_detail::Collect(fields, std::forward<KV>(kv)...);
    return Logger(sink_, std::move(fields));
  }

  // At a level chosen at run time; lines below warnings carry no error by custom.
  template <typename... KV>
  void Logw(LogLevel level, std::string_view msg, const Error& err, KV&&... kv) const {
    Emit(level, msg, err, std::forward<KV>(kv)...);
  }

  bool Enabled(LogLevel level) const { return sink_->Enabled(level); }
  const std::shared_ptr<LogSink>& Sink() const { return sink_; }
  const LogFields& Fixed() const { return fixed_; }

 private:
  template <typename... KV>
  void Emit(LogLevel level, std::string_view msg, const Error& err, KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value pairs come in twos");
    if (!sink_->Enabled(level)) return;
    LogFields fields = fixed_;
    log_detail::Collect(fields, std::forward<KV>(kv)...);
    sink_->Write(level, msg, err, fields);
  }

  std::shared_ptr<LogSink> sink_;
  LogFields fixed_;
};

// "2006/01/02 15:04:05 " in local time, as the process's standard logger writes it.
std::string StdLogTimePrefix(std::chrono::system_clock::time_point t);

// A bound as an error text names it: "45s" in whole seconds, otherwise "250ms" (truncated).
std::string BoundText(std::chrono::nanoseconds d);

// Writes "date time LEVEL message key=value ... error=..." lines to a stream, one write per
// line, dropping levels below `min`. Values are written as FormatLogLine writes them.
class StreamLogSink : public LogSink {
 public:
  explicit StreamLogSink(std::ostream& out, LogLevel min = LogLevel::kInfo);
  bool Enabled(LogLevel level) const override { return level >= min_; }
  void Write(LogLevel level, std::string_view msg, const Error& err,
             const LogFields& fields) override;

 private:
  std::mutex mu_;
  std::ostream& out_;
  LogLevel min_;
};

// One formatted line without the time prefix; shared by every line writer and useful in tests.
// A value (and the error's text) is quoted when it is empty or holds a space, '=', a quote, a
// backslash, a control character or bytes that are not UTF-8; in quotes, quotes and
// backslashes are escaped with a backslash, newline, CR and tab as \n, \r and \t, other C0
// controls, DEL and stray bytes as \xHH, and C1 controls as \u0080 to \u009f, so that no value
// can move the cursor, start a line or send the terminal a command. Other UTF-8 stays as it is.
std::string FormatLogLine(LogLevel level, std::string_view msg, const Error& err,
                          const LogFields& fields);

// The process-wide default sink: standard error, debug dropped. Never destroyed, so tasks
// still running at exit can log safely.
const std::shared_ptr<LogSink>& DefaultLogSink();

// Keeps every line in memory; for tests.
class MemoryLogSink : public LogSink {
 public:
  struct Entry {
    LogLevel level;
    std::string msg;
    std::string error;  // empty when none
    LogFields fields;
    std::string Field(std::string_view key) const;  // "" when absent
  };
  explicit MemoryLogSink(LogLevel min = LogLevel::kDebug) : min_(min) {}
  bool Enabled(LogLevel level) const override { return level >= min_; }
  void Write(LogLevel level, std::string_view msg, const Error& err,
             const LogFields& fields) override;
  std::vector<Entry> Entries() const;
  // Entries whose message is `msg`.
  std::vector<Entry> Find(std::string_view msg) const;
  // All lines as text, for checking that something never appears.
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  LogLevel min_;
};

}  // namespace core
