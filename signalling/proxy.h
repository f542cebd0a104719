// The HTTP proxy for a connection, taken from the process environment the way the standard
// http_proxy / https_proxy / no_proxy variables are read: upper-case names first, loopback and
// "localhost" never proxied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ruzodoz::signalling {

struct ProxyURL {
  std::string host;           // without IPv6 brackets
  uint16_t port = 0;
  bool host_is_ipv6 = false;
  std::string authorization;  // "Basic ..." when the proxy URL carries credentials
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the real environment.
std::optional<std::string> SystemEnv(const char* name);

// The proxy to use for a connection to host:port of a URL with `scheme` ("ws", "wss", "http",
// "https"); nothing when the connection goes direct. A proxy setting that cannot be used is an
// error.
core::Result<std::optional<ProxyURL>> ProxyForURL(std::string_view scheme, std::string_view host,
                                                  uint16_t port,
                                                  const EnvLookup& env = SystemEnv);

// Whether `no_proxy` (a comma-separated list) exempts host:port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, uint16_t port);

}  // namespace ruzodoz::signalling
