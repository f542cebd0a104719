// Base64 (RFC 4648) in the standard and the URL-safe alphabets.
#pragma once

#include <string>
#include <string_view>

namespace ruzodoz::signalling {

std::string Base64Encode(std::string_view data, bool url_safe, bool padded);

}  // namespace ruzodoz::signalling
