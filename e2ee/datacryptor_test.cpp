/*
 * Tests the cryptor against a key provider whose answers each test can change, checking sealed
 * packets through the cryptor and through plain AES-GCM calls. The fixture starts with a 16-byte
 * key at index 1 and a 32-byte key at index 2, and tests add further indices as they need them. A
 * clear packet goes through Encrypt into an envelope, Decrypt turns the envelope into a payload,
 * and DecryptedPayloadToDataPacketValue puts that payload back into a packet. Failures are told
 * apart by the start of the error text and by the error wrapped inside it.
 */
#include "e2ee/datacryptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2ee/hex_testutil.h"

namespace ruzodoz::e2ee {
namespace {

using Bytes = std::vector<uint8_t>;
using testutil::Hex;
using testutil::Str;

// Fills the key with consecutive byte values that wrap at 256: Key(16, 0x10) is 0x10 to 0x1f, and
// Key(32, 0) is 0 to 31. Equal arguments give equal keys, so a test can rebuild a key instead of
// reading it from the provider.
Bytes Key(size_t n, uint8_t seed) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// Tests look for this error with core::Is, so the cryptor has to keep it reachable beneath the
// context it adds.
const core::Error ErrNoSuchKey = core::Error::New("no key for index");

// A thread-safe provider over a map of keys that counts its GetKey calls.
class MapKeyProvider : public KeyProvider {
 public:
  uint32_t CurrentKeyIndex() override { return current_.load(); }
  core::Result<Bytes> GetKey(uint32_t index) override {
    // Counted before the lookup, so a call that ends in ErrNoSuchKey counts too.
    get_calls_.fetch_add(1);
    std::lock_guard lock(mu_);
    // Takes precedence over the map. The key depends on the low byte of the index alone, so
    // indices 1 and 257 get the same key.
    if (any_index_) return Key(16, static_cast<uint8_t>(index));
    auto it = keys_.find(index);
    if (it == keys_.end()) return core::Fail(ErrNoSuchKey);
    return it->second;
  }
  void Set(uint32_t index, Bytes key) {
    std::lock_guard lock(mu_);
    keys_[index] = std::move(key);
  }
  void SetCurrent(uint32_t i) { current_ = i; }
  void AnswerAnyIndex() {
    std::lock_guard lock(mu_);
    any_index_ = true;
  }
  int GetCalls() const { return get_calls_.load(); }

 private:
  // Guards keys_ and any_index_. The current index and the call count are atomics, so reading them
  // takes no lock.
  std::mutex mu_;
  std::map<uint32_t, Bytes> keys_;
  bool any_index_ = false;
  std::atomic<uint32_t> current_{0};
  std::atomic<int> get_calls_{0};
};

// Sets fields that the envelope carries over (kind and identities) as well as two that it leaves
// out (sequence and participant SID), so EnvelopeShape can check both groups.
pb::DataPacket UserPacket(std::string payload) {
  pb::DataPacket p;
  p.set_kind(pb::DataPacket::LOSSY);
  p.set_participant_identity("alice");
  p.add_destination_identities("bob");
  p.add_destination_identities("carol");
  p.set_sequence(42);
  p.set_participant_sid("PA_alice");
  p.mutable_user()->set_payload(std::move(payload));
  p.mutable_user()->set_topic("chat");
  return p;
}

class DataCryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<MapKeyProvider>();
    provider_->Set(1, Key(16, 0x10));
    provider_->Set(2, Key(32, 0x40));
    provider_->SetCurrent(1);
    // Dereferenced without a check because the provider is present; MissingProvider covers the
    // error result.
    cryptor_ = *NewDataCryptor(provider_);
  }
  std::shared_ptr<MapKeyProvider> provider_;
  std::shared_ptr<DataCryptor> cryptor_;
};

// An envelope sealed by an independent AES-GCM implementation opens to the expected payload,
// and our own output opens with the plain mode to the payload's exact encoding.
TEST_F(DataCryptorTest, KnownEnvelope) {
  // Index 9 is free in the fixture, so this key disturbs neither of the default ones.
  provider_->Set(9, Key(32, 0));
  pb::EncryptedPacket enc;
  enc.set_encryption_type(pb::Encryption::GCM);
  enc.set_key_index(9);
  enc.set_iv(Str(Hex("a0a1a2a3a4a5a6a7a8a9aaab")));
  enc.set_encrypted_value(Str(Hex("ec1f66282dae6ed30d6b5a34c379b24e2570a56a872de4ca60")));
  auto payload = cryptor_->Decrypt(enc);
  ASSERT_TRUE(payload) << payload.error().Text();
  ASSERT_EQ(payload->value_case(), pb::EncryptedPacketPayload::kUser);
  EXPECT_EQ(payload->user().payload(), "hello");

  // The other direction: the cryptor seals, and a GCM built directly from the same key opens. A
  // round trip through the cryptor alone would miss a mistake that Encrypt and Decrypt share.
  provider_->SetCurrent(9);
  pb::DataPacket clear;
  clear.mutable_user()->set_payload("hello");
  auto out = cryptor_->Encrypt(clear);
  ASSERT_TRUE(out) << out.error().Text();
  const auto& e = out->encrypted_packet();
  auto gcm = GCM::New(*AESBlock::New(Key(32, 0)), 12);
  auto plain = gcm->Open(Bytes(e.iv().begin(), e.iv().end()), e.encrypted_value());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, Str(Hex("0a071a0568656c6c6f")));
}

TEST_F(DataCryptorTest, EnvelopeShape) {
  pb::DataPacket clear = UserPacket("secret bytes");
  const std::string before = clear.SerializeAsString();
  auto out = cryptor_->Encrypt(clear);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(clear.SerializeAsString(), before) << "the clear packet must not change";

  ASSERT_EQ(out->value_case(), pb::DataPacket::kEncryptedPacket);
  EXPECT_EQ(out->kind(), pb::DataPacket::LOSSY);
  EXPECT_EQ(out->participant_identity(), "alice");
  ASSERT_EQ(out->destination_identities_size(), 2);
  EXPECT_EQ(out->destination_identities(1), "carol");
  // The clear packet had sequence 42 and a participant SID. The envelope holds neither, so code
  // that needs them after encryption must set them again.
  EXPECT_EQ(out->sequence(), 0u);
  EXPECT_EQ(out->participant_sid(), "");
  const auto& e = out->encrypted_packet();
  EXPECT_EQ(e.encryption_type(), pb::Encryption::GCM);
  EXPECT_EQ(e.iv().size(), 12u);
  EXPECT_EQ(e.key_index(), 1u);
  // GCM adds no padding: the sealed value is exactly as long as the encoded payload plus the tag.
  EXPECT_EQ(e.encrypted_value().size(),
            DataPacketValueToPayload(clear)->SerializeAsString().size() + kGCMTagSize);
  EXPECT_EQ(e.encrypted_value().find("secret bytes"), std::string::npos);
}

// Seals and opens the eight encrypted kinds, each under a 16-byte and a 32-byte key. The extra
// "empty user" case has a value that is set but holds no fields, and it must still be encrypted
// rather than passed through as a packet without a value.
TEST_F(DataCryptorTest, EveryEncryptedKindRoundTrips) {
  struct Case {
    const char* name;
    std::function<void(pb::DataPacket&)> fill;
  };
  const Case cases[] = {
      {"user", [](auto& p) { p.mutable_user()->set_payload(std::string(3000, 'u')); }},
      {"chat_message",
       [](auto& p) {
         p.mutable_chat_message()->set_id("c1");
         p.mutable_chat_message()->set_message("hi there");
       }},
      {"rpc_request", [](auto& p) { p.mutable_rpc_request()->set_id("r1"); }},
      {"rpc_ack", [](auto& p) { p.mutable_rpc_ack()->set_request_id("r1"); }},
      {"rpc_response", [](auto& p) { p.mutable_rpc_response()->set_request_id("r1"); }},
      {"stream_header", [](auto& p) { p.mutable_stream_header()->set_stream_id("s1"); }},
      {"stream_chunk",
       [](auto& p) {
         p.mutable_stream_chunk()->set_stream_id("s1");
         p.mutable_stream_chunk()->set_content(std::string(15000, '\x01'));
       }},
      {"stream_trailer", [](auto& p) { p.mutable_stream_trailer()->set_stream_id("s1"); }},
      {"empty user", [](auto& p) { p.mutable_user(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t index : {1u, 2u}) {
      provider_->SetCurrent(index);
      pb::DataPacket clear;
      // The identity is the sole field set outside the value. A sequence or participant SID would
      // be lost in the envelope, and the comparison of encodings below would fail.
      clear.set_participant_identity("alice");
      c.fill(clear);
      auto out = cryptor_->Encrypt(clear);
      ASSERT_TRUE(out) << out.error().Text();
      ASSERT_EQ(out->value_case(), pb::DataPacket::kEncryptedPacket);
      EXPECT_EQ(out->encrypted_packet().key_index(), index);

      auto payload = cryptor_->Decrypt(out->encrypted_packet());
      ASSERT_TRUE(payload) << payload.error().Text();
      // Starts from the envelope, as a receiver does; replacing its encrypted value must give back
      // the original packet byte for byte.
      pb::DataPacket received = *out;
      DecryptedPayloadToDataPacketValue(received, std::move(*payload));
      EXPECT_EQ(received.value_case(), clear.value_case());
      EXPECT_EQ(received.SerializeAsString(), clear.SerializeAsString());
    }
  }
}

// Values outside the encrypted kinds, and a packet with no value, come back as equal copies. The
// sequence of 7 survives here because no envelope is built.
TEST_F(DataCryptorTest, ClearKindsPassThroughWithoutKeys) {
  struct Case {
    const char* name;
    std::function<void(pb::DataPacket&)> fill;
  };
  const Case cases[] = {
      {"transcription", [](auto& p) { p.mutable_transcription()->set_track_id("TR_1"); }},
      {"sip_dtmf", [](auto& p) { p.mutable_sip_dtmf()->set_digit("5"); }},
      {"speaker", [](auto& p) { p.mutable_speaker(); }},
      {"metrics", [](auto& p) { p.mutable_metrics(); }},
      {"no value", [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::DataPacket clear;
    clear.set_participant_identity("alice");
    clear.set_sequence(7);
    c.fill(clear);
    EXPECT_FALSE(DataPacketValueToPayload(clear).has_value());
    auto out = cryptor_->Encrypt(clear);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->SerializeAsString(), clear.SerializeAsString());
  }
  // GetKey was never called, so a provider with a missing or unusable key cannot stop these
  // packets.
  EXPECT_EQ(provider_->GetCalls(), 0);
}

// Packet and key stay the same for 2000 calls, so the IV is all that can vary. Reusing an IV under
// one key breaks GCM, and with 96 random bits a chance repeat in 2000 draws is negligible.
TEST_F(DataCryptorTest, IVsAreUnique) {
  const pb::DataPacket clear = UserPacket("same packet");
  std::set<std::string> ivs, sealed;
  constexpr int kN = 2000;
  for (int i = 0; i < kN; ++i) {
    auto out = cryptor_->Encrypt(clear);
    ASSERT_TRUE(out);
    ivs.insert(out->encrypted_packet().iv());
    sealed.insert(out->encrypted_packet().encrypted_value());
  }
  EXPECT_EQ(ivs.size(), static_cast<size_t>(kN));
  // With the key and plaintext fixed, a repeated IV would give a repeated sealed value as well.
  EXPECT_EQ(sealed.size(), static_cast<size_t>(kN));
}

TEST_F(DataCryptorTest, DecryptFailures) {
  auto sealed = cryptor_->Encrypt(UserPacket("x"));
  ASSERT_TRUE(sealed);
  const pb::EncryptedPacket good = sealed->encrypted_packet();
  provider_->Set(3, Key(16, 0x99));        // another key
  provider_->Set(4, Key(20, 0x01));        // not an AES key size
  // The bytes equal those at index 1, which sealed the good packet; the end of the test opens it
  // through this index.
  provider_->Set(5, Key(16, 0x10));        // the same key as index 1
  // Returns a changed copy, so each case departs from the good packet in one respect and the good
  // packet stays intact for the next.
  auto with = [&](auto change) {
    pb::EncryptedPacket e = good;
    change(e);
    return e;
  };
  // Garbage sealed correctly: opens, then fails to decode.
  pb::EncryptedPacket garbage = good;
  {
    // This is the key at index 1, which the copied packet still names. Authentication therefore
    // succeeds, and the error comes from decoding the three bytes as a protobuf message.
    auto gcm = GCM::New(*AESBlock::New(Key(16, 0x10)), 12);
    Bytes iv(12, 0x11);
    garbage.set_iv(Str(iv));
    garbage.set_encrypted_value(*gcm->Seal(iv, "\xff\xff\xff"));
  }

  struct Case {
    const char* name;
    pb::EncryptedPacket packet;
    std::string text_prefix;
    // Null when the case has no particular wrapped error to look for; only the text is checked
    // then.
    const core::Error* is = nullptr;
    // False for the empty IV and empty ciphertext, which are refused before a key is requested. An
    // IV of the wrong length is found only after the key lookup, so that case keeps true.
    bool consults_provider = true;
  };
  const Case cases[] = {
      {"wrong key", with([](auto& e) { e.set_key_index(3); }), "decrypt: ", &ErrMessageAuthFailed},
      {"tampered tag",
       with([](auto& e) { e.mutable_encrypted_value()->back() ^= 0x40; }), "decrypt: ",
       &ErrMessageAuthFailed},
      {"tampered ciphertext",
       with([](auto& e) { (*e.mutable_encrypted_value())[0] ^= 0x01; }), "decrypt: ",
       &ErrMessageAuthFailed},
      {"tampered iv", with([](auto& e) { (*e.mutable_iv())[11] ^= 0x01; }), "decrypt: ",
       &ErrMessageAuthFailed},
      {"shorter than a tag", with([](auto& e) { e.set_encrypted_value("short"); }), "decrypt: ",
       &ErrMessageAuthFailed},
      {"unknown key index", with([](auto& e) { e.set_key_index(77); }),
       "get cipher for index 77: no key for index", &ErrNoSuchKey},
      {"key of 20 bytes", with([](auto& e) { e.set_key_index(4); }),
       "get cipher for index 4: incorrect key length 20", &ErrIncorrectKeyLength},
      {"oversized iv", with([](auto& e) { e.set_iv(std::string(200, 'i')); }),
       "incorrect IV length 200", &ErrIncorrectIVLength},
      {"empty iv", with([](auto& e) { e.clear_iv(); }), "empty IV or ciphertext", nullptr, false},
      {"empty ciphertext", with([](auto& e) { e.clear_encrypted_value(); }),
       "empty IV or ciphertext", nullptr, false},
      {"undecodable payload", garbage, "unmarshal payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls = provider_->GetCalls();
    auto r = cryptor_->Decrypt(c.packet);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().Text().rfind(c.text_prefix, 0), 0u) << r.error().Text();
    if (c.is) {
      EXPECT_TRUE(core::Is(r.error(), *c.is)) << r.error().Text();
    }
    // Cases that still name index 1 must raise the count although Encrypt has already used that
    // key. Decrypt asks the provider each time, which is how a changed key gets noticed.
    EXPECT_EQ(provider_->GetCalls() > calls, c.consults_provider);
  }
  // The same key under another index opens it: the index only selects the key.
  auto same = cryptor_->Decrypt(with([](auto& e) { e.set_key_index(5); }));
  EXPECT_TRUE(same) << same.error().Text();
}

// Both errors come from obtaining the cipher. Encrypt's text has no index in it, while Decrypt's
// reads "get cipher for index 4: ...".
TEST_F(DataCryptorTest, EncryptFailures) {
  struct Case {
    const char* name;
    uint32_t index;
    std::string text_prefix;
    const core::Error* is;
  };
  provider_->Set(4, Key(20, 0x01));
  const Case cases[] = {
      {"key of 20 bytes", 4, "get cipher: incorrect key length 20", &ErrIncorrectKeyLength},
      {"provider has no key", 8, "get cipher: no key for index", &ErrNoSuchKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->SetCurrent(c.index);
    auto r = cryptor_->Encrypt(UserPacket("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind(c.text_prefix, 0), 0u) << r.error().Text();
    EXPECT_TRUE(core::Is(r.error(), *c.is));
  }
}

TEST(DataCryptor, MissingProvider) {
  auto c = NewDataCryptor(nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::Is(c.error(), ErrKeyProviderRequired));
  // A cryptor built around no provider fails instead of crashing.
  DataCryptor bare(nullptr);
  // The constructor accepts a null provider that NewDataCryptor refuses, so Encrypt and Decrypt
  // need their own check.
  auto e = bare.Encrypt(UserPacket("x"));
  ASSERT_FALSE(e);
  EXPECT_TRUE(core::Is(e.error(), ErrKeyProviderRequired));
  pb::EncryptedPacket p;
  // Both fields are filled so that the refusal of an empty IV or ciphertext cannot be what ends
  // this call.
  p.set_iv("123456789012");
  p.set_encrypted_value(std::string(20, 'x'));
  auto d = bare.Decrypt(p);
  ASSERT_FALSE(d);
  EXPECT_TRUE(core::Is(d.error(), ErrKeyProviderRequired));
}

// The cipher for index 3 is in use when its key is replaced. The cache may reuse a cipher only
// while the key bytes behind its index are unchanged; a cache keyed by index alone would seal the
// second packet with the old key.
TEST_F(DataCryptorTest, KeyChangeBehindAnIndexTakesEffect) {
  provider_->Set(3, Key(16, 0xa0));
  provider_->SetCurrent(3);
  auto first = cryptor_->Encrypt(UserPacket("one"));
  ASSERT_TRUE(first);
  provider_->Set(3, Key(16, 0xb0));
  auto second = cryptor_->Encrypt(UserPacket("two"));
  ASSERT_TRUE(second);

  // Opens with a given key outside the cryptor, so the result shows which key really sealed the
  // packet.
  auto open_with = [](const Bytes& key, const pb::EncryptedPacket& e) {
    auto gcm = GCM::New(*AESBlock::New(key), 12);
    return gcm->Open(Bytes(e.iv().begin(), e.iv().end()), e.encrypted_value());
  };
  EXPECT_TRUE(open_with(Key(16, 0xa0), first->encrypted_packet()));
  EXPECT_TRUE(open_with(Key(16, 0xb0), second->encrypted_packet()));
  EXPECT_FALSE(open_with(Key(16, 0xa0), second->encrypted_packet()));
  // The cryptor itself now opens only what the new key sealed.
  EXPECT_TRUE(cryptor_->Decrypt(second->encrypted_packet()));
  // The first packet still names index 3, but the key that sealed it is gone from the provider.
  // Old packets become unreadable once a key is replaced in place.
  EXPECT_FALSE(cryptor_->Decrypt(first->encrypted_packet()));
}

TEST_F(DataCryptorTest, PeerChosenIndicesDoNotGrowTheCache) {
  provider_->AnswerAnyIndex();
  pb::EncryptedPacket e;
  e.set_iv(std::string(12, 'i'));
  e.set_encrypted_value(std::string(32, 'v'));
  for (uint32_t i = 0; i < 1000; ++i) {
    // Gives 1000 distinct indices, since the largest product, 999 * 7919 = 7911081, is far from
    // overflowing 32 bits. Each index has a valid key, so a cipher can be built before
    // authentication fails.
    e.set_key_index(i * 7919u);
    ASSERT_FALSE(cryptor_->Decrypt(e));
  }
  EXPECT_LE(cryptor_->CachedCipherCount(), DataCryptor::kMaxCachedCiphers);
  // Without this the upper bound would also hold for a cryptor that cached nothing.
  EXPECT_GT(cryptor_->CachedCipherCount(), 0u);
}

TEST(DataPacketValues, DecryptedChatReplacesEncryptedValue) {
  pb::DataPacket envelope;
  envelope.set_kind(pb::DataPacket::RELIABLE);
  envelope.set_participant_identity("envelope-sender");
  envelope.add_destination_identities("me");
  // The encrypted value and the chat message share one oneof, so setting the message clears this
  // one. The kind and identities lie outside it and must stay as they were.
  envelope.mutable_encrypted_packet()->set_iv("iv");

  pb::EncryptedPacketPayload payload;
  payload.mutable_chat_message()->set_message("hello");
  payload.mutable_chat_message()->set_id("m1");
  DecryptedPayloadToDataPacketValue(envelope, std::move(payload));
  ASSERT_EQ(envelope.value_case(), pb::DataPacket::kChatMessage);
  EXPECT_EQ(envelope.chat_message().message(), "hello");
  EXPECT_EQ(envelope.participant_identity(), "envelope-sender");
  EXPECT_EQ(envelope.kind(), pb::DataPacket::RELIABLE);
  ASSERT_EQ(envelope.destination_identities_size(), 1);

  // A payload with no value must not clear the encrypted value, or the packet would end up with no
  // value at all.
  pb::DataPacket untouched = envelope;
  untouched.mutable_encrypted_packet()->set_iv("still encrypted");
  const std::string before = untouched.SerializeAsString();
  DecryptedPayloadToDataPacketValue(untouched, pb::EncryptedPacketPayload{});
  EXPECT_EQ(untouched.SerializeAsString(), before);
}

// Encrypting and decrypting on several threads while another thread keeps changing the key
// behind one index.
TEST_F(DataCryptorTest, ConcurrentUseWithKeyChanges) {
  std::atomic<bool> stop{false};
  // The threads only count failures; the total is checked once they have all been joined.
  std::atomic<int> failures{0};
  std::thread rotator([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      // The seed wraps, so the key repeats every 256 rounds. Index 1, the current index, is never
      // touched, which is why the workers' own round trips must always succeed.
      provider_->Set(2, Key(32, static_cast<uint8_t>(i)));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto out = cryptor_->Encrypt(UserPacket("worker " + std::to_string(t)));
        if (!out) {
          failures++;
          continue;
        }
        auto back = cryptor_->Decrypt(out->encrypted_packet());
        if (!back || back->user().payload() != "worker " + std::to_string(t)) failures++;
        // Index 2 changes under us: either it opens or it fails cleanly as a decrypt error.
        pb::EncryptedPacket other = out->encrypted_packet();
        other.set_key_index(2);
        auto r = cryptor_->Decrypt(other);
        // The packet was sealed with the 16-byte key of index 1, which no 32-byte key of index 2
        // can equal. Opening therefore counts as a failure, as does an error that does not start
        // with "decrypt: ".
        if (r || r.error().Text().rfind("decrypt: ", 0) != 0) failures++;
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the workers finish, so keys may change during their whole run, and the rotator then
  // ends early if rounds are left.
  stop = true;
  rotator.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ruzodoz::e2ee
