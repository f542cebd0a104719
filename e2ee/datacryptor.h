// Encryption of data-packet payloads: AES-GCM with a random 12-byte IV, keyed by the key that
// the application's key provider returns for a key index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/error.h"
#include "e2ee/aesgcm.h"
#include "proto/ruzodoz_models.pb.h"

namespace ruzodoz {

// The source of data-packet keys, supplied by the application. Called from several threads at
// once, so implementations must be thread-safe.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // The index of the key to encrypt with now.
  virtual uint32_t CurrentKeyIndex() = 0;
  // The key for an index: 16, 24 or 32 bytes.
  virtual core::Result<std::vector<uint8_t>> GetKey(uint32_t index) = 0;
};

}  // namespace ruzodoz

namespace ruzodoz::e2ee {

using ruzodoz::KeyProvider;

extern const core::Error ErrKeyProviderRequired;  // "key provider required"

// The payload for a packet's value when it is one of the eight encrypted kinds (a copy of it);
// none for any other value and for a packet without one.
std::optional<pb::EncryptedPacketPayload> DataPacketValueToPayload(const pb::DataPacket& packet);

// Moves the payload's value into the packet as the matching DataPacket value, replacing its
// encrypted value. A payload without a value leaves the packet unchanged.
void DecryptedPayloadToDataPacketValue(pb::DataPacket& packet, pb::EncryptedPacketPayload payload);

class DataCryptor {
 public:
  explicit DataCryptor(std::shared_ptr<KeyProvider> provider);

  // An encrypted copy of the packet carrying its kind and identities, or an unchanged copy
  // when its value is not encrypted. The packet itself is never changed.
  core::Result<pb::DataPacket> Encrypt(const pb::DataPacket& packet);
  core::Result<pb::EncryptedPacketPayload> Decrypt(const pb::EncryptedPacket& packet);

  // Indices are chosen by the sender, so the cache is bounded.
  static constexpr size_t kMaxCachedCiphers = 64;
  size_t CachedCipherCount() const;

 private:
  struct dataCipherState {
    std::shared_ptr<const AESBlock> block;
    std::vector<uint8_t> keyBytes;
    ~dataCipherState();
  };
  core::Result<std::shared_ptr<const AESBlock>> getCipherBlock(uint32_t index);

  const std::shared_ptr<KeyProvider> keyProvider_;
  std::map<uint32_t, dataCipherState> cipherCache_;
  mutable std::shared_mutex mu_;
};

// A cryptor over the provider; the provider must be present.
core::Result<std::shared_ptr<DataCryptor>> NewDataCryptor(std::shared_ptr<KeyProvider> provider);

}  // namespace ruzodoz::e2ee
