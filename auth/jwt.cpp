/*
 * Encodes and decodes base64url text without padding and computes the HMAC-SHA256 that signs a
 * compact token. SignHS256 encodes header and payload, joins them with a dot, signs that joined
 * text and appends the encoded MAC. Decoding is strict, so two different signature texts cannot
 * decode to the same bytes.
 */
#include "auth/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ruzodoz::auth::jwt {

const core::Error ErrSigning = core::Error::New("token signing failed");

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet: the position of a character, or -1 for one outside it. The ranges here and
// the table must keep the same order.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // The exact unpadded length: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Going through uint8_t keeps a negative char from setting the bits above its own byte.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                 uint32_t(uint8_t(data[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A single character left after groups of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int s = Sextet(c);
    if (s < 0) return std::nullopt;
    // Bytes already written stay in the upper part of acc and shift out in time; the mask below
    // picks out the current byte.
    acc = (acc << 6) | uint32_t(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so every text decodes from exactly one byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

core::Result<std::array<uint8_t, 32>> HMACSHA256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> mac{};
  unsigned int len = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &len) ==
          nullptr ||
      len != mac.size()) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return core::Fail(core::Error::Wrapping(ErrSigning.Text() + ": " + buf, ErrSigning));
  }
  return mac;
}

core::Result<std::string> SignHS256(std::string_view headerJSON, std::string_view payloadJSON,
                                    std::string_view secret) {
  // The MAC covers the encoded text, not the raw JSON, so a verifier can check the token exactly
  // as received.
  std::string input = Base64URLEncode(headerJSON) + "." + Base64URLEncode(payloadJSON);
  auto mac = HMACSHA256(secret, input);
  if (!mac) return core::Fail(mac.error());
  input += ".";
  input += Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return input;
}

}  // namespace ruzodoz::auth::jwt
