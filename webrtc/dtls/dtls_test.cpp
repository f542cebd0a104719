/*
 * Runs pairs of real DTLS transports against each other in one process and checks certificates,
 * handshakes, key export, loss, junk input, closing and configuration errors. Make builds two
 * transports whose send callbacks feed each other's HandleDatagram through a shared Pipe, and
 * Watch records the state changes and data of each into a Side. A test then calls Start on both
 * ends and blocks on the Side's condition variable until the state or data it needs has been
 * recorded. Anything that must act on the first datagram, such as the drop counters, has to be set
 * after Make and before Start.
 */
#include "webrtc/dtls/dtls.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace webrtc::dtls {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// What the callbacks of one transport have reported so far. The callbacks write under mu while the
// test thread waits on cv, so tests that look into data or states directly take mu as well.
struct Side {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<State> states;
  core::Error fail;
  std::vector<Bytes> data;
  // Searches the whole history, not just the latest state, so a state that has already been passed
  // through still counts and a quick change cannot be missed. Returns false when the time runs
  // out.
  bool WaitState(State s, std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  // Counts everything received since the start, as nothing is removed from data: to wait for a
  // second datagram, pass 2.
  bool WaitData(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return data.size() >= n; });
  }
};

// Two transports joined by an in-memory datagram pipe that can lose or corrupt datagrams.
struct Pipe {
  // Weak, because the send callbacks of both transports hold the pipe; strong pointers here would
  // make the transports keep each other alive.
  std::weak_ptr<Transport> to_a, to_b;
  // How many of the next datagrams towards that end are swallowed; each loss counts one down, and
  // at 0 all pass.
  std::atomic<int> drop_to_a{0}, drop_to_b{0};
  // Counts what was sent, dropped datagrams included.
  std::atomic<int> datagrams{0};
};

// There is no role for b: Make gives it the opposite of a_role.
struct PairSetup {
  Role a_role = Role::kClient;
  std::vector<srtp::Profile> a_profiles{srtp::Profile::kAeadAes128Gcm, srtp::Profile::kAes128CmHmacSha1_80};
  std::vector<srtp::Profile> b_profiles{srtp::Profile::kAeadAes128Gcm, srtp::Profile::kAes128CmHmacSha1_80};
  std::vector<Curve> a_curves, b_curves;
  bool tamper_b_expectation = false;  // b expects a fingerprint that is not a's
};

// Sides and pipe sit behind shared pointers since callbacks share them, and since a mutex or an
// atomic cannot be moved when Make returns this by value.
struct Endpoints {
  std::shared_ptr<Certificate> ca, cb;
  std::shared_ptr<Transport> a, b;
  std::shared_ptr<Side> sa = std::make_shared<Side>(), sb = std::make_shared<Side>();
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
};

// Must run before Start, or early state changes go unrecorded. The callbacks own a reference to
// the Side, so it stays valid for as long as they exist.
void Watch(const std::shared_ptr<Transport>& t, const std::shared_ptr<Side>& s) {
  t->OnStateChange([s](State st, core::Error err) {
    std::lock_guard l(s->mu);
    s->states.push_back(st);
    // A later change without an error leaves the recorded one in place, so fail can still be read
    // after further states.
    if (err) s->fail = err;
    s->cv.notify_all();
  });
  t->OnData([s](std::span<const uint8_t> d) {
    std::lock_guard l(s->mu);
    // Copies the bytes so that the test can inspect them after the callback has returned.
    s->data.emplace_back(d.begin(), d.end());
    s->cv.notify_all();
  });
}

// Changes one hex digit and keeps the format, so the configuration is still accepted and the
// mismatch only shows in the handshake. "3F:..." becomes "AF:...", and "A0:..." becomes "B0:...",
// so the result always differs from the input.
std::string Tamper(std::string fp) {
  fp[0] = fp[0] == 'A' ? 'B' : 'A';
  return fp;
}

// Starts nothing. The send callbacks are created before the transports they deliver to, so they
// look the target up in the pipe at each send; to_a and to_b are filled in before the function
// returns.
Endpoints Make(const PairSetup& p) {
  Endpoints e;
  auto ca = Certificate::Generate();
  auto cb = Certificate::Generate();
  EXPECT_TRUE(ca && cb);
  e.ca = *ca;
  e.cb = *cb;
  Config a, b;
  a.certificate = e.ca;
  a.role = p.a_role;
  a.remote_fingerprint = e.cb->Fingerprint();
  a.srtp_profiles = p.a_profiles;
  a.curves = p.a_curves;
  b.certificate = e.cb;
  b.role = p.a_role == Role::kClient ? Role::kServer : Role::kClient;
  b.remote_fingerprint = p.tamper_b_expectation ? Tamper(e.ca->Fingerprint()) : e.ca->Fingerprint();
  b.srtp_profiles = p.b_profiles;
  b.curves = p.b_curves;
  auto pipe = e.pipe;
  auto ta = Transport::New(a, [pipe](std::span<const uint8_t> d) {
    ++pipe->datagrams;
    if (pipe->drop_to_b > 0) {
      --pipe->drop_to_b;
      // A dropped datagram is reported as sent, as with UDP, so only the sender's own
      // retransmission can recover it.
      return core::Error();
    }
    // Delivery is synchronous: the receiver's HandleDatagram runs inside the sender's callback. If
    // the receiver is gone, the datagram just vanishes.
    if (auto t = pipe->to_b.lock()) t->HandleDatagram(d);
    return core::Error();
  });
  auto tb = Transport::New(b, [pipe](std::span<const uint8_t> d) {
    ++pipe->datagrams;
    if (pipe->drop_to_a > 0) {
      --pipe->drop_to_a;
      return core::Error();
    }
    if (auto t = pipe->to_a.lock()) t->HandleDatagram(d);
    return core::Error();
  });
  EXPECT_TRUE(ta && tb);
  e.a = *ta;
  e.b = *tb;
  pipe->to_a = e.a;
  pipe->to_b = e.b;
  Watch(e.a, e.sa);
  Watch(e.b, e.sb);
  return e;
}

TEST(Certificate, SelfSignedP256WithSha256Fingerprint) {
  auto a = Certificate::Generate();
  auto b = Certificate::Generate();
  ASSERT_TRUE(a && b);
  const std::string& fp0 = (*a)->Fingerprint();
  // 32 digest bytes make 32 pairs of hex digits with 31 colons between them, 95 characters in all.
  // Colons therefore sit at indexes 2, 5, up to 92, where i % 3 is 2.
  ASSERT_EQ(fp0.size(), 32u * 3 - 1) << fp0;
  for (size_t i = 0; i < fp0.size(); ++i) {
    const char c = fp0[i];
    if (i % 3 == 2) EXPECT_EQ(c, ':') << fp0;
    else EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << fp0;
  }
  EXPECT_NE((*a)->Fingerprint(), (*b)->Fingerprint());
  auto* x = static_cast<X509*>((*a)->X509Handle());
  auto* key = static_cast<EVP_PKEY*>((*a)->KeyHandle());
  EXPECT_EQ(X509_verify(x, key), 1);  // self-signed
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof(group), &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  // The fingerprint is the digest of the DER form.
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller has to release it
  // with OPENSSL_free.
  int n = i2d_X509(x, &der);
  ASSERT_GT(n, 0);
  auto fp = FingerprintOf(std::span<const uint8_t>(der, size_t(n)), "SHA-256");
  OPENSSL_free(der);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, (*a)->Fingerprint());
  EXPECT_FALSE(FingerprintOf({}, "md5"));
}

struct HandshakeCase {
  const char* name;
  PairSetup setup;
  srtp::Profile want;
  std::optional<Curve> curve;  // when the case pins one
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class DtlsHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(DtlsHandshake, CompletesNegotiatesProfileAndExportsMatchingKeys) {
  auto e = Make(GetParam().setup);
  auto start = std::chrono::steady_clock::now();
  // Start returns an error, so false means success. Where a is the server, b is the client and
  // starts first, so its first datagram may arrive before a has started.
  ASSERT_FALSE(e.b->Start());
  ASSERT_FALSE(e.a->Start());
  ASSERT_TRUE(e.sa->WaitState(State::kConnected));
  ASSERT_TRUE(e.sb->WaitState(State::kConnected));
  std::printf("DTLS handshake over memory pipe (%s): %.1f ms, %d datagrams\n", GetParam().name,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
              e.pipe->datagrams.load());
  ASSERT_EQ(e.a->SelectedProfile(), GetParam().want);
  if (GetParam().curve) {
    EXPECT_EQ(e.a->NegotiatedCurve(), GetParam().curve);
    EXPECT_EQ(e.b->NegotiatedCurve(), GetParam().curve);
  }
  ASSERT_EQ(e.b->SelectedProfile(), GetParam().want);

  auto ka = e.a->ExportSrtpKeys();
  auto kb = e.b->ExportSrtpKeys();
  ASSERT_TRUE(ka && kb);
  // The exported block holds two keys and two salts: with a 16-byte key and a 12-byte salt, 2 *
  // (16 + 12) = 56 bytes.
  const size_t k = srtp::MasterKeyLength(GetParam().want), s = srtp::MasterSaltLength(GetParam().want);
  EXPECT_EQ(ka->client_key.size(), k);
  EXPECT_EQ(ka->server_salt.size(), s);
  EXPECT_EQ(ka->client_key, kb->client_key);
  EXPECT_EQ(ka->server_key, kb->server_key);
  EXPECT_EQ(ka->client_salt, kb->client_salt);
  EXPECT_EQ(ka->server_salt, kb->server_salt);
  EXPECT_NE(ka->client_key, ka->server_key);

  // Layout: client key | server key | client salt | server salt.
  auto raw = e.a->ExportKeyingMaterial("EXTRACTOR-dtls_srtp", 2 * (k + s));
  ASSERT_TRUE(raw);
  Bytes joined;
  for (const Bytes* part : {&ka->client_key, &ka->server_key, &ka->client_salt, &ka->server_salt}) {
    joined.insert(joined.end(), part->begin(), part->end());
  }
  EXPECT_EQ(*raw, joined);
  // Another label must give other bytes, yet the same ones on both ends.
  auto other = e.a->ExportKeyingMaterial("EXTRACTOR-other", 2 * (k + s));
  auto other_b = e.b->ExportKeyingMaterial("EXTRACTOR-other", 2 * (k + s));
  ASSERT_TRUE(other && other_b);
  EXPECT_EQ(*other, *other_b);
  EXPECT_NE(*other, *raw);

  // The split keys drive SRTP between the two ends.
  const Role ra = GetParam().setup.a_role;
  const Role rb = ra == Role::kClient ? Role::kServer : Role::kClient;
  // Each end takes its keys for its own role, so what a protects must open with b's view of the
  // same secrets.
  auto sa = srtp::Context::New(ka->ForRole(ra));
  auto sb = srtp::Context::New(kb->ForRole(rb));
  ASSERT_TRUE(sa && sb);
  Bytes rtp = {0x80, 96, 0, 1, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5};
  auto p = (*sa)->ProtectRtp(rtp);
  ASSERT_TRUE(p);
  auto back = (*sb)->UnprotectRtp(*p);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, rtp);

  // Application data both ways.
  ASSERT_FALSE(e.a->Send(Bytes{1, 2, 3}));
  // Parentheses matter: this is 1100 bytes of value 7, while braces would make a list of two
  // elements.
  ASSERT_FALSE(e.b->Send(Bytes(1100, 7)));
  ASSERT_TRUE(e.sb->WaitData(1));
  ASSERT_TRUE(e.sa->WaitData(1));
  {
    std::lock_guard l(e.sb->mu);
    EXPECT_EQ(e.sb->data[0], (Bytes{1, 2, 3}));
  }
  {
    std::lock_guard l(e.sa->mu);
    EXPECT_EQ(e.sa->data[0], Bytes(1100, 7));
  }

  // close_notify closes the peer too.
  e.a->Close();
  ASSERT_TRUE(e.sb->WaitState(State::kClosed));
  EXPECT_TRUE(core::Is(e.a->Send(Bytes{1}), ErrClosed));
  EXPECT_TRUE(core::Is(e.b->Send(Bytes{1}), ErrClosed));
}

// In PeerOnlyCm the client offers GCM first, but the server has only the CM profile, so that one
// is chosen. In ServerPrefersCm both ends support both profiles and the client lists GCM first;
// expecting CM pins down that the server's order wins. CurveP384 leaves a single curve in common.
// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DtlsHandshake,
    ::testing::Values(
        HandshakeCase{"ClientGcm", {}, srtp::Profile::kAeadAes128Gcm},
        HandshakeCase{"ServerGcm", {.a_role = Role::kServer}, srtp::Profile::kAeadAes128Gcm},
        HandshakeCase{"PeerOnlyCm",
                      {.b_profiles = {srtp::Profile::kAes128CmHmacSha1_80}},
                      srtp::Profile::kAes128CmHmacSha1_80},
        HandshakeCase{"ServerPrefersCm",
                      {.a_role = Role::kServer,
                       .a_profiles = {srtp::Profile::kAes128CmHmacSha1_80, srtp::Profile::kAeadAes128Gcm}},
                      srtp::Profile::kAes128CmHmacSha1_80},
        HandshakeCase{"CurveP256", {.a_curves = {Curve::kP256}, .b_curves = {Curve::kP256}}, srtp::Profile::kAeadAes128Gcm,
                      Curve::kP256},
        HandshakeCase{"CurveP384", {.a_curves = {Curve::kP384}, .b_curves = {Curve::kP384, Curve::kX25519}},
                      srtp::Profile::kAeadAes128Gcm, Curve::kP384},
        HandshakeCase{"CurveX25519Only", {.a_curves = {Curve::kX25519}, .b_curves = {Curve::kX25519}},
                      srtp::Profile::kAeadAes128Gcm, Curve::kX25519}),
    [](const auto& info) { return std::string(info.param.name); });

// Only b's expectation is wrong, and it is tried as server and as client, so the check is covered
// in both roles.
TEST(DtlsFingerprint, MismatchFailsTheHandshakeOnBothEnds) {
  for (Role a_role : {Role::kClient, Role::kServer}) {
    PairSetup p;
    p.a_role = a_role;
    p.tamper_b_expectation = true;
    auto e = Make(p);
    ASSERT_FALSE(e.b->Start());
    ASSERT_FALSE(e.a->Start());
    ASSERT_TRUE(e.sb->WaitState(State::kFailed));
    {
      std::lock_guard l(e.sb->mu);
      EXPECT_TRUE(core::Is(e.sb->fail, ErrFingerprintMismatch)) << e.sb->fail.Text();
      // The failure must come before b ever reports a connection, not after a brief one.
      EXPECT_EQ(std::count(e.sb->states.begin(), e.sb->states.end(), State::kConnected), 0);
    }
    // The alert tells the other end; whatever it saw, it must not stay "connected".
    ASSERT_TRUE(e.sa->WaitState(State::kFailed));
    EXPECT_FALSE(e.b->ExportSrtpKeys());
    EXPECT_TRUE(core::Is(e.b->Send(Bytes{1}), ErrNotConnected));
  }
}

TEST(DtlsRetransmit, LostFlightsAreResentAndTheHandshakeCompletes) {
  auto e = Make({});
  // The counters count datagrams, so a flight spread over several loses only its first.
  e.pipe->drop_to_b = 1;  // the first ClientHello
  e.pipe->drop_to_a = 1;  // the first server flight
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(e.b->Start());
  ASSERT_FALSE(e.a->Start());
  ASSERT_TRUE(e.sa->WaitState(State::kConnected, 10s));
  ASSERT_TRUE(e.sb->WaitState(State::kConnected, 10s));
  std::printf("DTLS handshake with two lost flights: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

TEST(DtlsRetransmit, SilentPeerEndsInHandshakeTimeout) {
  auto c = Certificate::Generate();
  ASSERT_TRUE(c);
  Config cfg;
  cfg.certificate = *c;
  // Its own fingerprint will do: it is well formed, and no certificate ever arrives to compare it
  // with.
  cfg.remote_fingerprint = (*c)->Fingerprint();
  cfg.handshake_timeout = 400ms;
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto t = Transport::New(cfg, [sent](std::span<const uint8_t>) {
    ++*sent;
    return core::Error();
  });
  ASSERT_TRUE(t);
  auto s = std::make_shared<Side>();
  Watch(*t, s);
  ASSERT_FALSE((*t)->Start());
  ASSERT_TRUE(s->WaitState(State::kFailed, 5s));
  EXPECT_TRUE(core::Is(s->fail, ErrHandshakeTimeout));
  // 100 ms, then 200 ms: the hello went out at least twice more before 400 ms.
  EXPECT_GE(sent->load(), 3);
}

TEST(DtlsInput, GarbageAndEarlyDatagramsDoNotBreakTheHandshake) {
  auto e = Make({});
  // Datagrams that reach the server before it starts are kept.
  ASSERT_FALSE(e.a->Start());
  // Gives a time to send its first datagram while b has not started.
  std::this_thread::sleep_for(30ms);
  Bytes junk(200);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
  // 22 is the DTLS handshake record type, so the junk gets past a look at the first byte alone.
  junk[0] = 22;
  e.b->HandleDatagram(junk);
  // Far shorter than the 13-byte DTLS record header.
  e.b->HandleDatagram(Bytes{22});
  ASSERT_FALSE(e.b->Start());
  ASSERT_TRUE(e.sa->WaitState(State::kConnected));
  ASSERT_TRUE(e.sb->WaitState(State::kConnected));
  for (int i = 0; i < 20; ++i) {
    junk[1] = uint8_t(i);
    e.a->HandleDatagram(junk);
  }
  // 23 marks application data, now aimed at an established connection.
  junk[0] = 23;
  e.a->HandleDatagram(junk);
  ASSERT_FALSE(e.b->Send(Bytes{9, 9}));
  ASSERT_TRUE(e.sa->WaitData(1));
  EXPECT_EQ(e.a->GetState(), State::kConnected);
}

TEST(DtlsClose, ClosingFromInsideADataCallbackNotifiesThePeer) {
  auto e = Make({});
  std::weak_ptr<Transport> wb = e.b;
  auto sb = e.sb;
  // Replaces the data callback set by Watch, while its state callback stays. The transport is
  // captured weakly so that its own callback does not keep it alive.
  e.b->OnData([wb, sb](std::span<const uint8_t> d) {
    {
      std::lock_guard l(sb->mu);
      sb->data.emplace_back(d.begin(), d.end());
    }
    // Called after mu is released: the state callback locks the same mutex, which is not
    // recursive, and would deadlock if Close reported the new state on this thread.
    if (auto t = wb.lock()) t->Close();
  });
  ASSERT_FALSE(e.b->Start());
  ASSERT_FALSE(e.a->Start());
  ASSERT_TRUE(e.sa->WaitState(State::kConnected));
  ASSERT_TRUE(e.sb->WaitState(State::kConnected));
  ASSERT_FALSE(e.a->Send(Bytes{5}));
  ASSERT_TRUE(e.sb->WaitState(State::kClosed));
  ASSERT_TRUE(e.sa->WaitState(State::kClosed));
  EXPECT_EQ(e.b->GetState(), State::kClosed);
  EXPECT_TRUE(core::Is(e.a->Send(Bytes{6}), ErrClosed));
}

TEST(DtlsConfig, RefusesBadSettings) {
  auto c = Certificate::Generate();
  ASSERT_TRUE(c);
  auto noop = [](std::span<const uint8_t>) { return core::Error(); };
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    core::Error want;
  };
  const Case cases[] = {
      {"no certificate", [](Config& x) { x.certificate = nullptr; }, ErrConfig},
      {"empty fingerprint", [](Config& x) { x.remote_fingerprint = ""; }, ErrBadFingerprint},
      {"odd digits", [](Config& x) { x.remote_fingerprint = "A:BC"; }, ErrBadFingerprint},
      {"not hex", [](Config& x) { x.remote_fingerprint = "ZZ:00"; }, ErrBadFingerprint},
      {"short", [](Config& x) { x.remote_fingerprint = "AB:CD"; }, ErrBadFingerprint},
      {"unknown digest", [](Config& x) { x.remote_fingerprint_algorithm = "md2"; }, ErrBadFingerprint},
      {"unknown profile", [](Config& x) { x.srtp_profiles = {srtp::Profile(2)}; }, ErrConfig},
  };
  // Each round starts from a fresh valid configuration and spoils one setting, so the error can
  // only come from that edit.
  for (const auto& tc : cases) {
    Config cfg;
    cfg.certificate = *c;
    cfg.remote_fingerprint = (*c)->Fingerprint();
    tc.edit(cfg);
    auto t = Transport::New(cfg, noop);
    ASSERT_FALSE(t) << tc.name;
    EXPECT_TRUE(core::Is(t.error(), tc.want)) << tc.name << ": " << t.error().Text();
  }
  Config ok;
  ok.certificate = *c;
  // Swaps the first pair for lowercase digits and keeps the length, which shows that New checks
  // the form and not whom the fingerprint belongs to.
  ok.remote_fingerprint = "ab:" + (*c)->Fingerprint().substr(3);  // case does not matter
  auto t = Transport::New(ok, noop);
  ASSERT_TRUE(t);
  EXPECT_TRUE(core::Is((*t)->ExportSrtpKeys().error(), ErrNotConnected));
  EXPECT_FALSE(Transport::New(ok, nullptr));
}

}  // namespace
}  // namespace webrtc::dtls
