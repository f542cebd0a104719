// The development server's key and secret, read from a JSON settings file
// ({"api_key": ..., "api_secret": ...}; other keys are ignored).
#pragma once

#include <string>

#include "core/error.h"

namespace ruzodoz::devserver {

extern const core::Error ErrSettings;  // "invalid settings file"

struct Settings {
  std::string APIKey;
  std::string APISecret;
};

// config/development.json of the source tree, which the server reads when no --config is given.
std::string DefaultSettingsPath();

core::Result<Settings> LoadSettings(const std::string& path);

}  // namespace ruzodoz::devserver
