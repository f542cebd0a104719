// The pieces of a compact HS256 JSON Web Token (RFC 7515, RFC 7519).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ruzodoz::auth::jwt {

// base64url without padding.
std::string Base64URLEncode(std::string_view data);
// Rejects padding, characters outside the base64url alphabet and impossible lengths.
std::optional<std::string> Base64URLDecode(std::string_view text);

// HMAC-SHA256 of `data` keyed with the bytes of `key`.
core::Result<std::array<uint8_t, 32>> HMACSHA256(std::string_view key, std::string_view data);

// "header.payload.signature" for the given JSON texts.
core::Result<std::string> SignHS256(std::string_view headerJSON, std::string_view payloadJSON,
                                    std::string_view secret);

extern const core::Error ErrSigning;  // "token signing failed"

}  // namespace ruzodoz::auth::jwt
