/*
 * Checks HS256 tokens and turns their claims into a VerifiedToken. A token is split into views at
 * its two dots, and each JSON part is decoded from base64url and parsed when it is needed.
 * VerifyToken settles the algorithm and the signature before it reads the payload, then checks the
 * times and last reads the grants. PeekAPIKey reads the issuer alone, which lets a caller choose
 * the secret to pass to VerifyToken.
 */
#include "auth/verifier.h"

#include <openssl/crypto.h>

#include <vector>

#include "auth/jwt.h"

namespace ruzodoz::auth {

const core::Error ErrInvalidToken = core::Error::New("invalid access token");
const core::Error ErrUnknownAPIKey = core::Error::New("unknown API key");
const core::Error ErrInvalidSignature = core::Error::New("invalid token signature");
const core::Error ErrTokenExpired = core::Error::New("token is expired");
const core::Error ErrTokenNotValidYet = core::Error::New("token is not valid yet");

namespace {

using nlohmann::json;

// Adds the reason to the text while wrapping ErrInvalidToken, so callers can still match the error
// with core::Is.
core::Error Invalid(std::string_view why) {
  return core::Error::Wrapping(ErrInvalidToken.Text() + ": " + std::string(why), ErrInvalidToken);
}

struct Parts {
  std::string_view header, payload, signature;
  std::string_view signingInput;  // "header.payload"
};

// The parts are views into the token, so its storage must outlive them. For "a.b.c" the dots are
// at 1 and 3, which gives "a", "b", "c" and the signing input "a.b". Empty parts pass here and are
// refused by the later steps.
core::Result<Parts> Split(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return core::Fail(Invalid("not three parts"));
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return core::Fail(Invalid("not three parts"));
  }
  return Parts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1),
               token.substr(0, b)};
}

core::Result<json> DecodeObject(std::string_view part, std::string_view what) {
  auto raw = jwt::Base64URLDecode(part);
  if (!raw) return core::Fail(Invalid(std::string(what) + " is not base64url"));
  // With exceptions off, a syntax error comes back as a discarded value, which the next check
  // catches.
  json j = json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return core::Fail(Invalid(std::string(what) + " is not a JSON object"));
  }
  return j;
}

core::Result<json> Payload(const Parts& parts) { return DecodeObject(parts.payload, "payload"); }

// Returns an empty error on success. A missing optional claim leaves out untouched, so the
// caller's initial value stands.
core::Error ReadSeconds(const json& payload, const char* key, bool required, int64_t& out) {
  auto it = payload.find(key);
  if (it == payload.end()) return required ? Invalid(std::string("no \"") + key + "\"") : core::Error();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    // Converting a double beyond the int64_t range is undefined, so the bounds stay just inside
    // it. A fraction is then cut off: 100.9 becomes 100.
    if (!(d > -9.2e18 && d < 9.2e18)) return Invalid(std::string("\"") + key + "\" out of range");
    out = static_cast<int64_t>(d);
  } else {
    return Invalid(std::string("\"") + key + "\" is not a number");
  }
  return {};
}

}  // namespace

core::Result<std::string> PeekAPIKey(std::string_view token) {
  auto parts = Split(token);
  if (!parts) return core::Fail(parts.error());
  auto payload = Payload(*parts);
  if (!payload) return core::Fail(payload.error());
  auto it = payload->find("iss");
  if (it == payload->end() || !it->is_string() || it->get<std::string>().empty()) {
    return core::Fail(Invalid("no issuer"));
  }
  return it->get<std::string>();
}

core::Result<VerifiedToken> VerifyToken(std::string_view token, std::string_view secret,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::seconds leeway) {
  // HMACSHA256 accepts an empty key, so without this check a token signed with an empty secret
  // would verify.
  if (secret.empty()) return core::Fail(ErrUnknownAPIKey);
  auto parts = Split(token);
  if (!parts) return core::Fail(parts.error());
  auto header = DecodeObject(parts->header, "header");
  if (!header) return core::Fail(header.error());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return core::Fail(Invalid("algorithm is not HS256"));
  }

  auto sig = jwt::Base64URLDecode(parts->signature);
  // Computed over the text as received; JSON written out again could differ in spacing or key
  // order.
  auto mac = jwt::HMACSHA256(secret, parts->signingInput);
  if (!mac) return core::Fail(mac.error());
  // The sizes must match first, because CRYPTO_memcmp reads mac->size() bytes from both buffers. A
  // signature that is not base64url also ends here, as ErrInvalidSignature.
  if (!sig || sig->size() != mac->size() || CRYPTO_memcmp(sig->data(), mac->data(), mac->size()) != 0) {
    return core::Fail(ErrInvalidSignature);
  }

  auto payload = Payload(*parts);
  if (!payload) return core::Fail(payload.error());
  VerifiedToken out;
  auto iss = payload->find("iss");
  if (iss == payload->end() || !iss->is_string()) return core::Fail(Invalid("no issuer"));
  out.APIKey = iss->get<std::string>();
  if (auto sub = payload->find("sub"); sub != payload->end()) {
    if (!sub->is_string()) return core::Fail(Invalid("\"sub\" is not a string"));
    out.Subject = sub->get<std::string>();
  }
  if (auto err = ReadSeconds(*payload, "exp", true, out.Expiry)) return core::Fail(err);
  if (auto err = ReadSeconds(*payload, "nbf", false, out.NotBefore)) return core::Fail(err);

  const int64_t t = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t slack = leeway.count();
  // The expiry second itself is already too late: with "exp" 100 and a leeway of 5, t = 104 passes
  // and t = 105 fails.
  if (t - slack >= out.Expiry) return core::Fail(ErrTokenExpired);
  // The start is inclusive: with "nbf" 100 and a leeway of 5, t = 95 passes and t = 94 fails. Zero
  // stands for an absent claim and skips the check.
  if (out.NotBefore != 0 && t + slack < out.NotBefore) return core::Fail(ErrTokenNotValidYet);

  auto grants = ClaimGrantsFromJSON(*payload);
  if (!grants) return core::Fail(grants.error());
  out.Grants = std::move(*grants);
  return out;
}

}  // namespace ruzodoz::auth
