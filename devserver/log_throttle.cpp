/*
 * Decides under one mutex whether a line is logged or only counted as skipped.
 */
#include "devserver/log_throttle.h"

#include <utility>

namespace ruzodoz::devserver {

std::optional<uint64_t> LogThrottle::Admit(std::string_view text, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(text);
  if (it == counts_.end()) {
    // When the shared entry exists already, emplace returns it unchanged, so its count carries on.
    it = counts_.emplace(counts_.size() < kMaxTexts ? std::string(text) : std::string(), Count{}).first;
  }
  Count& c = it->second;
  if (c.logged < kBurst || now - c.last >= kWindow) {
    ++c.logged;
    c.last = now;
    return std::exchange(c.skipped, 0);
  }
  ++c.skipped;
  return std::nullopt;
}

}  // namespace ruzodoz::devserver
