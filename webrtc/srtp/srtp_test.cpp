/*
 * Checks the sessions in two stages. A small SRTP model written on OpenSSL primitives is first
 * pinned to published RFC vectors, then the output of real outbound sessions is compared with it
 * byte for byte. The remaining tests need no model: a fixture run once per profile pairs an
 * outbound and an inbound session on the same key and covers round trips, replay, tampering,
 * resending, buffer reuse and threads. Replay state lives in the inbound session, so the order in
 * which a test feeds it packets matters.
 */
#include "webrtc/srtp/srtp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

namespace webrtc::srtp {
namespace {

using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits are skipped without dropping a pending high nibble, so a
// space may even split a byte: "2 0" still gives 0x20. An unpaired last digit is discarded.
Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// An independent model of the RFC 3711 / RFC 7714 transforms on top of plain AES, so that what
// libsrtp produces can be checked byte for byte.
Bytes AesCtr(const Bytes& key, const Bytes& iv16, size_t len) {
  // Encrypting zeros yields the bare keystream, which serves both as derived key material and as
  // the pad XORed over a payload.
  Bytes out(len, 0), zeros(len, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), iv16.data());
  EVP_EncryptUpdate(c, out.data(), &n, zeros.data(), int(len));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// AES-CM PRF key derivation with a key derivation rate of zero. The salt is the 112-bit field;
// a shorter (GCM) master salt is padded with zeros at the end.
Bytes Kdf(const Bytes& master_key, Bytes master_salt, uint8_t label, size_t len) {
  // The resize is why the salt is taken by value. A 12-byte GCM salt gains two zero bytes; a
  // 14-byte one is unchanged.
  master_salt.resize(14, 0);
  Bytes iv(16, 0);
  std::copy(master_salt.begin(), master_salt.end(), iv.begin());
  // The label sits just above a 48-bit index in the low end of the 14-byte salt field, which puts
  // it at byte 7. With a derivation rate of zero that index is 0, so bytes 8 to 13 keep the salt,
  // and bytes 14 and 15 stay zero as the AES block counter.
  iv[7] ^= label;
  return AesCtr(master_key, iv, len);
}

struct RtpFields {
  uint32_t ssrc;
  uint16_t seq;
  size_t header_len;
};
// Needs at least the 12 fixed header bytes. The low four bits of the first byte count CSRC entries
// of 4 bytes each: 0x80 gives a 12-byte header, 0x82 would give 20. The extension bit is not
// looked at, so the model fits only packets without a header extension.
RtpFields Fields(const Bytes& rtp) {
  size_t cc = rtp[0] & 0x0f;
  return {uint32_t(rtp[8]) << 24 | uint32_t(rtp[9]) << 16 | uint32_t(rtp[10]) << 8 | rtp[11],
          uint16_t(rtp[2] << 8 | rtp[3]), 12 + 4 * cc};
}

// Takes master keys and derives the session keys itself: label 0 for encryption, 1 for
// authentication, 2 for the salt. The caller supplies the rollover counter, since the packet
// carries only the low 16 bits of the index.
Bytes ModelProtectCm(const Bytes& mkey, const Bytes& msalt, const Bytes& rtp, uint32_t roc) {
  Bytes ke = Kdf(mkey, msalt, 0x00, 16), ka = Kdf(mkey, msalt, 0x01, 20),
        ks = Kdf(mkey, msalt, 0x02, 14);
  auto f = Fields(rtp);
  uint64_t index = (uint64_t(roc) << 16) | f.seq;
  Bytes iv(16, 0);
  std::copy(ks.begin(), ks.end(), iv.begin());
  // The SSRC covers IV bytes 4 to 7 and the 48-bit index bytes 8 to 13. For sequence 1000 (0x03e8)
  // and `roc` 0, only iv[12] ^= 0x03 and iv[13] ^= 0xe8 change anything in the index part. Bytes
  // 14 and 15 stay zero for the block counter.
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= uint8_t(f.ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= uint8_t(index >> (40 - 8 * i));
  Bytes out = rtp;
  Bytes stream = AesCtr(ke, iv, rtp.size() - f.header_len);
  for (size_t i = f.header_len; i < out.size(); ++i) out[i] ^= stream[i - f.header_len];
  Bytes mac_in = out;
  // The rollover counter is authenticated but never sent, so it goes into the MAC input and not
  // into `out`. The MAC covers the header and the already encrypted payload.
  for (int i = 0; i < 4; ++i) mac_in.push_back(uint8_t(roc >> (24 - 8 * i)));
  unsigned char mac[20];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), ka.data(), int(ka.size()), mac_in.data(), mac_in.size(), mac, &mac_len);
  // Only the first 10 of the 20 HMAC-SHA1 bytes are appended, which is the 80-bit tag of this
  // profile.
  out.insert(out.end(), mac, mac + 10);
  return out;
}

// Returns the ciphertext followed by the 16-byte tag. The call order matters: the cipher is chosen
// before the IV length, the length before key and IV, the associated data (null output) before the
// plaintext, and the tag can be read only after the final call.
Bytes GcmSeal(const Bytes& key, const Bytes& iv12, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  Bytes out(plain.size() + 16);
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv12.data());
  EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size()));
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// RFC 7714 section 8.1: the IV is the session salt XOR (00 00 || SSRC || ROC || SEQ).
Bytes ModelProtectGcmWithSessionKeys(const Bytes& key, const Bytes& salt12, const Bytes& rtp,
                                     uint32_t roc) {
  // Unlike ModelProtectCm, this starts from session keys, so the RFC vector can be fed in
  // directly; a caller holding master keys runs Kdf first.
  auto f = Fields(rtp);
  Bytes iv = salt12;
  for (int i = 0; i < 4; ++i) iv[2 + i] ^= uint8_t(f.ssrc >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) iv[6 + i] ^= uint8_t(roc >> (24 - 8 * i));
  // In the RFC vector the sequence is 0xf17b and the salt ends in 75 6f, so the IV ends in 84 14.
  // Bytes 0 and 1 of the salt are left as they are.
  iv[10] ^= uint8_t(f.seq >> 8);
  iv[11] ^= uint8_t(f.seq);
  // The header travels in the clear but is passed as associated data, so changing it breaks the
  // tag.
  Bytes aad(rtp.begin(), rtp.begin() + long(f.header_len));
  Bytes plain(rtp.begin() + long(f.header_len), rtp.end());
  Bytes out = aad;
  Bytes sealed = GcmSeal(key, iv, aad, plain);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

TEST(SrtpModel, Rfc3711AesCmKeystreamAndKeyDerivation) {
  // Appendix B.2.
  Bytes key = Hex("2B7E151628AED2A6ABF7158809CF4F3C");
  Bytes iv = Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  Bytes ks = AesCtr(key, iv, 3 * 16);
  EXPECT_EQ(ToHex(ks), "e03ead0935c95e80e166b16dd92b4eb4"
                       "d23513162b02d0f72a43a2fe4a5f97ab"
                       "41e95b3bb0a2e8dd477901e4fca894c0");
  // 0xff02 blocks are produced so that the last three, starting at block 0xfeff, can be compared.
  // They show the counter carrying from the lowest byte into the next one.
  Bytes far = AesCtr(key, iv, 0xff02 * 16);
  EXPECT_EQ(ToHex(std::span(far).subspan(0xfeff * 16, 48)),
            "ec8cdf7398607cb0f2d21675ea9ea1e4"
            "362b7c3c6773516318a077d7fc5073ae"
            "6a2cc3787889374fbeb4c81b17ba6c44");

  // Appendix B.3.
  Bytes mkey = Hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  Bytes msalt = Hex("0EC675AD498AFEEBB6960B3AABE6");
  EXPECT_EQ(ToHex(Kdf(mkey, msalt, 0x00, 16)), "c61e7a93744f39ee10734afe3ff7a087");
  EXPECT_EQ(ToHex(Kdf(mkey, msalt, 0x02, 14)), "30cbbc08863d8c85d49db34a9ae1");
  EXPECT_EQ(ToHex(Kdf(mkey, msalt, 0x01, 20)), "cebe321f6ff7716b6fd4ab49af256a156d38baa4");
}

TEST(SrtpModel, Rfc7714AeadAes128GcmVector) {
  // Section 16.1.1.
  Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  Bytes salt = Hex("517569642070726f2071756f");
  Bytes rtp = Hex("8040f17b8041f8d35501a0b2"
                  "47616c6c69612065737420 6f6d6e69732064697669736120696e207061727465732074726573");
  // The vector's key and salt are session values, so no derivation happens here. The result is 12
  // header bytes, 38 of ciphertext and 16 of tag.
  Bytes got = ModelProtectGcmWithSessionKeys(key, salt, rtp, 0);
  EXPECT_EQ(ToHex(got),
            "8040f17b8041f8d35501a0b2"
            "f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b"
            "36de3adf8833899d7f27beb16a9152cf765ee4390cce");
}

// The payload is a ramp starting at `fill` and wrapping at 256, so shifted or misplaced bytes show
// up in a comparison, which a constant fill would hide.
Bytes MakeRtp(uint16_t seq, uint32_t ssrc, size_t payload_len, uint8_t fill = 0xab) {
  Bytes p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0x00, 0x01, 0x02, 0x03,
             uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  for (size_t i = 0; i < payload_len; ++i) p.push_back(uint8_t(fill + i));
  return p;
}

Bytes MakeRtcpRr(uint32_t ssrc) {
  // An empty receiver report.
  return {0x80, 201, 0x00, 0x01, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
          uint8_t(ssrc)};
}

TEST(SrtpKnownAnswer, AesCmMatchesIndependentTransform) {
  Bytes mkey = Hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  Bytes msalt = Hex("0EC675AD498AFEEBB6960B3AABE6");
  auto s = Session::New(Profile::kAes128CmHmacSha1_80, Direction::kOutbound, mkey, msalt);
  ASSERT_TRUE(s) << s.error().Text();
  // The jump from 2 to 1000 moves forward by less than half the sequence space, so the rollover
  // counter stays 0 as the model is told. The 37-byte payload ends in a partial AES block of 5
  // bytes.
  for (uint16_t seq : {uint16_t(1), uint16_t(2), uint16_t(1000)}) {
    Bytes rtp = MakeRtp(seq, 0xcafebabe, 37);
    auto got = (*s)->ProtectRtp(rtp);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(ToHex(*got), ToHex(ModelProtectCm(mkey, msalt, rtp, 0))) << "seq " << seq;
  }
}

TEST(SrtpKnownAnswer, AeadGcmMatchesIndependentTransform) {
  Bytes mkey = Hex("000102030405060708090a0b0c0d0e0f");
  Bytes msalt = Hex("517569642070726f2071756f");
  // The session derives its keys internally, so the model has to be given the same derived values.
  // The GCM session salt is 12 bytes, not the 14 of counter mode.
  Bytes skey = Kdf(mkey, msalt, 0x00, 16);
  Bytes ssalt = Kdf(mkey, msalt, 0x02, 12);
  auto s = Session::New(Profile::kAeadAes128Gcm, Direction::kOutbound, mkey, msalt);
  ASSERT_TRUE(s) << s.error().Text();
  Bytes rtp = Hex("8040f17b8041f8d35501a0b2"
                  "47616c6c6961206573742 06f6d6e69732064697669736120696e207061727465732074726573");
  auto got = (*s)->ProtectRtp(rtp);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ToHex(*got), ToHex(ModelProtectGcmWithSessionKeys(skey, ssalt, rtp, 0)));
}

// `tag_len` is how much an RTP packet grows when protected.
struct ProfileCase {
  Profile profile;
  size_t tag_len;
};

class SrtpRoundTrip : public ::testing::TestWithParam<ProfileCase> {
 protected:
  // Both sessions share one key and salt, as the two ends of a single direction do.
  // InPlaceProtectionMatchesAndReusesOneBuffer rebuilds this key by the same formulas, so the two
  // places must change together.
  void SetUp() override {
    Profile p = GetParam().profile;
    Bytes key(MasterKeyLength(p)), salt(MasterSaltLength(p));
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3 + 1);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = uint8_t(i * 5 + 7);
    auto o = Session::New(p, Direction::kOutbound, key, salt);
    auto i = Session::New(p, Direction::kInbound, key, salt);
    ASSERT_TRUE(o && i);
    out_ = std::move(*o);
    in_ = std::move(*i);
  }
  std::unique_ptr<Session> out_, in_;
};

TEST_P(SrtpRoundTrip, RtpAndRtcpComeBackUnchanged) {
  for (uint16_t seq = 100; seq < 110; ++seq) {
    // Payloads run from 200 to 209 bytes, so the last AES block has a different fill each time.
    Bytes rtp = MakeRtp(seq, 0x11223344, 100 + seq);
    auto prot = out_->ProtectRtp(rtp);
    ASSERT_TRUE(prot);
    EXPECT_EQ(prot->size(), rtp.size() + GetParam().tag_len);
    // Compares the first 28 payload bytes only, to show that they were really encrypted; the
    // 12-byte header stays readable.
    EXPECT_NE(Bytes(prot->begin() + 12, prot->begin() + 40), Bytes(rtp.begin() + 12, rtp.begin() + 40));
    auto back = in_->UnprotectRtp(*prot);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, rtp);
  }
  Bytes rtcp = MakeRtcpRr(0x55667788);
  // The same report is sent three times and is not taken for a replay, because each ProtectRtcp
  // call gives the packet a new SRTCP index.
  for (int k = 0; k < 3; ++k) {
    auto prot = out_->ProtectRtcp(rtcp);
    ASSERT_TRUE(prot);
    auto back = in_->UnprotectRtcp(*prot);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, rtcp);
  }
}

TEST_P(SrtpRoundTrip, ReplayAndTamperingAreRefused) {
  Bytes rtp = MakeRtp(7, 0x01020304, 60);
  auto prot = out_->ProtectRtp(rtp);
  ASSERT_TRUE(prot);

  struct Tamper {
    const char* name;
    size_t offset;  // from the start; SIZE_MAX means the last byte (the tag)
  };
  // The forgeries go in before the genuine packet. Once sequence 7 has been accepted, the payload
  // and tag variants would count as replays instead. Offset 3 is the low sequence byte, so that
  // case turns 7 into 6 and shows that the header is authenticated.
  for (Tamper t : {Tamper{"header", 3}, Tamper{"payload", 20}, Tamper{"tag", SIZE_MAX}}) {
    Bytes bad = *prot;
    bad[t.offset == SIZE_MAX ? bad.size() - 1 : t.offset] ^= 0x01;
    auto r = in_->UnprotectRtp(bad);
    ASSERT_FALSE(r) << t.name;
    EXPECT_TRUE(core::Is(r.error(), ErrAuthFail)) << t.name << ": " << r.error().Text();
  }
  Bytes truncated(prot->begin(), prot->end() - 1);
  EXPECT_FALSE(in_->UnprotectRtp(truncated));

  // Success here also proves that the refused forgeries did not mark sequence 7 as received.
  ASSERT_TRUE(in_->UnprotectRtp(*prot));
  auto again = in_->UnprotectRtp(*prot);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), ErrReplay)) << again.error().Text();

  auto rtcp = out_->ProtectRtcp(MakeRtcpRr(9));
  ASSERT_TRUE(rtcp);
  Bytes bad_rtcp = *rtcp;
  // Byte 5 lies in the sender SSRC, which SRTCP leaves unencrypted but authenticates.
  bad_rtcp[5] ^= 0x80;
  EXPECT_TRUE(core::Is(in_->UnprotectRtcp(bad_rtcp).error(), ErrAuthFail));
  ASSERT_TRUE(in_->UnprotectRtcp(*rtcp));
  EXPECT_TRUE(core::Is(in_->UnprotectRtcp(*rtcp).error(), ErrReplay));
}

TEST_P(SrtpRoundTrip, RetransmissionIsProtectedAgainAndUnprotectedOnce) {
  // A NACK response resends a packet with its original sequence number.
  Bytes rtp = MakeRtp(500, 0x0a0b0c0d, 30);
  auto first = out_->ProtectRtp(rtp);
  auto resent = out_->ProtectRtp(rtp);
  ASSERT_TRUE(first);
  ASSERT_TRUE(resent) << resent.error().Text();
  // The IV depends only on the keys, the SSRC and the packet index, so the same packet at the same
  // index encrypts to identical bytes.
  EXPECT_EQ(*first, *resent);
  // Lost first copy: the resent one is accepted.
  EXPECT_TRUE(in_->UnprotectRtp(*resent));
}

TEST_P(SrtpRoundTrip, InPlaceProtectionMatchesAndReusesOneBuffer) {
  // Two outbound sessions with the same key give the same bytes for the same packet, so the
  // in-place path is checked against the copying one packet by packet.
  Profile p = GetParam().profile;
  Bytes key(MasterKeyLength(p)), salt(MasterSaltLength(p));
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3 + 1);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = uint8_t(i * 5 + 7);
  auto twin = Session::New(p, Direction::kOutbound, key, salt);
  ASSERT_TRUE(twin);
  Bytes buf;
  // The largest result is 1200 bytes plus a 16-byte tag, so 1500 is enough for the storage pointer
  // to stay the same through every assignment and protection below.
  buf.reserve(1500);
  const uint8_t* storage = buf.data();
  // Long, short, long again: the buffer shrinks and grows back without leftovers.
  uint16_t seq = 100;
  // These are whole packet lengths; 13 leaves a single payload byte after the header.
  for (size_t len : {1200u, 40u, 1188u, 13u}) {
    SCOPED_TRACE(len);
    Bytes rtp = MakeRtp(seq++, 0x11223344, len - 12);
    auto copied = (*twin)->ProtectRtp(rtp);
    ASSERT_TRUE(copied);
    buf = rtp;
    // A core::Error that tests true is a failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(out_->ProtectRtpInPlace(buf));
    EXPECT_EQ(buf, *copied);
    EXPECT_EQ(buf.data(), storage);
    auto back = in_->UnprotectRtp(buf);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, rtp);
  }
  // One byte less than the fixed RTP header.
  Bytes tooShort(11, 0x80);
  EXPECT_TRUE(core::Is(out_->ProtectRtpInPlace(tooShort), ErrMalformed));
  Bytes rtp = MakeRtp(1, 1, 40);
  EXPECT_TRUE(core::Is(in_->ProtectRtpInPlace(rtp), ErrSession));
}

TEST_P(SrtpRoundTrip, WrongKeyIsRefused) {
  Profile p = GetParam().profile;
  Bytes key(MasterKeyLength(p), 0x42), salt(MasterSaltLength(p), 0x24);
  auto other = Session::New(p, Direction::kInbound, key, salt);
  ASSERT_TRUE(other);
  auto prot = out_->ProtectRtp(MakeRtp(1, 1, 40));
  ASSERT_TRUE(prot);
  EXPECT_TRUE(core::Is((*other)->UnprotectRtp(*prot).error(), ErrAuthFail));
}

TEST_P(SrtpRoundTrip, ConcurrentProtectFromSeveralThreads) {
  constexpr int kThreads = 4, kPerThread = 200;
  // The outer vector is sized before the threads start and each thread appends only to its own
  // element, so the results need no lock; the session is what they share.
  std::vector<std::vector<Bytes>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread has its own SSRC and therefore its own sequence space, so equal sequence
        // numbers in different threads do not collide as replays.
        auto r = out_->ProtectRtp(MakeRtp(uint16_t(i), 0x1000 + t, 50));
        if (r) got[t].push_back(*r);
      }
    });
  }
  for (auto& th : ts) th.join();
  int ok = 0;
  for (int t = 0; t < kThreads; ++t) {
    // A failed protect is just not stored by its thread, so it surfaces here as a short count.
    ASSERT_EQ(got[t].size(), size_t(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      auto back = in_->UnprotectRtp(got[t][i]);
      if (back && *back == MakeRtp(uint16_t(i), 0x1000 + t, 50)) ++ok;
    }
  }
  EXPECT_EQ(ok, kThreads * kPerThread);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpRoundTrip,
                         ::testing::Values(ProfileCase{Profile::kAeadAes128Gcm, 16},
                                           ProfileCase{Profile::kAes128CmHmacSha1_80, 10}),
                         [](const auto& info) {
                           return info.param.profile == Profile::kAeadAes128Gcm ? "Gcm" : "CmSha1";
                         });

TEST(SrtpSession, RefusesBadParametersAndMisuse) {
  // The key length is right in each case below, so only the salt length or the profile can cause
  // the refusal.
  Bytes k16(16, 1), s14(14, 2), s12(12, 3);
  EXPECT_TRUE(core::Is(Session::New(Profile::kAeadAes128Gcm, Direction::kOutbound, k16, s14).error(),
                       ErrBadKeyLength));
  EXPECT_TRUE(core::Is(
      Session::New(Profile::kAes128CmHmacSha1_80, Direction::kOutbound, k16, s12).error(),
      ErrBadKeyLength));
  // Profile has a fixed underlying type, so a value without an enumerator is still a valid
  // argument that New has to reject.
  EXPECT_TRUE(core::Is(Session::New(Profile(0x0002), Direction::kOutbound, k16, s14).error(),
                       ErrUnsupportedProfile));
  auto in = Session::New(Profile::kAeadAes128Gcm, Direction::kInbound, k16, s12);
  ASSERT_TRUE(in);
  EXPECT_FALSE((*in)->ProtectRtp(MakeRtp(1, 1, 10)));
  // 5 and 4 bytes are shorter than the 12-byte RTP header and the 8-byte start of an RTCP packet.
  EXPECT_TRUE(core::Is((*in)->UnprotectRtp(Bytes(5, 0x80)).error(), ErrMalformed));
  EXPECT_TRUE(core::Is((*in)->UnprotectRtcp(Bytes(4, 0x80)).error(), ErrMalformed));
}

TEST(SrtpContext, BothSidesTalkWithExportedKeyPairs) {
  Keys a{Profile::kAeadAes128Gcm, Bytes(16, 1), Bytes(12, 2), Bytes(16, 3), Bytes(12, 4)};
  // The peer holds the same material with local and remote swapped, so what one side protects with
  // is what the other unprotects with.
  Keys b{a.profile, a.remote_key, a.remote_salt, a.local_key, a.local_salt};
  auto ca = Context::New(a);
  auto cb = Context::New(b);
  ASSERT_TRUE(ca && cb);
  Bytes rtp = MakeRtp(3, 3, 30);
  auto p = (*ca)->ProtectRtp(rtp);
  ASSERT_TRUE(p);
  EXPECT_EQ(*(*cb)->UnprotectRtp(*p), rtp);
  // Each side's own inbound session does not accept its own outbound packets.
  EXPECT_FALSE((*ca)->UnprotectRtp(*p));
}

}  // namespace
}  // namespace webrtc::srtp
