// URL and header helpers shared by the signal transport and the validate request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ruzodoz::signalling {

// Request headers in the order they are sent.
using HTTPHeader = std::vector<std::pair<std::string, std::string>>;

// A leading "ws" becomes "http" ("wss" becomes "https"); anything else is returned unchanged.
std::string ToHttpURL(std::string_view url);
// A leading "http" becomes "ws" ("https" becomes "wss"); anything else is returned unchanged.
std::string ToWebsocketURL(std::string_view url);
// Exactly one entry: "Authorization: Bearer <token>", also for an empty token.
HTTPHeader NewHTTPHeaderWithToken(std::string_view token);

// The parts of an absolute URL that a client needs to connect.
struct ParsedURL {
  std::string scheme;     // lower case
  std::string host;       // without IPv6 brackets
  uint16_t port = 0;      // the scheme's default when the URL has none
  bool explicit_port = false;
  std::string target;     // path, then "?" and the query when there is one; "/" at least
  bool host_is_ipv6 = false;

  // host[:port] as written in a Host header ("[::1]:7880").
  std::string Authority() const;
};

// A server URL that the signal transport and the validate request can use: one that begins
// with "ws://", "wss://" (in any case), "http://" or "https://". Otherwise ErrUnsupportedURL,
// saying what was given and what is taken ("127.0.0.1:7880" has no scheme).
core::Error CheckServerURL(std::string_view url);

// Parses an absolute URL with a scheme and a host; ws/http default to 80, wss/https to 443.
core::Result<ParsedURL> ParseURL(std::string_view url);

}  // namespace ruzodoz::signalling
