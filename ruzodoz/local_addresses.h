// Where ICE gathers by default. libnice leaves loopback out of the interfaces it finds, so a
// server on this machine, reached over loopback and offering loopback candidates, would never
// be paired with; for such a server ICE gathers on loopback alone, which reaches every address
// of this machine. Any other server gets every interface but loopback.
//
//   params.LocalAddresses = options.LocalAddresses.empty() ? DefaultLocalAddresses(url)
//                                                          : options.LocalAddresses;
//
// Lifetime: plain values.
// Threads: any.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruzodoz {

// {"127.0.0.1"} for a server URL whose host is "localhost" or in 127.0.0.0/8, {"::1"} for
// "[::1]", and empty (every interface but loopback) for any other URL.
std::vector<std::string> DefaultLocalAddresses(std::string_view url);

}  // namespace ruzodoz
