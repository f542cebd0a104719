// Checks a signed access token and reads its claims; what a server does with a bearer token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/grants.h"
#include "core/error.h"

namespace ruzodoz::auth {

extern const core::Error ErrInvalidToken;       // "invalid access token"
extern const core::Error ErrUnknownAPIKey;      // "unknown API key"
extern const core::Error ErrInvalidSignature;   // "invalid token signature"
extern const core::Error ErrTokenExpired;       // "token is expired"
extern const core::Error ErrTokenNotValidYet;   // "token is not valid yet"

struct VerifiedToken {
  std::string APIKey;   // "iss"
  std::string Subject;  // "sub"; empty when absent
  int64_t NotBefore = 0;  // "nbf"; 0 when absent
  int64_t Expiry = 0;     // "exp"
  ClaimGrants Grants;
};

// The API key a token names, read without checking the signature: a server uses it to look
// up the secret.
core::Result<std::string> PeekAPIKey(std::string_view token);

// Verifies an HS256 token with `secret` and its validity at `now`, allowing `leeway` for clocks
// that disagree. Only HS256 is accepted; the signature is compared in constant time.
core::Result<VerifiedToken> VerifyToken(std::string_view token, std::string_view secret,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::seconds leeway = std::chrono::seconds(0));

}  // namespace ruzodoz::auth
