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

Logger::Logger(std::shared_ptr<LogSink> sink, LogFields fixed)
    : sink_(sink ? std::move(sink) : DefaultLogSink()), fixed_(std::move(fixed)) {}

std::string StdLogTimePrefix(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

namespace {
void AppendValue(std::string& out, std::string_view v) {
  bool quote = v.empty() || v.find_first_of(" \t\n\"=") != std::string_view::npos;
  if (!quote) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}
}  // namespace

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
  std::lock_guard lock(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

const std::shared_ptr<LogSink>& DefaultLogSink() {
  static auto* sink = new std::shared_ptr<LogSink>(std::make_shared<StreamLogSink>(std::cerr));
  return *sink;
}

std::string MemoryLogSink::Entry::Field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

void MemoryLogSink::Write(LogLevel level, std::string_view msg, const Error& err,
                          const LogFields& fields) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{level, std::string(msg), err ? err.Text() : std::string(), fields});
}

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
    out += FormatLogLine(e.level, e.msg, e.error.empty() ? Error() : Error::New(e.error), e.fields);
    out += '\n';
  }
  return out;
}

}  // namespace core
