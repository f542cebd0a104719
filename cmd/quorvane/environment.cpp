/*
 * Resolves the API key and secret by trying the environment first and a JSON settings file second.
 * LoadCredentials drives it: when either variable is missing, it asks SettingsPath for a file, has
 * ReadSettings parse it and fills the gap from the result. Failures travel upward as results, and
 * the text of a settings error ends up inside the message LoadCredentials returns.
 */
#include "cmd/quorvane/environment.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#ifndef QUORVANE_DEFAULT_SETTINGS
#define QUORVANE_DEFAULT_SETTINGS "config/development.json"
#endif

namespace quorvane {

const core::Error ErrSettings = core::Error::New("invalid settings file");
const core::Error ErrNoCredentials = core::Error::New("no API credentials");

std::string Env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::string(fallback);
  return v;
}

core::Result<Credentials> ReadSettings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Error::Wrapping("cannot open " + path, ErrSettings));
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text yields a discarded value that is not an object. So bad
  // JSON, a top-level array, a missing key and a non-string value all leave a field empty and end
  // in the same error below.
  auto j = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  auto field = [&](const char* key) -> std::string {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Credentials c{field("api_key"), field("api_secret")};
  if (c.APIKey.empty() || c.APISecret.empty()) {
    return core::Fail(core::Error::Wrapping(
        path + " holds no JSON object with non-empty \"api_key\" and \"api_secret\"", ErrSettings));
  }
  return c;
}

std::string DefaultSettingsPath(const std::filesystem::path& program) {
  std::error_code ec;
  auto installed = program.parent_path().parent_path() / "share" / "ruzodoz" / "development.json";
  // An empty `program` would make `installed` relative, share/ruzodoz/development.json under the
  // working directory, so it must not be accepted here.
  if (!program.empty() && std::filesystem::is_regular_file(installed, ec)) return installed.string();
  return QUORVANE_DEFAULT_SETTINGS;
}

std::string SettingsPath() {
  if (auto set = Env(kSettingsVariable); !set.empty()) return set;
  std::error_code ec;
  // On failure read_symlink sets `ec` and returns an empty path, which leads to the built-in
  // default.
  return DefaultSettingsPath(std::filesystem::read_symlink("/proc/self/exe", ec));
}

core::Result<Credentials> LoadCredentials() {
  Credentials c{Env(kKeyVariable), Env(kSecretVariable)};
  if (!c.APIKey.empty() && !c.APISecret.empty()) return c;
  const std::string path = SettingsPath();
  auto settings = ReadSettings(path);
  if (!settings) {
    std::string missing = c.APIKey.empty() && c.APISecret.empty()
                              ? std::string(kKeyVariable) + " and " + kSecretVariable
                              : (c.APIKey.empty() ? kKeyVariable : kSecretVariable);
    return core::Fail(core::Error::Wrapping("set " + missing + ", or " + kSettingsVariable +
                                                " to a settings file: " + settings.error().Text(),
                                            ErrNoCredentials));
  }
  if (c.APIKey.empty()) c.APIKey = settings->APIKey;
  if (c.APISecret.empty()) c.APISecret = settings->APISecret;
  return c;
}

}  // namespace quorvane
