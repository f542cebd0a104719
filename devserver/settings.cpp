/*
 * Reads a JSON settings file into a plain value, checking each field before it is copied. The two
 * credentials must be present and non-empty, while a bound may be missing. Each failure comes back
 * as an error that wraps ErrSettings and names the path.
 */
#include "devserver/settings.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ruzodoz::devserver {

const core::Error ErrSettings = core::Error::New("invalid settings file");

#ifndef RUZO_SOURCE_DIR
#define RUZO_SOURCE_DIR "."
#endif

std::string DefaultSettingsPath() { return std::string(RUZO_SOURCE_DIR) + "/config/development.json"; }

core::Result<Settings> LoadSettings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Error::Wrap("cannot open " + path, ErrSettings));
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed or empty text gives a discarded value, which the next test
  // turns into an error.
  auto j = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return core::Fail(core::Error::Wrap(path + " is not a JSON object", ErrSettings));
  }
  Settings s;
  auto key = j.find("api_key");
  auto secret = j.find("api_secret");
  if (key == j.end() || !key->is_string() || key->get<std::string>().empty() ||
      secret == j.end() || !secret->is_string() || secret->get<std::string>().empty()) {
    return core::Fail(
        core::Error::Wrap(path + " needs non-empty \"api_key\" and \"api_secret\"", ErrSettings));
  }
  s.APIKey = key->get<std::string>();
  s.APISecret = secret->get<std::string>();
  for (auto [name, out] : {std::pair{"max_participants", &s.MaxParticipants},
                           std::pair{"max_tracks_per_participant", &s.MaxTracksPerParticipant}}) {
    auto it = j.find(name);
    if (it == j.end()) continue;
    // The integer test comes first, so 5.0, "5" and null are refused, while 0 and 1000000 pass.
    // The upper bound also keeps the later cast to int from losing digits.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 1000000) {
      return core::Fail(core::Error::Wrap(
          path + ": \"" + name + "\" must be a whole number from 0 to 1000000", ErrSettings));
    }
    *out = static_cast<int>(it->get<int64_t>());
  }
  return s;
}

}  // namespace ruzodoz::devserver
