/*
 * Encrypts the value of a data packet end to end and decrypts it again. Encrypt copies the value
 * into a payload message, serializes it, seals it under the provider's current key and puts the
 * result in a new packet along with the nonce and key index. Decrypt uses those two fields to find
 * the key and returns the payload, which DecryptedPayloadToDataPacketValue can move back into a
 * packet. Both directions get their cipher from getCipherBlock, whose cache is guarded by a shared
 * mutex.
 */
#include "e2ee/datacryptor.h"

#include <openssl/crypto.h>

#include <array>
#include <string>
#include <utility>

namespace ruzodoz::e2ee {

const core::Error ErrKeyProviderRequired = core::Error::New("key provider required");

namespace {

using DP = pb::DataPacket;
using EP = pb::EncryptedPacketPayload;

}  // namespace

// Returns nullopt for a value without an encrypted form. The cases must stay in step with the
// switch in DecryptedPayloadToDataPacketValue: a kind added only here would be encrypted but
// dropped on the way back.
std::optional<pb::EncryptedPacketPayload> DataPacketValueToPayload(const pb::DataPacket& packet) {
  EP payload;
  switch (packet.value_case()) {
    case DP::kUser: *payload.mutable_user() = packet.user(); break;
    case DP::kChatMessage: *payload.mutable_chat_message() = packet.chat_message(); break;
    case DP::kRpcRequest: *payload.mutable_rpc_request() = packet.rpc_request(); break;
    case DP::kRpcAck: *payload.mutable_rpc_ack() = packet.rpc_ack(); break;
    case DP::kRpcResponse: *payload.mutable_rpc_response() = packet.rpc_response(); break;
    case DP::kStreamHeader: *payload.mutable_stream_header() = packet.stream_header(); break;
    case DP::kStreamChunk: *payload.mutable_stream_chunk() = packet.stream_chunk(); break;
    case DP::kStreamTrailer: *payload.mutable_stream_trailer() = packet.stream_trailer(); break;
    default: return std::nullopt;
  }
  return payload;
}

// Consumes the payload and sets the matching value in the packet; the packet's other fields stay.
// A payload with no known value leaves the packet untouched.
void DecryptedPayloadToDataPacketValue(pb::DataPacket& packet, pb::EncryptedPacketPayload payload) {
  // Swapping moves the submessage without copying it; both sides are heap messages.
  auto& p = packet;
  auto& v = payload;
  switch (v.value_case()) {
    case EP::kUser: p.mutable_user()->Swap(v.mutable_user()); break;
    case EP::kChatMessage: p.mutable_chat_message()->Swap(v.mutable_chat_message()); break;
    case EP::kRpcRequest: p.mutable_rpc_request()->Swap(v.mutable_rpc_request()); break;
    case EP::kRpcAck: p.mutable_rpc_ack()->Swap(v.mutable_rpc_ack()); break;
    case EP::kRpcResponse: p.mutable_rpc_response()->Swap(v.mutable_rpc_response()); break;
    case EP::kStreamHeader: p.mutable_stream_header()->Swap(v.mutable_stream_header()); break;
    case EP::kStreamChunk: p.mutable_stream_chunk()->Swap(v.mutable_stream_chunk()); break;
    case EP::kStreamTrailer: p.mutable_stream_trailer()->Swap(v.mutable_stream_trailer()); break;
    default: break;
  }
}

// Wipes the cache's own copy of the key when an entry is evicted or the cryptor goes away; the
// AESBlock wipes its copy separately.
DataCryptor::dataCipherState::~dataCipherState() {
  if (!keyBytes.empty()) OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
}

DataCryptor::DataCryptor(std::shared_ptr<KeyProvider> provider)
    : keyProvider_(std::move(provider)) {}

core::Result<std::shared_ptr<DataCryptor>> NewDataCryptor(std::shared_ptr<KeyProvider> provider) {
  if (!provider) return core::Fail(ErrKeyProviderRequired);
  return std::make_shared<DataCryptor>(std::move(provider));
}

size_t DataCryptor::CachedCipherCount() const {
  std::shared_lock lock(mu_);
  return cipherCache_.size();
}

// Returns the cipher for a key index, reusing the cached one only while the provider still returns
// the same key bytes. If the key behind index 0 is replaced, the lookup finds the entry, the
// comparison fails and a new block takes its place. Blocks handed out earlier stay valid through
// their shared_ptr.
core::Result<std::shared_ptr<const AESBlock>> DataCryptor::getCipherBlock(uint32_t index) {
  if (!keyProvider_) return core::Fail(ErrKeyProviderRequired);
  // Asked every time: the application may change the key behind an index at any moment.
  auto key = keyProvider_->GetKey(index);
  if (!key) return core::Fail(key.error());
  // Wipes the provider's key copy on every return below. It is declared after `key`, so it runs
  // before that buffer is freed.
  struct Cleanse {
    std::vector<uint8_t>& k;
    ~Cleanse() {
      if (!k.empty()) OPENSSL_cleanse(k.data(), k.size());
    }
  } cleanse{*key};
  {
    std::shared_lock lock(mu_);
    auto it = cipherCache_.find(index);
    // Sizes are compared first because CRYPTO_memcmp reads the given length from both buffers. Its
    // running time does not depend on where the bytes differ.
    if (it != cipherCache_.end() && it->second.keyBytes.size() == key->size() &&
        CRYPTO_memcmp(it->second.keyBytes.data(), key->data(), key->size()) == 0) {
      return it->second.block;
    }
  }
  // Built with no lock held, so cache hits on other threads go on. Two threads may build the same
  // block; the later one to store wins, and each returns its own.
  auto block = AESBlock::New(*key);
  if (!block) return core::Fail(block.error());
  {
    std::unique_lock lock(mu_);
    // Looked up again because another thread may have added the index between the two locks.
    auto it = cipherCache_.find(index);
    if (it == cipherCache_.end()) {
      // Only a new index evicts, and it removes whichever entry iteration yields first. An evicted
      // index costs just a rebuild at its next use.
      if (cipherCache_.size() >= kMaxCachedCiphers) cipherCache_.erase(cipherCache_.begin());
      it = cipherCache_.try_emplace(index).first;
    }
    // Block and key bytes change together under the exclusive lock, so a reader cannot match one
    // key and receive the cipher of another.
    it->second.block = *block;
    it->second.keyBytes.assign(key->begin(), key->end());
  }
  return *block;
}

core::Result<pb::DataPacket> DataCryptor::Encrypt(const pb::DataPacket& packet) {
  auto payload = DataPacketValueToPayload(packet);
  // A value without an encrypted form is returned as it came, not encrypted and without an error.
  if (!payload) return packet;

  std::string plain;
  if (!payload->SerializeToString(&plain)) {
    return core::Fail(
        core::Error::Wrap("marshal payload", core::Error::New("proto: cannot marshal message")));
  }
  // Wipes the serialized plaintext on every way out, including the failures below.
  struct Cleanse {
    std::string& s;
    ~Cleanse() {
      if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  } cleanse{plain};

  if (!keyProvider_) return core::Fail(core::Error::Wrap("get cipher", ErrKeyProviderRequired));
  // Read once and used for both the key lookup and the packet, so the receiver is told the index
  // that was really used even if the current one changes meanwhile.
  const uint32_t index = keyProvider_->CurrentKeyIndex();
  auto block = getCipherBlock(index);
  if (!block) return core::Fail(core::Error::Wrap("get cipher", block.error()));

  auto gcm = GCM::New(*block, kGCMStandardNonceSize);
  if (!gcm) return core::Fail(gcm.error());

  std::array<uint8_t, kGCMStandardNonceSize> iv{};
  // Must stop here on failure: going on would seal with the zeroed nonce, and repeat it under the
  // same key.
  if (auto err = RandomBytes(iv)) return core::Fail(core::Error::Wrap("generate IV", err));

  auto sealed = gcm->Seal(iv, plain);
  if (!sealed) return core::Fail(sealed.error());

  // Starts from an empty packet and not from a copy, so the plaintext value cannot travel along.
  // The kind and identities are copied because they stay readable outside the sealed bytes.
  pb::DataPacket out;
  out.set_kind(packet.kind());
  out.set_participant_identity(packet.participant_identity());
  *out.mutable_destination_identities() = packet.destination_identities();
  pb::EncryptedPacket* enc = out.mutable_encrypted_packet();
  enc->set_encryption_type(pb::Encryption::GCM);
  enc->set_iv(iv.data(), iv.size());
  enc->set_key_index(index);
  enc->set_encrypted_value(std::move(*sealed));
  return out;
}

// Fails on an empty field, an unavailable key, a failed authentication or bytes that do not parse.
// The key comes from the index in the packet, not from the provider's current one, so messages
// sealed before a key switch still open while the provider has that key.
core::Result<pb::EncryptedPacketPayload> DataCryptor::Decrypt(const pb::EncryptedPacket& packet) {
  if (packet.iv().empty() || packet.encrypted_value().empty()) {
    return core::Fail(core::Error::New("empty IV or ciphertext"));
  }
  const uint32_t index = packet.key_index();
  auto block = getCipherBlock(index);
  if (!block) {
    return core::Fail(core::Error::Wrap("get cipher for index " + std::to_string(index),
                                        block.error()));
  }
  // The nonce size follows the packet, so a sender may use another length than the 12 bytes of
  // Encrypt; GCM::New refuses more than 128.
  auto gcm = GCM::New(*block, packet.iv().size());
  if (!gcm) return core::Fail(gcm.error());

  const auto& iv = packet.iv();
  auto plain = gcm->Open(std::span(reinterpret_cast<const uint8_t*>(iv.data()), iv.size()),
                         packet.encrypted_value());
  if (!plain) return core::Fail(core::Error::Wrap("decrypt", plain.error()));
  struct Cleanse {
    std::string& s;
    ~Cleanse() {
      if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  } cleanse{*plain};

  pb::EncryptedPacketPayload payload;
  // Reached only with authenticated bytes, so a failure here means the sender sealed something
  // that is not a valid payload.
  if (!payload.ParseFromString(*plain)) {
    return core::Fail(core::Error::Wrap(
        "unmarshal payload", core::Error::New("proto: cannot parse invalid wire-format data")));
  }
  return payload;
}

}  // namespace ruzodoz::e2ee
