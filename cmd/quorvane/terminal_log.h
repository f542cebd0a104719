// The command's own console lines on standard error: the local time, a four-letter level, the
// message and key=value pairs, quoted where a value needs it:
//
//   2024/05/01 12:00:00 INFO publishing room=test123 file=test.ivf
//   2024/05/01 12:00:10 FATA publish err="timed out publishing track"
//
//   TerminalLog log;
//   log.Info("publishing", "room", room, "file", file);
//   log.Fatal("connect", err);  // does not return
//
// Lifetime: a value; it writes straight to file descriptor 2 and holds nothing.
// Threads: any; each line is one write, so lines of different tasks do not interleave.
#pragma once

#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/log.h"

namespace quorvane {

// Ends the process with `status` at once, without destructors or exit handlers: library tasks
// may still be running, and nothing they use may be torn down under them. Standard output and
// error are flushed first.
[[noreturn]] void ExitNow(int status);

class TerminalLog {
 public:
  template <typename... KV>
  void Info(std::string_view msg, KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value pairs come in twos");
    core::LogFields fields;
    core::log_detail::Collect(fields, std::forward<KV>(kv)...);
    Write("INFO", msg, fields);
  }

  // The line with err=<the error's text>, then ExitNow(1).
  [[noreturn]] void Fatal(std::string_view msg, const core::Error& err) const;
  // The line with the pairs, then err=<the error's text>, then ExitNow(1).
  template <typename... KV>
  [[noreturn]] void Fatal(std::string_view msg, const core::Error& err, KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "key/value pairs come in twos");
    core::LogFields fields;
    core::log_detail::Collect(fields, std::forward<KV>(kv)...);
    fields.push_back({"err", err ? err.Text() : std::string("<nil>")});
    Write("FATA", msg, fields);
    ExitNow(1);
  }

  // One line as Write prints it, without the time; for tests.
  static std::string Format(std::string_view level, std::string_view msg, const core::LogFields& fields);

 private:
  void Write(std::string_view level, std::string_view msg, const core::LogFields& fields) const;
};

}  // namespace quorvane
