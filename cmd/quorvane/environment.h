// Where and as whom quorvane connects: the server URL and the API key and secret from the
// environment, where an empty variable counts as unset. A key or secret left unset comes from the
// development settings file that the development server reads too, so that no credential is
// ever part of the program.
//
//   std::string url = Env("RUZODOZ_URL", kDefaultURL);
//   auto creds = LoadCredentials();   // RUZODOZ_API_KEY, RUZODOZ_API_SECRET, or the settings
//   if (!creds) log.Fatal("credentials", creds.error());
//
// Lifetime: plain values.
// Threads: any, as long as nothing changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvane {

extern const core::Error ErrSettings;        // "invalid settings file"
extern const core::Error ErrNoCredentials;   // "no API credentials", returned by LoadCredentials

inline constexpr const char* kDefaultURL = "ws://127.0.0.1:7880";
inline constexpr const char* kURLVariable = "RUZODOZ_URL";
inline constexpr const char* kKeyVariable = "RUZODOZ_API_KEY";
inline constexpr const char* kSecretVariable = "RUZODOZ_API_SECRET";
// A settings file to read instead of the default one (see DefaultSettingsPath).
inline constexpr const char* kSettingsVariable = "QUORVANE_SETTINGS";

// The variable's value, or `fallback` when it is unset or empty.
std::string Env(const char* name, std::string_view fallback = {});

struct Credentials {
  std::string APIKey;
  std::string APISecret;
};

// {"api_key": ..., "api_secret": ...}, both non-empty; other keys are ignored.
core::Result<Credentials> ReadSettings(const std::string& path);

// $QUORVANE_SETTINGS, or else DefaultSettingsPath of this program.
std::string SettingsPath();

// For a program installed as <prefix>/bin/quorvane, the <prefix>/share/ruzodoz/development.json
// installed with it, when that file is there; otherwise config/development.json of the source
// tree the program was built from.
std::string DefaultSettingsPath(const std::filesystem::path& program);

// The key and the secret from the environment; the settings file is read only when one of them
// is unset, and fills in just that one. The error names the variables to set; it never holds a
// credential.
core::Result<Credentials> LoadCredentials();

}  // namespace quorvane
