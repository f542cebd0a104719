/*
 * Encrypts and decrypts whole messages with AES-GCM through OpenSSL's EVP interface. A key is
 * validated and copied into a shared block, a GCM value pairs that block with one nonce size, and
 * Seal and Open then work on complete buffers. Both build a fresh cipher context per call and read
 * nothing mutable from the block. Failures come back as error values: parameter and authentication
 * errors can be matched against the constants below, while OpenSSL failures carry its error text.
 */
#include "e2ee/aesgcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

namespace ruzodoz::e2ee {

// Callers match these with core::Is, which still finds them when Wrapping has put a more detailed
// text in front.
const core::Error ErrIncorrectKeyLength = core::Error::New("incorrect key length");
const core::Error ErrIncorrectIVLength = core::Error::New("incorrect IV length");
const core::Error ErrBlockCipherRequired = core::Error::New("block cipher required");
const core::Error ErrUnableGenerateIV = core::Error::New("unable to generate IV");
const core::Error ErrMessageAuthFailed = core::Error::New("message authentication failed");

namespace {

// Fetched once and kept for the process: implicit fetching on every init costs a lookup.
const EVP_CIPHER* GCMCipherFor(size_t key_size) {
  // The first call fetches all three, whatever the key size. A fetch that fails leaves null, which
  // AESBlock::New reports as an unavailable cipher.
  static const EVP_CIPHER* const c128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* const c192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static const EVP_CIPHER* const c256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (key_size) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report a stale cause.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Frees the context on every early return of Seal and Open.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

core::Error CipherFailure(std::string_view what) {
  return core::Error::New("aes-gcm " + std::string(what) + ": " + OpenSSLErrorText());
}

}  // namespace

AESBlock::AESBlock(const void* cipher, std::span<const uint8_t> key)
    : cipher_(cipher), key_(key.begin(), key.end()) {}

// Runs when the last GCM or cache entry sharing the block lets go, and wipes the key before its
// memory is returned.
AESBlock::~AESBlock() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

core::Result<std::shared_ptr<const AESBlock>> AESBlock::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = GCMCipherFor(key.size());
  // Checked before the null test below, so that a null cipher there can only mean a failed fetch
  // and not a bad length.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return core::Fail(core::Error::Wrapping(
        "incorrect key length " + std::to_string(key.size()) + " (want 16, 24 or 32 bytes)",
        ErrIncorrectKeyLength));
  }
  if (cipher == nullptr) return core::Fail(core::Error::New("aes: cipher unavailable"));
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<const AESBlock>(new AESBlock(cipher, key));
}

core::Result<GCM> GCM::New(std::shared_ptr<const AESBlock> block, size_t nonce_size) {
  // Seal and Open dereference the block without a check, so a GCM must not exist without one.
  if (!block) return core::Fail(ErrBlockCipherRequired);
  if (nonce_size == 0 || nonce_size > kGCMMaxNonceSize) {
    return core::Fail(core::Error::Wrapping(
        "incorrect IV length " + std::to_string(nonce_size), ErrIncorrectIVLength));
  }
  return GCM(std::move(block), nonce_size);
}

// Returns ciphertext and tag in one string: 64 bytes of plaintext give 80. Nonces are not tracked
// here; the caller must not repeat one under the same key, since GCM then loses both secrecy and
// authenticity.
core::Result<std::string> GCM::Seal(std::span<const uint8_t> nonce,
                                    std::string_view plaintext) const {
  if (nonce.size() != nonce_size_) {
    return core::Fail(core::Error::Wrapping(
        "incorrect IV length " + std::to_string(nonce.size()), ErrIncorrectIVLength));
  }
  // EVP lengths are ints. Leaving room for the tag keeps the sealed result within INT_MAX too, the
  // limit Open applies.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kGCMTagSize) {
    return core::Fail(core::Error::New("aes-gcm: message too large"));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Fail(CipherFailure("context"));
  auto* cipher = static_cast<const EVP_CIPHER*>(block_->cipher_);
  // The order matters: choose the cipher, set the nonce length, then load key and nonce. Loading
  // the nonce first would read it with GCM's default length of 12 bytes.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, block_->key_.data(), nonce.data()) != 1) {
    return core::Fail(CipherFailure("init"));
  }
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(plaintext.data());
  int n = 0;
  // With an empty plaintext the update is skipped, n stays 0 and the result is the tag alone.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &n, src, static_cast<int>(plaintext.size())) != 1) {
    return core::Fail(CipherFailure("encrypt"));
  }
  int fin = 0;
  // The tag exists only after the final step. GCM adds no padding, so the bytes written must equal
  // the plaintext size, and the tag goes right behind them.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + n, &fin) != 1 ||
      static_cast<size_t>(n + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize),
                          dst + plaintext.size()) != 1) {
    return core::Fail(CipherFailure("encrypt"));
  }
  return out;
}

core::Result<std::string> GCM::Open(std::span<const uint8_t> nonce, std::string_view sealed) const {
  if (nonce.size() != nonce_size_) {
    return core::Fail(core::Error::Wrapping(
        "incorrect IV length " + std::to_string(nonce.size()), ErrIncorrectIVLength));
  }
  // Too short to hold a tag: nothing to authenticate, so it cannot be genuine.
  if (sealed.size() < kGCMTagSize) return core::Fail(ErrMessageAuthFailed);
  // Seal cannot produce anything this long, and the length would not fit the int that EVP takes.
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return core::Fail(ErrMessageAuthFailed);
  const size_t ct_len = sealed.size() - kGCMTagSize;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Fail(CipherFailure("context"));
  auto* cipher = static_cast<const EVP_CIPHER*>(block_->cipher_);
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, block_->key_.data(), nonce.data()) != 1) {
    return core::Fail(CipherFailure("init"));
  }
  // Filled before the tag has been verified, so these bytes must not leave the function until the
  // final step succeeds.
  std::string out(ct_len, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(sealed.data());
  int n = 0;
  if (ct_len > 0 &&
      EVP_DecryptUpdate(ctx.get(), dst, &n, src, static_cast<int>(ct_len)) != 1) {
    return core::Fail(CipherFailure("decrypt"));
  }
  // OpenSSL takes a non-const tag pointer but only reads it.
  std::array<unsigned char, kGCMTagSize> tag;
  std::copy(src + ct_len, src + sealed.size(), tag.begin());
  unsigned char last[kGCMTagSize];
  int fin = 0;
  // The expected tag has to be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize),
                          tag.data()) != 1) {
    return core::Fail(CipherFailure("decrypt"));
  }
  // A mismatch means a wrong key, a wrong nonce or altered data; GCM cannot tell which. The
  // unverified plaintext is wiped and the error queue emptied, so that an ordinary rejection does
  // not colour a later error text.
  if (EVP_DecryptFinal_ex(ctx.get(), last, &fin) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return core::Fail(ErrMessageAuthFailed);
  }
  return out;
}

// An empty error means success, also for an empty span. On failure the contents of `out` must not
// be used.
core::Error RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (out.size() > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return core::Error::Wrapping("unable to generate IV: " + OpenSSLErrorText(),
                                 ErrUnableGenerateIV);
  }
  return {};
}

}  // namespace ruzodoz::e2ee
