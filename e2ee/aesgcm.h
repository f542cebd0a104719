// AES block ciphers and the GCM mode over them (OpenSSL EVP), with a 16-byte tag appended to the
// ciphertext and no additional authenticated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ruzodoz::e2ee {

extern const core::Error ErrIncorrectKeyLength;   // "incorrect key length"
extern const core::Error ErrIncorrectIVLength;    // "incorrect IV length"
extern const core::Error ErrBlockCipherRequired;  // "block cipher required"
extern const core::Error ErrUnableGenerateIV;     // "unable to generate IV"
extern const core::Error ErrMessageAuthFailed;    // "message authentication failed"

inline constexpr size_t kGCMTagSize = 16;
inline constexpr size_t kGCMStandardNonceSize = 12;
// The largest nonce the GCM implementation accepts.
inline constexpr size_t kGCMMaxNonceSize = 128;

// An AES cipher fixed to one key (16, 24 or 32 bytes select AES-128, -192 or -256). Immutable,
// so one block may serve any number of threads.
class AESBlock {
 public:
  static core::Result<std::shared_ptr<const AESBlock>> New(std::span<const uint8_t> key);
  ~AESBlock();
  AESBlock(const AESBlock&) = delete;
  AESBlock& operator=(const AESBlock&) = delete;

  size_t KeySize() const { return key_.size(); }

 private:
  friend class GCM;
  AESBlock(const void* cipher, std::span<const uint8_t> key);
  const void* cipher_;  // EVP_CIPHER, process-lifetime
  std::vector<uint8_t> key_;
};

// GCM over a block with a fixed nonce size. Each Seal/Open uses a cipher context of its own, so a
// GCM value may be shared between threads.
class GCM {
 public:
  static core::Result<GCM> New(std::shared_ptr<const AESBlock> block, size_t nonce_size);

  size_t NonceSize() const { return nonce_size_; }
  // Ciphertext followed by the tag.
  core::Result<std::string> Seal(std::span<const uint8_t> nonce, std::string_view plaintext) const;
  core::Result<std::string> Open(std::span<const uint8_t> nonce, std::string_view sealed) const;

 private:
  GCM(std::shared_ptr<const AESBlock> block, size_t nonce_size)
      : block_(std::move(block)), nonce_size_(nonce_size) {}
  std::shared_ptr<const AESBlock> block_;
  size_t nonce_size_;
};

// Fills `out` from the cryptographically secure random source.
core::Error RandomBytes(std::span<uint8_t> out);

}  // namespace ruzodoz::e2ee
