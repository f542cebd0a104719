/*
 * Decides from the text of the URL's host which loopback address to gather on, if any.
 */
#include "ruzodoz/local_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include "signalling/url.h"

namespace ruzodoz {

std::vector<std::string> DefaultLocalAddresses(std::string_view url) {
  auto u = signalling::ParseURL(url);
  if (!u) return {};
  in_addr v4{};
  if (::strcasecmp(u->host.c_str(), "localhost") == 0 ||
      (::inet_pton(AF_INET, u->host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127)) {
    return {"127.0.0.1"};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, u->host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return {"::1"};
  return {};
}

}  // namespace ruzodoz
