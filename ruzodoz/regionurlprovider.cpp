/*
 * Decides whether a server URL points at the hosted service and supplies regional server URLs for
 * its host. parseCloudURL() takes the host out of the text with HostOf() and puts it to isCloud().
 * That host is the key under which RefreshRegionSettings() stores a decoded list, and PopBestURL()
 * takes URLs off the front of that list without ever fetching one. The two share
 * hostnameSettingsCache_ under mutex_, while the replaceable process-wide functions have a lock of
 * their own in Settings.
 */
#include "ruzodoz/regionurlprovider.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "signalling/url.h"

namespace ruzodoz {

const core::Error ErrNotCloudURL = core::Error::New("not a cloud url");
const core::Error ErrNoRegionsAvailable = core::Error::New("no regions available");

namespace {

// mu guards both functions. Either may be empty, which makes its reader fall back on the default.
struct Settings {
  std::shared_mutex mu;
  RegionSettingsURLFunc settingsURL;
  IsCloudFunc isCloud;
};

Settings& ProcessSettings() {
  static Settings* s = new Settings();  // never destroyed: read by tasks that may outlive main
  return *s;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

core::Error ParseError(std::string_view text, std::string msg) {
  return core::Error::New("parse \"" + std::string(text) + "\": " + msg);
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Percent escapes must be complete.
core::Error CheckEscapes(std::string_view text, std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    // The first test keeps both digit reads inside the part. For "%4" i + 2 equals the size 2, so
    // it fails before part[i + 2] is read, and the message quotes the two characters left.
    if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
      std::string bad(part.substr(i, std::min<size_t>(3, part.size() - i)));
      return ParseError(text, "invalid URL escape \"" + bad + "\"");
    }
  }
  return {};
}

core::Error CheckHostChars(std::string_view text, std::string_view host, bool bracketed) {
  // The percent sign is let through here only so that CheckEscapes() can judge it below.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  for (char c : host) {
    if (IsAlpha(c) || IsDigit(c) || kAllowed.find(c) != std::string_view::npos) continue;
    // Colons belong to an IPv6 address, and only the brackets tell them from a port separator.
    if (bracketed && c == ':') continue;
    return ParseError(text, "invalid character \"" + std::string(1, c) + "\" in host name");
  }
  return CheckEscapes(text, host);
}

// The host of a URL the way a lenient URL parser reads it: empty when the text has no scheme or
// no authority; an error for a text that is not a URL.
core::Result<std::string> HostOf(std::string_view text) {
  // Read as unsigned, so that bytes from 0x80 up do not turn negative and count as control
  // characters where char is signed.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return core::Fail(ParseError(text, "invalid control character in URL"));
    }
  }
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  bool has_scheme = false;
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon.
  // "proj.ruzodoz.cloud:7880" therefore reads as a scheme followed by "7880" and ends up without a
  // host, while "1ws:x" stops at the digit and is refused further down for its colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return core::Fail(ParseError(text, "missing protocol scheme"));
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!has_scheme) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return core::Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
    if (auto err = CheckEscapes(text, rest)) return core::Fail(err);
    return std::string();
  }
  // A scheme without an authority, as in "mailto:x", is a valid URL with no host, not a parse
  // error.
  if (!rest.starts_with("//")) {
    if (auto err = CheckEscapes(text, rest)) return core::Fail(err);
    return std::string();
  }
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    if (auto err = CheckEscapes(text, rest.substr(slash))) return core::Fail(err);
  }
  // User info must go before the port is split off, since "user:pw@host" has a colon of its own.
  // Taking the last '@' keeps one inside the password out of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return core::Fail(ParseError(text, "missing ']' in host"));
    // Only nothing, or a colon and digits, may follow the bracket: "[::1]:7880" leaves ":7880"
    // here and gives the host "::1".
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !AllDigits(after.substr(1)))) {
      return core::Fail(
          ParseError(text, "invalid port \"" + std::string(after) + "\" after host"));
    }
    std::string_view host = authority.substr(1, close - 1);
    if (auto err = CheckHostChars(text, host, true)) return core::Fail(err);
    return std::string(host);
  }
  std::string_view host = authority;
  // Splits at the last colon. In "a:b:80" the host becomes "a:b", which CheckHostChars() then
  // rejects because it is not bracketed.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon);
    if (!AllDigits(port.substr(1))) {
      return core::Fail(ParseError(text, "invalid port \"" + std::string(port) + "\" after host"));
    }
    host = authority.substr(0, colon);
  }
  if (auto err = CheckHostChars(text, host, false)) return core::Fail(err);
  return std::string(host);
}

}  // namespace

std::string DefaultRegionSettingsURL(std::string_view cloudHostname) {
  return "https://" + std::string(cloudHostname) + "/settings/regions";
}

bool DefaultIsCloud(std::string_view hostname) {
  for (std::string_view suffix : kCloudDomainSuffixes) {
    if (hostname.ends_with(suffix)) return true;
  }
  return false;
}

// The replacements run outside the lock, so that one may itself replace a setting.
std::string regionSettingsURL(std::string_view cloudHostname) {
  auto& s = ProcessSettings();
  RegionSettingsURLFunc fn;
  {
    std::shared_lock lock(s.mu);
    // The copy stays callable even when a setter swaps the stored function meanwhile.
    fn = s.settingsURL;
  }
  return fn ? fn(cloudHostname) : DefaultRegionSettingsURL(cloudHostname);
}

bool isCloud(std::string_view hostname) {
  auto& s = ProcessSettings();
  IsCloudFunc fn;
  {
    std::shared_lock lock(s.mu);
    fn = s.isCloud;
  }
  return fn ? fn(hostname) : DefaultIsCloud(hostname);
}

void SetRegionSettingsURL(RegionSettingsURLFunc fn) {
  auto& s = ProcessSettings();
  std::unique_lock lock(s.mu);
  s.settingsURL = std::move(fn);
}

void SetIsCloud(IsCloudFunc fn) {
  auto& s = ProcessSettings();
  std::unique_lock lock(s.mu);
  s.isCloud = std::move(fn);
}

core::Result<std::string> parseCloudURL(std::string_view serverURL) {
  auto host = HostOf(serverURL);
  if (!host) {
    return core::Fail(core::Error::Wrapping(
        "invalid server url (" + std::string(serverURL) + "): " + host.error().Text(),
        host.error()));
  }
  // An empty host is settled here, so a replacement for isCloud never sees one.
  if (host->empty() || !isCloud(*host)) return core::Fail(ErrNotCloudURL);
  return *host;
}

regionURLProvider::regionURLProvider(RegionURLProviderParams params) : params_(std::move(params)) {}

std::shared_ptr<regionURLProvider> newRegionURLProvider(RegionURLProviderParams params) {
  return std::make_shared<regionURLProvider>(std::move(params));
}

core::Error regionURLProvider::RefreshRegionSettings(std::string_view cloudHostname,
                                                     std::string_view token) {
  {
    std::shared_lock lock(mutex_);
    auto it = hostnameSettingsCache_.find(cloudHostname);
    // Age alone decides: an item stored at 0 s is kept at 2.999 s and fetched again at 3 s, and a
    // list that is empty or partly used is not fetched any sooner.
    if (it != hostnameSettingsCache_.end() &&
        params_.now() - it->second.updatedAtMonotonic < kSettingsFreshFor) {
      return {};
    }
  }

  const std::string url =
      params_.settingsURL ? params_.settingsURL(cloudHostname) : regionSettingsURL(cloudHostname);
  // Parsed only to report an unusable URL under this message; the request takes the text itself.
  if (auto parsed = signalling::ParseURL(url); !parsed) {
    return core::Error::Wrap("refreshRegionSettings failed to create request", parsed.error());
  }
  signalling::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.header = signalling::NewHTTPHeaderWithToken(token);
  req.ctx = core::Background();  // the join's context must not cut the fetch short
  auto res = signalling::DoHTTPRequest(req, params_.httpClient);
  if (!res) return res.error();

  if (res->status != 200) {
    return core::Error::New("refreshRegionSettings failed to fetch region settings. http status: " +
                            HTTPStatusText(res->status));
  }

  pb::RegionSettings settings;
  google::protobuf::util::JsonParseOptions opts;
  // A field that the message type lacks fails the decode, and with it the refresh.
  opts.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(res->body, &settings, opts);
  if (!status.ok()) {
    return core::Error::New("refreshRegionSettings failed to decode region settings: " +
                            std::string(status.message()));
  }
  // Read now, because settings is moved from below.
  const bool empty = settings.regions().empty();
  {
    // Reached only after the fetch and the decode succeed, so a failure leaves the earlier item in
    // place. No lock is held during the request, which lets pops go on meanwhile.
    std::unique_lock lock(mutex_);
    hostnameSettingsCacheItem item;
    item.regionSettings = std::move(settings);
    item.updatedAt = std::chrono::system_clock::now();
    item.updatedAtMonotonic = params_.now();
    // Replaces the whole item, so URLs already popped from the old list can be handed out again.
    hostnameSettingsCache_.insert_or_assign(std::string(cloudHostname), std::move(item));
  }
  // An empty list still counts as a successful refresh; the caller learns of it from PopBestURL(),
  // which returns ErrNoRegionsAvailable.
  if (empty) {
    params_.logger.Warnw("no regions returned", core::Error(), "cloudHostname", cloudHostname);
  }
  return {};
}

core::Result<std::string> regionURLProvider::PopBestURL(std::string_view cloudHostname,
                                                        std::string_view /*token*/) {
  // Exclusive, because a pop edits the list. The item's age is not looked at, so an old list still
  // serves after a failed refresh.
  std::unique_lock lock(mutex_);
  auto it = hostnameSettingsCache_.find(cloudHostname);
  if (it == hostnameSettingsCache_.end() || it->second.regionSettings.regions().empty()) {
    return core::Fail(ErrNoRegionsAvailable);
  }
  auto* regions = it->second.regionSettings.mutable_regions();
  // The string can be moved out because its element is deleted next; the remaining ones move up
  // and keep their order.
  std::string url = std::move(*regions->Mutable(0)->mutable_url());
  regions->DeleteSubrange(0, 1);
  return url;
}

std::string HTTPStatusText(long code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 204: phrase = "No Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 413: phrase = "Request Entity Too Large"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    default: break;
  }
  // A code without a phrase above, such as 418, gives just "418" with no trailing space.
  std::string out = std::to_string(code);
  if (phrase != nullptr) {
    out += ' ';
    out += phrase;
  }
  return out;
}

}  // namespace ruzodoz
