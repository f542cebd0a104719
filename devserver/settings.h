// The development server's key and secret and its bounds, read from a JSON settings file
// ({"api_key": ..., "api_secret": ..., "max_participants": N, "max_tracks_per_participant": N};
// the bounds are optional, other keys are ignored).
//
//   auto s = LoadSettings(DefaultSettingsPath());
//   if (s && s->MaxParticipants) opts.MaxParticipants = *s->MaxParticipants;
//
// Lifetime: plain values.
// Threads: no shared state.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace ruzodoz::devserver {

extern const core::Error ErrSettings;  // "invalid settings file"

struct Settings {
  std::string APIKey;
  std::string APISecret;
  // Absent when the file does not set them; 0 means no limit.
  std::optional<int> MaxParticipants;
  std::optional<int> MaxTracksPerParticipant;
};

// config/development.json of the source tree, which the server reads when no --config is given.
std::string DefaultSettingsPath();

core::Result<Settings> LoadSettings(const std::string& path);

}  // namespace ruzodoz::devserver
