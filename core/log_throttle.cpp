/*
 * Decides for each key whether a line may be logged, and counts those left out until the next one
 * admitted reports them.
 */
#include "core/log_throttle.h"

#include <utility>

namespace core {

std::string LogThrottle::SenderKey(std::string_view sender, std::string_view msg) {
  std::string key(BoundWireValue(sender));
  // The separator keeps sender "ab" with message "c" apart from "a" with "bc".
  key += '\0';
  key += msg;
  return key;
}

std::optional<uint64_t> LogThrottle::Admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end() && counts_.size() >= maxKeys_) {
    // Erasing leaves a map's end iterator valid, so `it` can still be compared below.
    std::erase_if(counts_, [&](const auto& kv) { return now - kv.second.last >= kWindow; });
  }
  if (it == counts_.end() && counts_.size() < maxKeys_) it = counts_.emplace(std::string(key), Count{}).first;
  Count& c = it == counts_.end() ? shared_ : it->second;
  // Skipped lines do not move `last`, so a steady flood still gets one line through per window.
  if (c.logged < kBurst || now - c.last >= kWindow) {
    ++c.logged;
    c.last = now;
    return std::exchange(c.skipped, 0);
  }
  ++c.skipped;
  return std::nullopt;
}

}  // namespace core
