/*
 * Tests the AES-GCM wrapper against published vectors and through round trips. The vectors pin the
 * exact output for each key size, and damaged variants of one of them must be rejected with the
 * authentication error. The remaining tests cover the limits on key and nonce sizes and the empty
 * message.
 */
#include "e2ee/aesgcm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2ee/hex_testutil.h"

namespace ruzodoz::e2ee {
namespace {

using testutil::Hex;
using testutil::Str;

// 128 hex digits, so 64 bytes or four full AES blocks; three of the vectors share it.
constexpr std::string_view kP =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// 24 hex digits give the 12 bytes that KnownAnswers passes as the nonce size.
constexpr std::string_view kIV = "cafebabefacedbaddecaf888";

// All values are hex text. Ciphertext and tag are kept apart as in the reference and joined by the
// tests, since Seal returns them as one string.
struct KAT {
  const char* name;
  std::string_view key, iv, plain, cipher, tag;
};

// GCM reference vectors (test cases 2, 3, 9 and 15 of the GCM submission; no AAD).
const KAT kVectors[] = {
    {"aes128_zero", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"aes128", "feffe9928665731c6d6a8f9467308308", kIV, kP,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"aes192", "feffe9928665731c6d6a8f9467308308feffe9928665731c", kIV, kP,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {"aes256", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", kIV, kP,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

// Open is given the reference bytes and not Seal's output, so an error made alike in both
// directions cannot cancel out.
TEST(AESGCM, KnownAnswers) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto block = AESBlock::New(Hex(v.key));
    ASSERT_TRUE(block) << block.error().Text();
    auto gcm = GCM::New(*block, 12);
    ASSERT_TRUE(gcm);
    auto iv = Hex(v.iv);
    auto sealed = gcm->Seal(iv, Str(Hex(v.plain)));
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_EQ(*sealed, Str(Hex(v.cipher)) + Str(Hex(v.tag)));

    auto opened = gcm->Open(iv, Str(Hex(v.cipher)) + Str(Hex(v.tag)));
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, Str(Hex(v.plain)));
  }
}

TEST(AESGCM, OpenRejectsDamage) {
  // This vector has 64 bytes of ciphertext, 80 with the tag, which leaves room to flip a
  // ciphertext bit and to cut the end.
  const auto& v = kVectors[1];
  auto gcm = GCM::New(*AESBlock::New(Hex(v.key)), 12);
  ASSERT_TRUE(gcm);
  const std::string good = Str(Hex(v.cipher)) + Str(Hex(v.tag));
  auto iv = Hex(v.iv);
  struct Case {
    const char* name;
    std::string sealed;
    std::vector<uint8_t> iv;
  };
  std::string bad_tag = good;
  bad_tag.back() ^= 0x01;
  std::string bad_ct = good;
  bad_ct[3] ^= 0x80;
  std::vector<uint8_t> bad_iv = iv;
  bad_iv[0] ^= 0x01;
  // The truncated case has 79 bytes: Open takes the last 16 as the tag and 63 as ciphertext, so
  // the comparison fails. The 15-byte and empty cases stop at the length check before any cipher
  // work.
  const Case cases[] = {
      {"tag bit", bad_tag, iv},
      {"ciphertext bit", bad_ct, iv},
      {"other iv", good, bad_iv},
      {"truncated", good.substr(0, good.size() - 1), iv},
      {"tag only part", good.substr(0, 15), iv},
      {"empty", "", iv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gcm->Open(c.iv, c.sealed);
    ASSERT_FALSE(r);
    // Each kind of damage must give the same error, so a caller needs to match only one.
    EXPECT_TRUE(core::Is(r.error(), ErrMessageAuthFailed)) << r.error().Text();
  }
}

TEST(AESGCM, ParameterChecks) {
  // Includes the empty key and the direct neighbours of 16 and 32; the text must name the size
  // that was refused.
  for (size_t n : {0u, 1u, 15u, 17u, 20u, 31u, 33u, 64u}) {
    auto b = AESBlock::New(std::vector<uint8_t>(n, 7));
    ASSERT_FALSE(b) << n;
    EXPECT_TRUE(core::Is(b.error(), ErrIncorrectKeyLength));
    EXPECT_NE(b.error().Text().find(std::to_string(n)), std::string::npos) << b.error().Text();
  }
  // The nonce size is valid here, so only the missing block can be the cause.
  EXPECT_TRUE(core::Is(GCM::New(nullptr, 12).error(), ErrBlockCipherRequired));
  auto block = *AESBlock::New(std::vector<uint8_t>(16, 1));
  // Just outside the accepted range at both ends: 0 and 129.
  EXPECT_TRUE(core::Is(GCM::New(block, 0).error(), ErrIncorrectIVLength));
  EXPECT_TRUE(core::Is(GCM::New(block, kGCMMaxNonceSize + 1).error(), ErrIncorrectIVLength));

  // Nonces other than 12 bytes are valid GCM; a 1-byte and a 128-byte nonce both round-trip.
  for (size_t n : {size_t{1}, size_t{16}, kGCMMaxNonceSize}) {
    // The block is shared by all three modes; the nonce size belongs to the GCM value, not to the
    // key.
    auto gcm = GCM::New(block, n);
    ASSERT_TRUE(gcm) << n;
    std::vector<uint8_t> iv(n, 0x5a);
    auto sealed = gcm->Seal(iv, "payload");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*gcm->Open(iv, *sealed), "payload");
    // A nonce of another size than the mode's is refused, not read past.
    std::vector<uint8_t> short_iv(n == 1 ? 2 : n - 1, 0x5a);
    // One byte shorter than the mode expects, 15 for 16 and 127 for 128. For a 1-byte nonce it is
    // 2 bytes instead, so that the wrong nonce is not empty.
    EXPECT_TRUE(core::Is(gcm->Open(short_iv, *sealed).error(), ErrIncorrectIVLength));
  }
}

// Covers the path where both directions skip the update call: 0 bytes plus the tag make 16, and
// opening them must succeed with an empty string, not fail.
TEST(AESGCM, EmptyPlaintextIsTagOnly) {
  auto gcm = GCM::New(*AESBlock::New(std::vector<uint8_t>(32, 3)), 12);
  std::vector<uint8_t> iv(12, 9);
  auto sealed = gcm->Seal(iv, "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kGCMTagSize);
  auto opened = gcm->Open(iv, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace ruzodoz::e2ee
