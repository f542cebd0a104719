// Region discovery for the hosted service: recognises a hosted-service URL, fetches and caches
// the host's list of regional server URLs, and hands them out best first.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "proto/ruzodoz_models.pb.h"
#include "signalling/http_client.h"

namespace ruzodoz {

extern const core::Error ErrNotCloudURL;         // "not a cloud url"
extern const core::Error ErrNoRegionsAvailable;  // "no regions available"

// Host-name endings of the hosted service. The leading dot keeps "evilruzodoz.cloud" out.
inline constexpr std::array<std::string_view, 2> kCloudDomainSuffixes = {".ruzodoz.cloud",
                                                                         ".ruzodoz.run"};

using RegionSettingsURLFunc = std::function<std::string(std::string_view cloudHostname)>;
using IsCloudFunc = std::function<bool(std::string_view hostname)>;

// The process-wide settings; tests replace them. An empty function restores the default.
// Replacing them is safe while other threads read them.
std::string regionSettingsURL(std::string_view cloudHostname);  // "https://<host>/settings/regions"
bool isCloud(std::string_view hostname);
void SetRegionSettingsURL(RegionSettingsURLFunc fn);
void SetIsCloud(IsCloudFunc fn);
std::string DefaultRegionSettingsURL(std::string_view cloudHostname);
bool DefaultIsCloud(std::string_view hostname);

// The host name (without port or IPv6 brackets) of a hosted-service server URL; ErrNotCloudURL
// for any other URL, "invalid server url (...)" for a text that does not parse.
core::Result<std::string> parseCloudURL(std::string_view serverURL);

struct hostnameSettingsCacheItem {
  pb::RegionSettings regionSettings;  // its regions shrink as URLs are handed out
  std::chrono::system_clock::time_point updatedAt;
  core::SteadyTime updatedAtMonotonic;
};

struct RegionURLProviderParams {
  // The HTTP client's settings; the room uses an overall request timeout of 5 s.
  signalling::HTTPClientOptions httpClient{.timeout = std::chrono::seconds(5),
                                           .max_body = 1 << 20};
  // Overrides regionSettingsURL() for this provider when set.
  RegionSettingsURLFunc settingsURL;
  core::Logger logger;  // the library's default logger
  std::function<core::SteadyTime()> now = core::SteadyNow;
};

class regionURLProvider {
 public:
  explicit regionURLProvider(RegionURLProviderParams params);

  // Fetches the host's region list unless the cached one is less than 3 s old.
  core::Error RefreshRegionSettings(std::string_view cloudHostname, std::string_view token);
  // Removes and returns the next region URL in the server's order.
  core::Result<std::string> PopBestURL(std::string_view cloudHostname, std::string_view token);

  static constexpr core::Duration kSettingsFreshFor = std::chrono::seconds(3);

 private:
  const RegionURLProviderParams params_;
  std::map<std::string, hostnameSettingsCacheItem, std::less<>> hostnameSettingsCache_;
  std::shared_mutex mutex_;
};

std::shared_ptr<regionURLProvider> newRegionURLProvider(RegionURLProviderParams params = {});

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string HTTPStatusText(long code);

}  // namespace ruzodoz
