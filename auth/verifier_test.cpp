/*
 * Signs tokens with the access token builder and checks that VerifyToken accepts them and reads
 * back the same claims. A table of altered tokens, secrets and clock times then pins down which
 * error each one gives. The last test covers the base64url functions directly, including texts
 * that must not decode.
 */
#include "auth/verifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/accesstoken.h"
#include "auth/jwt.h"

namespace ruzodoz::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A failed signing is recorded by EXPECT_TRUE, and the empty string returned then makes the
// calling test fail as well.
std::string Token(const std::string& secret = "secret") {
  VideoGrant grant;
  grant.RoomJoin = true;
  grant.Room = "room";
  auto t = NewAccessToken("key", secret).SetIdentity("alice").SetVideoGrant(grant).SetValidFor(1h).ToJWT();
  EXPECT_TRUE(t);
  return t.value_or("");
}

TEST(VerifierTest, AcceptsItsOwnTokens) {
  const std::string token = Token();
  auto key = PeekAPIKey(token);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, "key");
  auto v = VerifyToken(token, "secret", Clock::now());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->APIKey, "key");
  EXPECT_EQ(v->Subject, "alice");
  EXPECT_EQ(v->Grants.Identity, "alice");
  ASSERT_TRUE(v->Grants.Video);
  EXPECT_TRUE(v->Grants.Video->RoomJoin);
  EXPECT_EQ(v->Grants.Video->Room, "room");
  // One hour is 3600 seconds; the extra second leaves room for rounding, as both claims are whole
  // seconds.
  EXPECT_TRUE(v->Expiry - v->NotBefore == 3600 || v->Expiry - v->NotBefore == 3601);
}

TEST(VerifierTest, Rejects) {
  const std::string token = Token();
  const size_t a = token.find('.'), b = token.rfind('.');
  std::string tamperedPayload = token;
  // Swaps the third payload character for a different one from the alphabet, so the signing input
  // is sure to change.
  tamperedPayload[a + 3] = tamperedPayload[a + 3] == 'A' ? 'B' : 'A';
  // The substring starts with the dot before the payload, and the final dot leaves an empty
  // signature.
  const std::string noneAlg = jwt::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + token.substr(a, b - a) + ".";
  // A 32-byte MAC encodes to 43 characters; with "=" it has 44, which passes the length check and
  // fails on the character.
  const std::string padded = token + "=";
  struct Case {
    const char* name;
    std::string token;
    std::string secret;
    Clock::time_point now;
    core::Error want;
  };
  const auto now = Clock::now();
  const Case cases[] = {
      {"wrong secret", token, "other", now, ErrInvalidSignature},
      {"empty secret", token, "", now, ErrUnknownAPIKey},
      {"tampered payload", tamperedPayload, "secret", now, ErrInvalidSignature},
      {"alg none", noneAlg, "secret", now, ErrInvalidToken},
      {"padded signature", padded, "secret", now, ErrInvalidSignature},
      {"expired", token, "secret", now + 2h, ErrTokenExpired},
      {"not valid yet", token, "secret", now - 1h, ErrTokenNotValidYet},
      {"empty", "", "secret", now, ErrInvalidToken},
      {"two parts", "abc.def", "secret", now, ErrInvalidToken},
      {"four parts", token + ".x", "secret", now, ErrInvalidToken},
      {"header not base64url", "a*b" + token.substr(a), "secret", now, ErrInvalidToken},
      {"header not JSON", jwt::Base64URLEncode("{not json") + token.substr(a), "secret", now, ErrInvalidToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = VerifyToken(c.token, c.secret, c.now);
    // Stops the whole test at the first accepted token, since the next line needs an error to
    // read.
    ASSERT_FALSE(v);
    EXPECT_TRUE(core::Is(v.error(), c.want)) << v.error().Text();
  }
  // Two hours on, less three hours of leeway, counts as one hour ago, before the expiry.
  EXPECT_TRUE(VerifyToken(token, "secret", now + 2h, 3h)) << "leeway";
  EXPECT_FALSE(PeekAPIKey("nonsense"));
}

TEST(JWTTest, Base64URL) {
  // The last pair reaches both special characters: fb ff bf splits into the sextets 62, 63, 62,
  // 63.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(jwt::Base64URLEncode(raw), text);
    EXPECT_EQ(jwt::Base64URLDecode(text), raw);
  }
  // "Zh" leaves the bits 0001 over after its one byte, where "Zg" leaves zeros. "Zm9v!" has five
  // characters, so its length alone rules it out.
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm+v", "Zm/v", "Zm9v!"}) {
    EXPECT_FALSE(jwt::Base64URLDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace ruzodoz::auth
