/*
 * Tests signing from the outside: each token is split, its HMAC recomputed with OpenSSL and its
 * JSON parts parsed, so the expectations rest on the finished text and not on the builder's
 * internals. Further cases cover refused input, where the kind of error matters, and log text,
 * which must hide secrets yet stay useful. Claims are compared as exact key sets where omission
 * matters. Time checks accept two neighbouring values because the times are whole seconds taken
 * from separate clock reads.
 */
#include "auth/accesstoken.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "auth/protojson.h"
#include "core/log.h"

namespace ruzodoz::auth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Decodes unpadded base64url with OpenSSL's own decoder, so the check does not share code
// with the signer.
std::string DecodeSegment(std::string s) {
  EXPECT_EQ(s.find('='), std::string::npos) << "padded segment";
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // The outer remainder turns 4 into 0 for lengths that are already a multiple of four. A 32-byte
  // MAC takes 43 characters, so pad is 1 and the decoder gets 44.
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  EXPECT_GE(n, 0) << "not base64url";
  // EVP_DecodeBlock counts the padding as zero bytes in its result: 44 characters report 33 bytes,
  // and taking off the pad leaves 32. A failed decode returns a negative number and yields an
  // empty string.
  out.resize(n < 0 ? 0 : size_t(n) - pad);
  return out;
}

struct Decoded {
  json header;
  json payload;
};

// Recomputes the HMAC-SHA256 of "header.payload" with `secret` and compares it with the token's
// third part.
bool SignatureVerifies(const std::string& token, const std::string& secret) {
  size_t a = token.find('.'), b = token.rfind('.');
  // Requires exactly two dots. With one dot a equals b, and the search after it finds nothing, so
  // the token is refused.
  if (a == std::string::npos || token.find('.', a + 1) != b) return false;
  // The MAC covers the encoded text of the first two parts, not the decoded JSON.
  std::string input = token.substr(0, b);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return len == 32 && DecodeSegment(token.substr(b + 1)) == std::string(reinterpret_cast<char*>(mac), 32);
}

// Checks the signature and decodes both JSON parts.
Decoded DecodeAndCheck(const std::string& token, const std::string& secret) {
  // EXPECT is used because ASSERT can only appear in functions returning void; decoding therefore
  // goes on after a mismatch.
  EXPECT_TRUE(SignatureVerifies(token, secret)) << "signature does not verify";
  size_t a = token.find('.'), b = token.rfind('.');
  Decoded d;
  d.header = json::parse(DecodeSegment(token.substr(0, a)));
  // The payload lies strictly between the dots. The 27-byte header encodes to 36 characters, so
  // with a at 36 the payload starts at 37.
  d.payload = json::parse(DecodeSegment(token.substr(a + 1, b - a - 1)));
  return d;
}

// Comparing the full set of names catches unexpected claims as well as missing ones.
std::set<std::string> Keys(const json& j) {
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  return keys;
}

int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The secret is built with an explicit length of 32; a plain literal conversion would stop at the
// NUL and leave only the first ten bytes.
TEST(AccessTokenTest, SignedTokenCarriesTheJoinClaims) {
  // A secret with a NUL byte: its bytes are the key as they stand.
  const std::string secret("dev-secret\0tail-0123456789abcdef", 32);
  VideoGrant grant;
  grant.RoomJoin = true;
  grant.Room = "test123";
  // Reading the clock before and after signing brackets nbf without relying on how fast the test
  // runs.
  const int64_t before = NowSeconds();
  auto token = NewAccessToken("APIdevkey", secret)
                   .SetVideoGrant(grant)
                   .SetIdentity("quorvane")
                   .SetName("Publisher")
                   .SetKind(pb::ParticipantInfo::STANDARD)
                   .ToJWT();
  const int64_t after = NowSeconds();
  ASSERT_TRUE(token) << token.error().Text();
  Decoded d = DecodeAndCheck(*token, secret);

  EXPECT_EQ(d.header, json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(Keys(d.payload),
            (std::set<std::string>{"iss", "sub", "nbf", "exp", "identity", "name", "kind", "video"}));
  EXPECT_EQ(d.payload["iss"], "APIdevkey");
  EXPECT_EQ(d.payload["sub"], "quorvane");
  EXPECT_EQ(d.payload["identity"], "quorvane");
  EXPECT_EQ(d.payload["name"], "Publisher");
  EXPECT_EQ(d.payload["kind"], "standard");
  // The optional permissions were never set, so they must be absent, not written as false.
  EXPECT_EQ(d.payload["video"], json::parse(R"({"roomJoin":true,"room":"test123"})"));
  ASSERT_TRUE(d.payload["nbf"].is_number_integer());
  ASSERT_TRUE(d.payload["exp"].is_number_integer());
  int64_t nbf = d.payload["nbf"], exp = d.payload["exp"];
  EXPECT_GE(nbf, before);
  EXPECT_LE(nbf, after);
  // Six hours is 21600 s; the extra second covers a boundary crossed between the two clock reads.
  EXPECT_TRUE(exp - nbf == 21600 || exp - nbf == 21601) << exp - nbf;

  // The same token under another secret does not verify.
  std::string other = secret;
  // The changed byte lies after the NUL, so this also shows that the tail of the secret takes part
  // in the key.
  other.back() = 'X';
  EXPECT_FALSE(SignatureVerifies(*token, other));
}

// The rows with zero or negative validity, down to the smallest representable value, must all end
// in the six-hour default.
TEST(AccessTokenTest, Validity) {
  struct Case {
    std::chrono::nanoseconds validFor;
    // Fractions of a second make the span depend on the moment of signing. For 1500 ms, a clock at
    // .2 gives 1 and a clock at .7 gives 2.
    std::vector<int64_t> span;  // accepted exp - nbf
  };
  const Case cases[] = {
      {0ns, {21600, 21601}},
      {-5s, {21600, 21601}},
      {std::chrono::nanoseconds::min(), {21600, 21601}},
      {1h, {3600, 3601}},
      {1500ms, {1, 2}},
      {999ms, {0, 1}},
      // Far beyond any clock: must neither overflow nor wrap below nbf.
      {std::chrono::nanoseconds::max(), {9223372036, 9223372037}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validFor.count());
    auto token = NewAccessToken("key", "secret").SetValidFor(c.validFor).ToJWT();
    ASSERT_TRUE(token) << token.error().Text();
    Decoded d = DecodeAndCheck(*token, "secret");
    int64_t span = int64_t(d.payload["exp"]) - int64_t(d.payload["nbf"]);
    EXPECT_TRUE(span == c.span[0] || span == c.span[1]) << span;
  }
}

TEST(AccessTokenTest, MissingKeys) {
  const std::pair<std::string, std::string> cases[] = {{"", "secret"}, {"key", ""}, {"", ""}};
  for (const auto& [key, secret] : cases) {
    auto token = NewAccessToken(key, secret).SetIdentity("a").ToJWT();
    ASSERT_FALSE(token);
    EXPECT_TRUE(core::Is(token.error(), ErrKeysMissing));
    EXPECT_EQ(token.error().Text(), "missing API key or secret key");
  }
}

// The empty attribute map and the empty metadata are set explicitly, to show that setting an empty
// value is the same as not setting it.
TEST(AccessTokenTest, OmittedClaims) {
  auto token = NewAccessToken("key", "secret").SetAttributes({}).SetMetadata("").ToJWT();
  ASSERT_TRUE(token);
  Decoded d = DecodeAndCheck(*token, "secret");
  // No identity: neither "sub" nor "identity"; nothing else that is empty either.
  EXPECT_EQ(Keys(d.payload), (std::set<std::string>{"iss", "nbf", "exp"}));
}

TEST(AccessTokenTest, AttributesMergeAndKinds) {
  auto t = NewAccessToken("key", "secret");
  // The second call changes b from 2 to 3 and adds c while a survives; the empty third call must
  // not clear the map.
  t.SetAttributes({{"a", "1"}, {"b", "2"}}).SetAttributes({{"b", "3"}, {"c", "4"}}).SetAttributes({});
  // A number without an enum name has to appear as decimal text.
  t.SetKind(static_cast<pb::ParticipantInfo::Kind>(5));
  auto token = t.ToJWT();
  ASSERT_TRUE(token);
  Decoded d = DecodeAndCheck(*token, "secret");
  EXPECT_EQ(d.payload["attributes"], json::parse(R"({"a":"1","b":"3","c":"4"})"));
  EXPECT_EQ(d.payload["kind"], "5");

  // Reuses the signed object: a new kind replaces "5", and the next ToJWT picks it up.
  t.SetKind(pb::ParticipantInfo::AGENT).SetKindDetail({pb::ParticipantInfo::CLOUD_AGENT});
  d = DecodeAndCheck(*t.ToJWT(), "secret");
  EXPECT_EQ(d.payload["kind"], "agent");
  EXPECT_EQ(d.payload["kindDetails"], json::parse(R"(["cloud_agent"])"));
}

// Holds no storage secret, so the stream output alone must cause the refusal.
pb::RoomConfiguration ConfigWithStreamOutput() {
  pb::RoomConfiguration cfg;
  cfg.set_name("cfg-room");
  cfg.set_empty_timeout(10);
  cfg.mutable_egress()->mutable_room()->add_stream_outputs()->add_urls("rtmp://host/live/STREAMKEY42");
  return cfg;
}

TEST(AccessTokenTest, SensitiveRoomConfiguration) {
  auto t = NewAccessToken("key", "secret").SetIdentity("a").SetRoomConfig(ConfigWithStreamOutput());
  auto token = t.ToJWT();
  ASSERT_FALSE(token);
  EXPECT_TRUE(core::Is(token.error(), ErrSensitiveCredentials));
  EXPECT_EQ(token.error().Text(), "room configuration should not contain sensitive credentials");

  // Allowed: signed as it stands, the configuration in the canonical JSON mapping.
  t.SetAllowSensitiveCredentials(true);
  token = t.ToJWT();
  ASSERT_TRUE(token) << token.error().Text();
  Decoded d = DecodeAndCheck(*token, "secret");
  EXPECT_EQ(d.payload["roomConfig"],
            json::parse(R"({"name":"cfg-room","emptyTimeout":10,
                            "egress":{"room":{"streamOutputs":[{"urls":["rtmp://host/live/STREAMKEY42"]}]}}})"));

  // The record was left as it was: mending it lets the same token sign without the allowance.
  t.SetAllowSensitiveCredentials(false);
  ASSERT_FALSE(t.ToJWT());
  // GetGrants returns a reference to the live record, so clearing the egress here affects the next
  // signing.
  t.GetGrants().RoomConfig->Message.clear_egress();
  token = t.ToJWT();
  ASSERT_TRUE(token) << token.error().Text();
  d = DecodeAndCheck(*token, "secret");
  EXPECT_EQ(d.payload["roomConfig"], json::parse(R"({"name":"cfg-room","emptyTimeout":10})"));
}

TEST(AccessTokenTest, UnserialisableClaimIsAnError) {
  // The byte 0xff cannot occur in UTF-8. The identity is accepted by the setter and fails only
  // when the claims are written out.
  auto token = NewAccessToken("key", "secret").SetIdentity("bad\xff utf-8").ToJWT();
  ASSERT_FALSE(token);
  EXPECT_TRUE(core::Is(token.error(), ErrTokenSerialization)) << token.error().Text();
}

// Fills each kind of storage with a distinct marker, so a leak names its source.
TEST(AccessTokenTest, LogDescriptionNeverHoldsSecrets) {
  const std::string secret = "TOPSECRET-api-secret-value";
  pb::RoomConfiguration cfg = ConfigWithStreamOutput();
  auto* room = cfg.mutable_egress()->mutable_room();
  auto* s3 = room->add_file_outputs()->mutable_s3();
  s3->set_access_key("AKIAEXAMPLE");
  s3->set_secret("S3-SECRET-VALUE");
  s3->set_session_token("S3-SESSION-TOKEN");
  room->add_segment_outputs()->mutable_gcp()->set_credentials("GCP-CREDENTIALS-JSON");
  room->add_image_outputs()->mutable_azure()->set_account_key("AZURE-ACCOUNT-KEY");
  // Sits directly on the track egress and not in a list of outputs, which exercises the redaction
  // of single nested messages.
  cfg.mutable_egress()->mutable_tracks()->mutable_alioss()->set_secret("ALIOSS-SECRET");
  VideoGrant grant;
  grant.RoomJoin = true;
  grant.Room = "room-x";
  auto t = NewAccessToken("APIkey", secret)
               .SetIdentity("alice")
               .SetName("Alice Private")
               .SetMetadata("private-metadata")
               .SetAttributes({{"k", "private-attribute"}})
               .SetSha256("digest-value")
               .SetVideoGrant(grant)
               .SetRoomConfig(cfg)
               .SetAllowSensitiveCredentials(true);
  ASSERT_TRUE(t.ToJWT());

  auto sink = std::make_shared<core::MemoryLogSink>();
  core::Logger log(sink);
  log.Infow("token", "token", t, "grants", t.GetGrants());
  // Joins the logger's output with the direct description, so both routes are searched at once.
  const std::string text = sink->Dump() + LogDescription(t);
  for (const char* hidden :
       {"TOPSECRET", "S3-SECRET", "S3-SESSION", "GCP-CREDENTIALS", "AZURE-ACCOUNT", "ALIOSS-SECRET",
        "STREAMKEY42", "Alice Private", "private-metadata", "private-attribute", "digest-value"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in: " << text;
  }
  // Still a useful description.
  for (const char* shown : {"APIkey", "Identity: alice", "Room: room-x", "cfg-room", "AKIAEXAMPLE"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " missing in: " << text;
  }
}

}  // namespace
}  // namespace ruzodoz::auth

namespace ruzodoz::auth {
namespace {

// The configuration has no egress, so it passes the credential check and fails while being
// converted. The error is therefore the protobuf JSON one and not ErrTokenSerialization.
TEST(AccessTokenTest, RoomConfigurationThatCannotBeWrittenIsAnError) {
  pb::RoomConfiguration cfg;
  cfg.set_name("bad\xff");
  auto token = NewAccessToken("key", "secret").SetRoomConfig(cfg).ToJWT();
  ASSERT_FALSE(token);
  EXPECT_TRUE(core::Is(token.error(), protojson::ErrMarshal)) << token.error().Text();
}

}  // namespace
}  // namespace ruzodoz::auth
