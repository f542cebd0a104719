/*
 * Decides whether a connection goes through an HTTP proxy, and which one. ProxyForURL runs the
 * steps in order: loopback hosts go direct, then the variable for the scheme is read, then
 * NoProxyMatches checks the exemption list, and only then ParseProxy interprets the proxy address.
 * Host names are compared in lower case and addresses as numeric bytes, so different spellings of
 * one address match. ProxyForURL reads the environment only through the EnvLookup it is given,
 * which a caller can replace.
 */
#include "signalling/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "signalling/base64.h"
#include "signalling/curl_url.h"
#include "signalling/url.h"

namespace ruzodoz::signalling {

std::optional<std::string> SystemEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// First set and non-empty of the names.
std::optional<std::string> GetAny(const EnvLookup& env, const char* upper, const char* lower) {
  // An empty value counts as unset, so an empty HTTP_PROXY still lets http_proxy decide.
  for (const char* name : {upper, lower}) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// A numeric address in network byte order; only the first len bytes count.
struct IP {
  int family = 0;  // AF_INET or AF_INET6, 0 when not an address
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;
};

IP ParseIP(std::string_view text) {
  IP ip;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    ip.len = 4;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    ip.len = 16;
    // An IPv4-mapped address compares as IPv4.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
      ip.len = 4;
    }
  }
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  if (ip.family == AF_INET6) {
    for (size_t i = 0; i < 15; ++i)
      if (ip.bytes[i] != 0) return false;
    return ip.bytes[15] == 1;
  }
  return false;
}

bool PrefixMatch(const IP& net, int bits, const IP& ip) {
  if (net.family != ip.family || bits < 0 || static_cast<size_t>(bits) > ip.len * 8) return false;
  size_t full = static_cast<size_t>(bits) / 8;
  if (std::memcmp(net.bytes.data(), ip.bytes.data(), full) != 0) return false;
  int rest = bits % 8;
  // Also a bounds guard: with a /128 prefix full is 16, and bytes[16] is past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

// Splits "host:port" / "[v6]:port" / "host"; port 0 when none.
void SplitHostPort(std::string_view entry, std::string& host, std::string& port) {
  host.assign(entry);
  port.clear();
  if (entry.starts_with("[")) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host.assign(entry.substr(1, close - 1));
    if (close + 1 < entry.size() && entry[close + 1] == ':') port.assign(entry.substr(close + 2));
    return;
  }
  auto colon = entry.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host.assign(entry.substr(0, colon));
    port.assign(entry.substr(colon + 1));
  }
}

core::Result<ProxyURL> ParseProxy(const std::string& value) {
  std::string text = value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  CurlURL u(curl_url());
  if (!u) return core::Fail(core::Error::New("invalid proxy address: out of memory"));
  // The flag lets schemes unknown to libcurl parse, so that they fail below with an error that
  // names the scheme.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return core::Fail(core::Error::New("invalid proxy address"));
  }
  std::string scheme = Lower(CurlURLPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http") {
    return core::Fail(core::Error::New("proxy scheme not supported: " + scheme));
  }
  ProxyURL out;
  out.host = CurlURLPart(u.get(), CURLUPART_HOST);
  if (out.host.empty()) return core::Fail(core::Error::New("invalid proxy address"));
  // libcurl returns an IPv6 host in brackets; they are dropped here, and DoHTTPRequest puts them
  // back.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.host_is_ipv6 = true;
  }
  std::string port = CurlURLPart(u.get(), CURLUPART_PORT);
  out.port = 80;
  if (!port.empty()) {
    char* end = nullptr;
    long v = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || v <= 0 || v > 65535) {
      return core::Fail(core::Error::New("invalid proxy address"));
    }
    out.port = static_cast<uint16_t>(v);
  }
  // Percent-decoded before the Base64 step, so a password written "p%40s" is sent as "p@s".
  std::string user = CurlURLPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  std::string pass = CurlURLPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (!user.empty() || !pass.empty()) {
    out.authorization = "Basic " + Base64Encode(user + ":" + pass, false, true);
  }
  return out;
}

}  // namespace

// Walks the list and stops at the first match. An entry is tried as "*", as an address block, as
// an address and as a domain, in that order; one that contains a slash or parses as an address is
// not tried as a domain.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, uint16_t port) {
  std::string host = Lower(host_in);
  IP ip = ParseIP(host);
  size_t pos = 0;
  // The last entry sets pos to size + 1, which ends the loop.
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // CIDR block.
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      IP net = ParseIP(entry.substr(0, slash));
      char* end = nullptr;
      long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      if (net.family != 0 && *end == '\0' && ip.family != 0 &&
          PrefixMatch(net, static_cast<int>(bits), ip)) {
        return true;
      }
      continue;
    }
    std::string eh, ep;
    SplitHostPort(entry, eh, ep);
    // "example.com:8080" exempts that port only; an entry without a port exempts the host on
    // whatever port is asked for.
    if (!ep.empty() && ep != std::to_string(port)) continue;
    IP eip = ParseIP(eh);
    if (eip.family != 0) {
      if (ip.family == eip.family && std::memcmp(ip.bytes.data(), eip.bytes.data(), ip.len) == 0)
        return true;
      continue;
    }
    // Leaves the leading dot, so "*.example.com" behaves as ".example.com".
    if (eh.starts_with("*.")) eh = eh.substr(1);
    if (eh.starts_with(".")) {
      // ".example.com" covers subdomains only.
      if (host.size() > eh.size() && host.ends_with(eh)) return true;
    } else {
      // "example.com" covers the domain and its subdomains.
      if (host == eh) return true;
      // The added dot keeps "example.com" from matching "notexample.com".
      if (host.size() > eh.size() && host.ends_with("." + eh)) return true;
    }
  }
  return false;
}

core::Result<std::optional<ProxyURL>> ProxyForURL(std::string_view scheme, std::string_view host,
                                                  uint16_t port, const EnvLookup& env) {
  std::string lhost = Lower(host);
  if (lhost == "localhost" || IsLoopback(ParseIP(lhost))) return std::optional<ProxyURL>();
  bool secure = scheme == "wss" || scheme == "https";
  // There is no fallback between the two: a wss target with only HTTP_PROXY set goes direct.
  auto value = secure ? GetAny(env, "HTTPS_PROXY", "https_proxy")
                      : GetAny(env, "HTTP_PROXY", "http_proxy");
  if (!value) return std::optional<ProxyURL>();
  if (auto no = GetAny(env, "NO_PROXY", "no_proxy"); no && NoProxyMatches(*no, lhost, port)) {
    return std::optional<ProxyURL>();
  }
  // Parsed last, so a malformed proxy value is no error for a host that goes direct anyway.
  auto proxy = ParseProxy(*value);
  if (!proxy) return core::Fail(proxy.error());
  return std::optional<ProxyURL>(std::move(*proxy));
}

}  // namespace ruzodoz::signalling
