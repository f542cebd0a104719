/*
 * Runs a DTLS 1.2 session through OpenSSL without a socket: incoming datagrams are written to a
 * memory BIO, and a custom write BIO collects outgoing ones in a vector. HandleDatagram and Start
 * post tasks to an event loop, where DriveLocked advances the handshake and reads records. One
 * mutex guards the session state; a step on the loop gathers its datagrams, data and state change
 * under the lock, and Apply delivers them after it is released. Start must come before the
 * handshake, and Send and the key exports work only while connected.
 */
#include "webrtc/dtls/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

#include "webrtc/ice/event_loop.h"

namespace webrtc::dtls {

const core::Error ErrCertificate = core::Error::New("dtls: certificate error");
const core::Error ErrBadFingerprint = core::Error::New("dtls: malformed fingerprint");
const core::Error ErrFingerprintMismatch =
    core::Error::New("dtls: remote certificate does not match the fingerprint");
const core::Error ErrHandshake = core::Error::New("dtls: handshake failed");
// Reported both when cfg.handshake_timeout runs out and when OpenSSL gives up resending.
const core::Error ErrHandshakeTimeout = core::Error::New("dtls: handshake timed out");
const core::Error ErrNotConnected = core::Error::New("dtls: not connected");
const core::Error ErrClosed = core::Error::New("dtls: closed");
const core::Error ErrNoSrtpProfile = core::Error::New("dtls: no SRTP profile negotiated");
const core::Error ErrConfig = core::Error::New("dtls: invalid configuration");

namespace {

constexpr char kSrtpLabel[] = "EXTRACTOR-dtls_srtp";
// Bounds the memory a peer can use before Start; further datagrams are dropped and left to the
// peer's retransmission.
constexpr size_t kMaxEarlyDatagrams = 64;
// Doubling a value at this cap gives 120,000,000, which still fits a 32-bit unsigned, so TimerCb
// cannot overflow.
constexpr unsigned kMaxTimerUs = 60u * 1000u * 1000u;

std::string OpenSslErrors() {
  std::string out;
  // ERR_get_error removes the oldest entry of this thread's queue, so the call also empties the
  // queue and a second call returns an empty string.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Upper-case pairs joined by colons, the form NormalizeFingerprint also produces, so the two can
// be compared as strings: bytes 0xAB 0x05 give "AB:05".
std::string HexColon(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    if (i) s += ':';
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// The name is matched without regard to case, so "SHA-256" works too. Null means an unsupported
// digest, which both callers report as ErrBadFingerprint.
const EVP_MD* DigestByName(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), ::tolower);
  if (n == "sha-1") return EVP_sha1();
  if (n == "sha-224") return EVP_sha224();
  if (n == "sha-256") return EVP_sha256();
  if (n == "sha-384") return EVP_sha384();
  if (n == "sha-512") return EVP_sha512();
  return nullptr;
}

// Accepts only two-digit groups separated by single colons and returns them in upper case: "ab:0f"
// becomes "AB:0F". "ABC" fails at its third digit, ":AB" at the colon, and "AB:" or an empty
// string at the final check. The number of groups is checked in Init, where the digest is known.
core::Result<std::string> NormalizeFingerprint(std::string_view fp) {
  std::string out;
  size_t digits = 0;
  for (size_t i = 0; i < fp.size(); ++i) {
    char c = fp[i];
    if (c == ':') {
      if (digits != 2) return core::Fail(ErrBadFingerprint);
      digits = 0;
      out += ':';
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return core::Fail(ErrBadFingerprint);
    out += char(std::toupper(static_cast<unsigned char>(c)));
    ++digits;
    if (digits > 2) return core::Fail(ErrBadFingerprint);
  }
  if (digits != 2) return core::Fail(ErrBadFingerprint);
  return out;
}

// Write BIO that keeps datagram boundaries: each write is one datagram.
int OutWrite(BIO* b, const char* data, int len) {
  // The BIO data is the address of Impl::out, so whatever makes OpenSSL write must hold `mu`.
  auto* q = static_cast<std::vector<std::vector<uint8_t>>*>(BIO_get_data(b));
  if (!q || len < 0) return -1;
  q->emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

long OutCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes after a flight and would treat 0 as a write that has to be retried.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    // The MTU is set explicitly in Init, so the BIO has none to offer.
    case BIO_CTRL_DGRAM_QUERY_MTU: return 0;
    default: return 0;
  }
}

int OutCreate(BIO* b) {
  // BIO_write refuses a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* OutMethod() {
  // Made once and kept for the life of the process.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc-dtls-out");
    BIO_meth_set_write(meth, OutWrite);
    BIO_meth_set_ctrl(meth, OutCtrl);
    BIO_meth_set_create(meth, OutCreate);
    return meth;
  }();
  return m;
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::kNew: return "new";
    case State::kConnecting: return "connecting";
    case State::kConnected: return "connected";
    case State::kFailed: return "failed";
    case State::kClosed: return "closed";
  }
  return "unknown";
}

// --- Certificate ------------------------------------------------------------------------------

Certificate::~Certificate() {
  // Both free functions accept null, so a certificate abandoned halfway through Generate is
  // released correctly.
  X509_free(static_cast<X509*>(x509_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

core::Result<std::shared_ptr<Certificate>> Certificate::Generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return core::Fail(core::Error::Wrapping("dtls: key generation: " + OpenSslErrors(), ErrCertificate));
  // Stored at once, as the X509 is below, so that each later error return frees it through the
  // destructor.
  c->key_ = key;
  X509* x = X509_new();
  c->x509_ = x;
  unsigned char serial[8];
  RAND_bytes(serial, sizeof(serial));
  // Keeps the serial below 2^63, so its DER form needs no leading zero byte to stay positive: a
  // first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  // From here `ok` chains the steps: after the first failure the rest are skipped, and the errors
  // are collected once below.
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // The field counts from zero, so 2 means X.509 version 3.
  ok = ok && X509_set_version(x, 2);
  // A day of slack for a peer whose clock is behind.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600);
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  ok = ok && X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  // Issuer equal to subject is what marks the certificate as self-issued.
  ok = ok && X509_set_issuer_name(x, name);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature length, hence the comparison with zero.
  ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) return core::Fail(core::Error::Wrapping("dtls: self-signing: " + OpenSslErrors(), ErrCertificate));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // The digest covers the whole DER encoding including the signature, so it can only be taken
  // after signing.
  if (!X509_digest(x, EVP_sha256(), md, &n)) return core::Fail(ErrCertificate);
  c->fingerprint_ = HexColon(md, n);
  return c;
}

core::Result<std::string> FingerprintOf(std::span<const uint8_t> der, std::string_view algorithm) {
  const EVP_MD* md = DigestByName(algorithm);
  if (!md) return core::Fail(ErrBadFingerprint);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!EVP_Digest(der.data(), der.size(), out, &n, md, nullptr)) return core::Fail(ErrCertificate);
  return HexColon(out, n);
}

// The client's local key is the server's remote key and the other way round, so two ends calling
// this with opposite roles get matching contexts.
srtp::Keys SrtpKeyMaterial::ForRole(Role local) const {
  srtp::Keys k;
  k.profile = profile;
  if (local == Role::kClient) {
    k.local_key = client_key, k.local_salt = client_salt;
    k.remote_key = server_key, k.remote_salt = server_salt;
  } else {
    k.local_key = server_key, k.local_salt = server_salt;
    k.remote_key = client_key, k.remote_salt = client_salt;
  }
  return k;
}

// --- Transport --------------------------------------------------------------------------------

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  Config cfg;
  core::Logger log;
  SendFunc send;
  // Normalised by Init, together with the digest below; VerifyCb compares the peer's certificate
  // with it.
  std::string expected_fp;
  const EVP_MD* fp_md = nullptr;
  std::shared_ptr<ice::EventLoop> loop;

  // Guards the SSL object, `out`, the state, the timers and the callbacks. It is not recursive, so
  // `send` and user callbacks are called without it. `cfg`, `send` and `loop` are set in New
  // before the object is shared and need no lock.
  mutable std::mutex mu;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::vector<std::vector<uint8_t>> out;  // filled by the write BIO under `mu`
  State state = State::kNew;
  // Set by Start and never cleared; until then OnDatagram queues into `early`.
  bool started = false;
  std::deque<std::vector<uint8_t>> early;
  // Written by VerifyCb during SSL_do_handshake and read by DriveLocked straight after, since a
  // callback can only hand OpenSSL a yes or no.
  core::Error verify_error;
  // For both timers 0 means that none is pending.
  uint64_t timer = 0;
  uint64_t deadline_timer = 0;
  std::optional<srtp::Profile> profile;
  std::function<void(State, core::Error)> on_state;
  std::function<void(std::span<const uint8_t>)> on_data;

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
    if (ctx) SSL_CTX_free(ctx);
  }

  // OpenSSL passes 0 for the first interval and the previous one afterwards. With the default 100
  // ms the waits are 100, 200, 400 ms and so on; 51.2 s would be followed by 60 s rather than
  // 102.4 s. A configured interval below 1 ms is raised to 1 ms.
  static unsigned TimerCb(SSL* s, unsigned timer_us) {
    auto* self = static_cast<Impl*>(SSL_get_app_data(s));
    if (timer_us == 0) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(self->cfg.retransmission_interval).count();
      return unsigned(std::clamp<int64_t>(us, 1000, kMaxTimerUs));
    }
    return std::min(timer_us * 2, kMaxTimerUs);
  }

  // Replaces OpenSSL's chain verification altogether. It runs inside SSL_do_handshake, so `mu` is
  // already held and must not be taken here. Returning 0 aborts the handshake.
  static int VerifyCb(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!cert || !X509_digest(cert, self->fp_md, md, &n)) {
      self->verify_error = ErrCertificate;
      return 0;
    }
    if (HexColon(md, n) != self->expected_fp) {
      self->verify_error = ErrFingerprintMismatch;
      return 0;
    }
    // A self-signed certificate is the norm here: the fingerprint is the trust.
    return 1;
  }

  // Called from New before the loop exists, so it takes no lock. An empty error means success;
  // after a failure, ~Impl frees what was already made.
  core::Error Init() {
    auto* cert = cfg.certificate.get();
    if (!cert) return core::Error::Wrapping("dtls: no certificate", ErrConfig);
    auto fp = NormalizeFingerprint(cfg.remote_fingerprint);
    if (!fp) return fp.error();
    expected_fp = *fp;
    fp_md = DigestByName(cfg.remote_fingerprint_algorithm);
    if (!fp_md) return core::Error::Wrapping("dtls: unknown fingerprint algorithm " + cfg.remote_fingerprint_algorithm, ErrBadFingerprint);
    // Each byte takes two digits and a colon, except that the last has no colon: SHA-256 has 32
    // bytes, so 32 * 3 - 1 = 95 characters. A fingerprint cut short or made with another digest
    // size is refused here.
    if (expected_fp.size() != size_t(EVP_MD_get_size(fp_md)) * 3 - 1) return ErrBadFingerprint;

    ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) return core::Error::Wrapping("dtls: SSL_CTX_new: " + OpenSslErrors(), ErrConfig);
    // Equal minimum and maximum pin the session to DTLS 1.2.
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(cert->X509Handle())) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(cert->KeyHandle())) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return core::Error::Wrapping("dtls: certificate: " + OpenSslErrors(), ErrCertificate);
    }
    // Without these flags a server would not ask the client for a certificate, and VerifyCb would
    // have nothing to check.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &Impl::VerifyCb, this);
    if (!cfg.srtp_profiles.empty()) {
      std::string list;
      for (auto p : cfg.srtp_profiles) {
        // A master key length of 0 is taken to mean a profile the SRTP code does not support.
        if (srtp::MasterKeyLength(p) == 0) return core::Error::Wrapping("dtls: unknown SRTP profile", ErrConfig);
        if (!list.empty()) list += ':';
        list += srtp::ProfileName(p);
      }
      // This one returns 0 on success.
      if (SSL_CTX_set_tlsext_use_srtp(ctx, list.c_str()) != 0) {
        return core::Error::Wrapping("dtls: use_srtp: " + OpenSslErrors(), ErrConfig);
      }
    }
    if (!cfg.curves.empty()) {
      // For example {kX25519, kP384} becomes "X25519:P-384:P-256", while {kP256, kX25519} stays
      // "P-256:X25519", with P-256 where the caller put it.
      std::string groups;
      bool p256 = false;
      for (auto c : cfg.curves) {
        if (!groups.empty()) groups += ':';
        groups += c == Curve::kX25519 ? "X25519" : c == Curve::kP256 ? "P-256" : "P-384";
        p256 = p256 || c == Curve::kP256;
      }
      // In DTLS 1.2 the groups also name the curves a certificate may use: without P-256 our
      // own ECDSA certificate would be unusable ("no shared cipher"). It goes last, so the
      // configured curves still win the key exchange.
      if (!p256) groups += ":P-256";
      if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
        return core::Error::Wrapping("dtls: groups: " + OpenSslErrors(), ErrConfig);
      }
    }
    ssl = SSL_new(ctx);
    if (!ssl) return core::Error::Wrapping("dtls: SSL_new: " + OpenSslErrors(), ErrConfig);
    // Gives TimerCb its way back to this object. The raw pointer stays valid because the Impl owns
    // the SSL.
    SSL_set_app_data(ssl, this);
    BIO* rbio = BIO_new(BIO_s_mem());
    // Makes an empty buffer read as "try again" instead of end of stream, so OpenSSL reports
    // WANT_READ between datagrams.
    BIO_set_mem_eof_return(rbio, -1);
    BIO* wbio = BIO_new(OutMethod());
    BIO_set_data(wbio, &out);
    // The SSL owns both BIOs from here on.
    SSL_set_bio(ssl, rbio, wbio);
    // Stops OpenSSL from asking the BIO for an MTU; the values set below decide how handshake
    // messages are fragmented.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, long(cfg.mtu));
    DTLS_set_link_mtu(ssl, long(cfg.mtu));
    DTLS_set_timer_cb(ssl, &Impl::TimerCb);
    // SSL_do_handshake needs the side chosen beforehand: the client speaks first, the server waits
    // for a hello.
    if (cfg.role == Role::kClient) SSL_set_connect_state(ssl);
    else SSL_set_accept_state(ssl);
    return {};
  }

  // --- the loop side ----------------------------------------------------------------------

  struct Effects {
    // Sending and user callbacks may call back into Transport, which takes `mu`, so they are
    // gathered here first. The callbacks are copied under the lock, so replacing one meanwhile
    // does not disturb a delivery in progress.
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<std::vector<uint8_t>> data;
    std::optional<std::pair<State, core::Error>> state;
    std::function<void(State, core::Error)> on_state;
    std::function<void(std::span<const uint8_t>)> on_data;
  };

  // Call without `mu`. The state goes before the data, so a listener hears "connected" before the
  // first record read in the same step. A failed send is only logged: to DTLS it is a lost packet,
  // and the retransmission timer covers handshake flights.
  void Apply(Effects& fx) {
    for (const auto& d : fx.datagrams) {
      if (auto err = send(d)) log.Debugw("dtls: could not send datagram", "error", err.Text());
    }
    if (fx.state && fx.on_state) fx.on_state(fx.state->first, fx.state->second);
    if (fx.on_data) {
      for (const auto& d : fx.data) fx.on_data(d);
    }
  }

  // Setting the current state again does nothing, so it is not reported twice. The callback is
  // only recorded here; Apply calls it.
  void SetStateLocked(Effects& fx, State s, core::Error err = {}) {
    if (state == s) return;
    state = s;
    fx.state = {s, err};
    fx.on_state = on_state;
    if (s == State::kFailed) log.Warnw("DTLS failed", err);
    else log.Debugw("DTLS state", "state", std::string(StateName(s)));
  }

  void TakeOutLocked(Effects& fx) {
    for (auto& d : out) fx.datagrams.push_back(std::move(d));
    out.clear();
  }

  // Replaces the pending timer with one for OpenSSL's current deadline, so it must run after each
  // step that may have sent or completed a flight.
  void ArmTimerLocked() {
    if (timer) loop->Cancel(timer);
    timer = 0;
    if (!ssl || state == State::kFailed || state == State::kClosed) return;
    timeval tv{};
    // Anything but 1 means that no flight is waiting for an answer, so no timer is needed.
    if (DTLSv1_get_timeout(ssl, &tv) != 1) return;
    auto delay = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    // A weak pointer keeps a pending timer from holding the Impl alive.
    std::weak_ptr<Impl> w = weak_from_this();
    timer = loop->PostAfter(delay, [w] {
      if (auto s = w.lock()) s->OnTimer();
    });
  }

  void FailLocked(Effects& fx, core::Error err) {
    TakeOutLocked(fx);  // an alert, if OpenSSL wrote one
    SetStateLocked(fx, State::kFailed, err);
    if (timer) loop->Cancel(timer);
    if (deadline_timer) loop->Cancel(deadline_timer);
    timer = deadline_timer = 0;
  }

  // Runs the handshake or reads records; `mu` held.
  void DriveLocked(Effects& fx) {
    if (state == State::kConnecting) {
      // SSL_get_error also looks at this thread's error queue, so a leftover entry from another
      // call would turn a plain WANT_READ into a failure.
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        if (deadline_timer) loop->Cancel(deadline_timer);
        deadline_timer = 0;
        // With no common profile, or one not mapped here, `profile` stays empty and ExportSrtpKeys
        // returns ErrNoSrtpProfile.
        if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl)) {
          if (p->id == 0x0007) profile = srtp::Profile::kAeadAes128Gcm;
          else if (p->id == 0x0001) profile = srtp::Profile::kAes128CmHmacSha1_80;
        }
        TakeOutLocked(fx);
        SetStateLocked(fx, State::kConnected);
        log.Debugw("DTLS connected", "cipher", std::string(SSL_get_cipher_name(ssl)), "srtpProfile",
                   profile ? std::string(srtp::ProfileName(*profile)) : std::string("none"));
      } else {
        int e = SSL_get_error(ssl, r);
        // WANT_READ is the normal result in mid-handshake: the next datagram or timer carries on
        // from here.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          // The fingerprint error is preferred because OpenSSL's own text would only say that
          // verification failed.
          core::Error err = verify_error ? verify_error
                                         : core::Error::Wrapping("dtls: handshake failed: " + OpenSslErrors(), ErrHandshake);
          FailLocked(fx, err);
          return;
        }
      }
    }
    // Not an else branch: the handshake may just have finished above, and application data may
    // already be readable.
    if (state == State::kConnected) {
      // A record holds at most 16384 bytes of plaintext, so one read takes a whole record and each
      // becomes one OnData call.
      uint8_t buf[16384 + 64];
      // One datagram can carry several records, so it reads until OpenSSL has no more.
      for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n > 0) {
          fx.data.emplace_back(buf, buf + n);
          fx.on_data = on_data;
          continue;
        }
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN) {
          // close_notify from the peer.
          TakeOutLocked(fx);
          SetStateLocked(fx, State::kClosed);
          return;
        }
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          // A bad record after the handshake is dropped, as DTLS does.
          log.Debugw("dtls: read error", "error", OpenSslErrors());
        }
        break;
      }
    }
    TakeOutLocked(fx);
    ArmTimerLocked();
  }

  void OnDatagram(const std::vector<uint8_t>& d) {
    Effects fx;
    {
      std::lock_guard lock(mu);
      if (state == State::kFailed || state == State::kClosed) return;
      if (!started) {
        if (early.size() < kMaxEarlyDatagrams) early.push_back(d);
        return;
      }
      // The memory BIO is a byte stream without datagram boundaries, so it gets one datagram at a
      // time and is drained before the next.
      BIO_write(SSL_get_rbio(ssl), d.data(), int(d.size()));
      DriveLocked(fx);
      // What the record layer refused stays no longer than this datagram.
      BIO_reset(SSL_get_rbio(ssl));
    }
    Apply(fx);
  }

  void OnStart() {
    Effects fx;
    {
      std::lock_guard lock(mu);
      // Close may have run between Start and this task.
      if (state != State::kConnecting) return;
      std::weak_ptr<Impl> w = weak_from_this();
      // Limits the handshake as a whole, while `timer` only paces retransmissions. The task checks
      // the state again under the lock, since the handshake may have ended by the time it runs.
      deadline_timer = loop->PostAfter(cfg.handshake_timeout, [w] {
        auto s = w.lock();
        if (!s) return;
        Effects f;
        {
          std::lock_guard l(s->mu);
          if (s->state != State::kConnecting) return;
          // This timer has fired, so FailLocked must not try to cancel it.
          s->deadline_timer = 0;
          s->FailLocked(f, ErrHandshakeTimeout);
        }
        s->Apply(f);
      });
      // A client writes its hello here; a server finds nothing to read and waits.
      DriveLocked(fx);
      // Replays the early datagrams in order of arrival. If one of them ends the handshake, the
      // rest are discarded below.
      while (!early.empty() && state == State::kConnecting) {
        auto d = std::move(early.front());
        early.pop_front();
        BIO_write(SSL_get_rbio(ssl), d.data(), int(d.size()));
        DriveLocked(fx);
        BIO_reset(SSL_get_rbio(ssl));
      }
      early.clear();
    }
    Apply(fx);
  }

  void OnTimer() {
    Effects fx;
    {
      std::lock_guard lock(mu);
      // Cleared first because the timer has fired and its id is spent.
      timer = 0;
      if (!ssl || state == State::kFailed || state == State::kClosed) return;
      ERR_clear_error();
      // Resends the last flight if its time is up. A result of 0 means that nothing was due, and
      // the timer is simply armed again.
      if (DTLSv1_handle_timeout(ssl) < 0) {
        FailLocked(fx, ErrHandshakeTimeout);
      } else {
        TakeOutLocked(fx);
        ArmTimerLocked();
      }
    }
    Apply(fx);
  }

  // Close passes true and the destructor false. The state check makes a second call harmless, so
  // destroying a transport after Close does nothing more.
  void CloseNow(bool notify) {
    Effects fx;
    {
      std::lock_guard lock(mu);
      if (state == State::kClosed) return;
      if (notify && state == State::kConnected) {
        ERR_clear_error();
        // Writes close_notify into `out` and does not wait for the peer's answer.
        SSL_shutdown(ssl);
        TakeOutLocked(fx);
      }
      if (timer) loop->Cancel(timer);
      if (deadline_timer) loop->Cancel(deadline_timer);
      timer = deadline_timer = 0;
      state = State::kClosed;
      fx.state = {State::kClosed, {}};
      fx.on_state = on_state;
    }
    for (const auto& d : fx.datagrams) (void)send(d);
    std::weak_ptr<Impl> w = weak_from_this();
    auto cb = fx.on_state;
    // Posted rather than called, so the callback does not run inside Close. Holding its own copy,
    // the task can report even when the Impl is gone. Clearing both callbacks releases what they
    // captured, which breaks a cycle if that includes the transport.
    loop->Post([cb, w] {
      if (cb) cb(State::kClosed, {});
      if (auto s = w.lock()) {
        std::lock_guard l(s->mu);
        s->on_state = nullptr;
        s->on_data = nullptr;
      }
    });
    loop->Stop();
  }
};

core::Result<std::shared_ptr<Transport>> Transport::New(Config config, SendFunc send) {
  if (!send) return core::Fail(core::Error::Wrapping("dtls: no send function", ErrConfig));
  auto impl = std::make_shared<Impl>();
  // Copied before `config` is moved from on the next line.
  impl->log = config.log;
  impl->cfg = std::move(config);
  impl->send = std::move(send);
  if (auto err = impl->Init()) return core::Fail(err);
  // Started only after Init has succeeded, so a bad configuration never starts a loop.
  impl->loop = ice::EventLoop::Start("dtls");
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::~Transport() { impl_->CloseNow(false); }

void Transport::OnStateChange(std::function<void(State, core::Error)> cb) {
  std::lock_guard lock(impl_->mu);
  // Refused once closed, because the closing task has cleared the callbacks or is about to, and a
  // late one might never be released.
  if (impl_->state != State::kClosed) impl_->on_state = std::move(cb);
}

void Transport::OnData(std::function<void(std::span<const uint8_t>)> cb) {
  std::lock_guard lock(impl_->mu);
  if (impl_->state != State::kClosed) impl_->on_data = std::move(cb);
}

// A repeated call returns success without doing anything, even after a failed handshake: a
// transport handshakes once. The callback is copied here, so one set after Start misses
// "connecting".
core::Error Transport::Start() {
  std::lock_guard lock(impl_->mu);
  if (impl_->state == State::kClosed) return ErrClosed;
  if (impl_->started) return {};
  impl_->started = true;
  impl_->state = State::kConnecting;
  // Queued before the lock goes: once started, the loop may handle a peer's hello already
  // waiting, and its later reports must come after this one.
  impl_->loop->Post([on_state = impl_->on_state] {
    if (on_state) on_state(State::kConnecting, {});
  });
  impl_->loop->Post([w = std::weak_ptr<Impl>(impl_)] {
    if (auto s = w.lock()) s->OnStart();
  });
  return {};
}

void Transport::HandleDatagram(std::span<const uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > 65536) return;
  std::weak_ptr<Impl> w = impl_;
  // The bytes are copied because the caller's span may be gone when the task runs.
  impl_->loop->Post([w, d = std::vector<uint8_t>(datagram.begin(), datagram.end())] {
    if (auto s = w.lock()) s->OnDatagram(d);
  });
}

// Encrypts under the lock on the caller's thread and sends after releasing it, so `send` can run
// at the same time as a send from the loop.
core::Error Transport::Send(std::span<const uint8_t> data) {
  std::vector<std::vector<uint8_t>> datagrams;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->state == State::kClosed) return ErrClosed;
    if (impl_->state != State::kConnected) return ErrNotConnected;
    // The limit is the plaintext size of one record, so a single SSL_write is enough; an empty
    // write is not defined for SSL_write.
    if (data.empty() || data.size() > 16384) return core::Error::Wrapping("dtls: record size", ErrConfig);
    ERR_clear_error();
    int n = SSL_write(impl_->ssl, data.data(), int(data.size()));
    if (n <= 0) return core::Error::Wrapping("dtls: write: " + OpenSslErrors(), ErrNotConnected);
    datagrams = std::move(impl_->out);
    impl_->out.clear();
  }
  // Each datagram is tried even after a failure, and the first error is returned.
  core::Error first;
  for (const auto& d : datagrams) {
    if (auto err = impl_->send(d); err && !first) first = err;
  }
  return first;
}

State Transport::GetState() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

// Needs no lock, as the configuration does not change after New.
Role Transport::GetRole() const { return impl_->cfg.role; }

std::optional<Curve> Transport::NegotiatedCurve() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->state != State::kConnected) return std::nullopt;
  switch (SSL_get_negotiated_group(impl_->ssl)) {
    case NID_X25519: return Curve::kX25519;
    case NID_X9_62_prime256v1: return Curve::kP256;
    case NID_secp384r1: return Curve::kP384;
    default: return std::nullopt;
  }
}

// Empty until the handshake completes; it keeps its value after a close.
std::optional<srtp::Profile> Transport::SelectedProfile() const {
  std::lock_guard lock(impl_->mu);
  return impl_->profile;
}

core::Result<std::vector<uint8_t>> Transport::ExportKeyingMaterial(std::string_view label, size_t length) const {
  std::lock_guard lock(impl_->mu);
  if (impl_->state != State::kConnected) return core::Fail(ErrNotConnected);
  if (length == 0 || length > 1024) return core::Fail(ErrConfig);
  std::vector<uint8_t> outk(length);
  std::string l(label);
  // No context value is mixed in. Both ends get the same bytes for the same label and length,
  // because these derive from the shared session secrets.
  if (SSL_export_keying_material(impl_->ssl, outk.data(), length, l.data(), l.size(), nullptr, 0, 0) != 1) {
    return core::Fail(core::Error::Wrapping("dtls: export: " + OpenSslErrors(), ErrHandshake));
  }
  return outk;
}

// Must not hold `mu`: the three methods it calls each take the lock themselves.
core::Result<SrtpKeyMaterial> Transport::ExportSrtpKeys() const {
  auto profile = SelectedProfile();
  if (GetState() != State::kConnected) return core::Fail(ErrNotConnected);
  if (!profile) return core::Fail(ErrNoSrtpProfile);
  const size_t k = srtp::MasterKeyLength(*profile), s = srtp::MasterSaltLength(*profile);
  // With a 16-byte key and a 14-byte salt this asks for 60 bytes: client key at 0, server key at
  // 16, client salt at 32, server salt at 46.
  auto m = ExportKeyingMaterial(kSrtpLabel, 2 * (k + s));
  if (!m) return core::Fail(m.error());
  SrtpKeyMaterial km;
  km.profile = *profile;
  auto at = [&](size_t off, size_t len) { return std::vector<uint8_t>(m->begin() + long(off), m->begin() + long(off + len)); };
  km.client_key = at(0, k);
  km.server_key = at(k, k);
  km.client_salt = at(2 * k, s);
  km.server_salt = at(2 * k + s, s);
  return km;
}

void Transport::Close() { impl_->CloseNow(true); }

}  // namespace webrtc::dtls
