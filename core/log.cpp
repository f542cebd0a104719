/*
 * Turns a level, a message, an error and fields into one line of text, and holds the two sinks
 * that write or keep such lines. Field values and error texts go through the quoting helpers,
 * while the message and the keys are copied as given. StreamLogSink builds its whole line before
 * taking its lock. MemoryLogSink stores the parts unformatted and makes lines of them only in
 * Dump.
 */
#include "core/log.h"

#include <ctime>
#include <iostream>

namespace core {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "?";
}

Logger::Logger() : sink_(DefaultLogSink()) {}

// The methods of Logger call through sink_ without a null check, so a null argument is replaced by
// the default sink here.
Logger::Logger(std::shared_ptr<LogSink> sink, LogFields fixed)
    : sink_(sink ? std::move(sink) : DefaultLogSink()), fixed_(std::move(fixed)) {}

std::string StdLogTimePrefix(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads logging at once do not share a static buffer
  // as they would with localtime.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string BoundText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 45000 ms gives "45s" and 1500 ms gives "1500ms". The lower limit keeps zero as "0ms", since 0
  // % 1000 is 0 too.
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

namespace {

// The length of the UTF-8 character at the start of `s`, with its code point; 0 when `s` does
// not start with one (a stray, overlong or cut sequence, or a surrogate).
size_t Utf8Char(std::string_view s, char32_t* cp) {
  // Reads the first byte unchecked, so `s` must not be empty; both callers loop only while bytes
  // remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  char32_t c;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, c = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, c = b0 & 0x07;
  } else {
    // Continuation bytes, 0xc0 and 0xc1 (which could only begin overlong forms) and bytes from
    // 0xf5 up (beyond 0x10ffff) start no character.
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    c = (c << 6) | (b & 0x3f);
  }
  // Indexed by length: the smallest code point that needs so many bytes. e0 80 af decodes to 0x2f,
  // below 0x800, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *cp = c;
  return len;
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Must be true for whatever AppendValue would escape, because a value that needs no quotes is
// copied raw.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    char32_t c;
    const size_t n = Utf8Char(v.substr(i), &c);
    if (n == 0 || IsControl(c) || c == ' ' || c == '=' || c == '"' || c == '\\') return true;
    i += n;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuotes(v)) {
    out += v;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < v.size();) {
    char32_t c;
    const size_t n = Utf8Char(v.substr(i), &c);
    // `c` is unset when n is 0, so that test comes first. Just one byte is consumed here, and
    // decoding resumes at the next: a cut e2 82 comes out as \xe2\x82.
    if (n == 0 || c < 0x20 || c == 0x7f) {
      const auto b = static_cast<unsigned char>(v[i]);
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      ++i;
      continue;
    }
    if (IsControl(c)) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += v.substr(i, n);
    }
    i += n;
  }
  out += '"';
}

}  // namespace

std::string BoundWireValue(std::string_view v) {
  if (v.size() <= kWireValueBytes) return std::string(v);
  // `v` is longer than the bound, so v[cut], the first byte left out, exists. If it is a
  // continuation byte, its character began earlier: after 127 letters, e2 82 ac has 82 at 128, and
  // the cut moves back to 127.
  size_t cut = kWireValueBytes;
  // Back to where a character starts, over at most three continuation bytes.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(v[cut]) & 0xc0) == 0x80; ++i) --cut;
  if ((static_cast<unsigned char>(v[cut]) & 0xc0) == 0x80) cut = kWireValueBytes;  // not UTF-8 anyway
  std::string out(v.substr(0, cut));
  out += "...(";
  out += std::to_string(v.size());
  out += " bytes)";
  return out;
}

std::string FormatLogLine(LogLevel level, std::string_view msg, const Error& err,
                          const LogFields& fields) {
  std::string line;
  line.reserve(64 + msg.size());
  line += LogLevelName(level);
  line += ' ';
  line += msg;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    AppendValue(line, f.value);
  }
  if (err) {
    line += " error=";
    AppendValue(line, err.Text());
  }
  return line;
}

StreamLogSink::StreamLogSink(std::ostream& out, LogLevel min) : out_(out), min_(min) {}

void StreamLogSink::Write(LogLevel level, std::string_view msg, const Error& err,
                          const LogFields& fields) {
  std::string line = StdLogTimePrefix(std::chrono::system_clock::now());
  line += FormatLogLine(level, msg, err, fields);
  line += '\n';
  // One write under the lock keeps lines of threads sharing this sink from mixing.
  std::lock_guard lock(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

const std::shared_ptr<LogSink>& DefaultLogSink() {
  // A local static is initialised once even when threads race to it. Holding a pointer means no
  // destructor runs for the sink at exit.
  static auto* sink = new std::shared_ptr<LogSink>(std::make_shared<StreamLogSink>(std::cerr));
  return *sink;
}

// The first match wins, so for a repeated key a fixed value hides one given with the line. An
// absent key and an empty value look the same.
std::string MemoryLogSink::Entry::Field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

void MemoryLogSink::Write(LogLevel level, std::string_view msg, const Error& err,
                          const LogFields& fields) {
  std::lock_guard lock(mu_);
  // The message is copied because the view may not outlive the call. Only the error's text is
  // kept, not its identity or causes.
  entries_.push_back(Entry{level, std::string(msg), err ? err.Text() : std::string(), fields});
}

// Returns a copy made under the lock, so a test can walk it while other threads still write.
std::vector<MemoryLogSink::Entry> MemoryLogSink::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<MemoryLogSink::Entry> MemoryLogSink::Find(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& e : entries_) {
    if (e.msg == msg) out.push_back(e);
  }
  return out;
}

std::string MemoryLogSink::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : entries_) {
    // A new error is built from the stored text just to reuse FormatLogLine, which reads nothing
    // but the text.
    out += FormatLogLine(e.level, e.msg, e.error.empty() ? Error() : Error::New(e.error), e.fields);
    out += '\n';
  }
  return out;
}

}  // namespace core
