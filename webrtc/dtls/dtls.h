// DTLS 1.2 over OpenSSL 3 for WebRTC: a self-signed ECDSA P-256 certificate, the peer checked
// against the fingerprint of its SDP, use_srtp, and application data for SCTP.
//
// Datagrams go out through the send function given at creation and come in through
// HandleDatagram. State and data callbacks run on the transport's own event loop, in order,
// never inside a call into the transport. The API is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "webrtc/srtp/srtp.h"

namespace webrtc::dtls {

extern const core::Error ErrCertificate;          // "dtls: certificate error"
extern const core::Error ErrBadFingerprint;       // "dtls: malformed fingerprint"
extern const core::Error ErrFingerprintMismatch;  // "dtls: remote certificate does not match the fingerprint"
extern const core::Error ErrHandshake;            // "dtls: handshake failed"
extern const core::Error ErrHandshakeTimeout;     // "dtls: handshake timed out"
extern const core::Error ErrNotConnected;         // "dtls: not connected"
extern const core::Error ErrClosed;               // "dtls: closed"
extern const core::Error ErrNoSrtpProfile;        // "dtls: no SRTP profile negotiated"
extern const core::Error ErrConfig;               // "dtls: invalid configuration"

class Certificate {
 public:
  // A fresh ECDSA P-256 key with a self-signed certificate valid for 30 days.
  static core::Result<std::shared_ptr<Certificate>> Generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // SHA-256 of the DER certificate, "AB:CD:..." (the SDP a=fingerprint value).
  const std::string& Fingerprint() const { return fingerprint_; }
  static constexpr std::string_view kFingerprintAlgorithm = "sha-256";

  void* X509Handle() const { return x509_; }  // X509*
  void* KeyHandle() const { return key_; }    // EVP_PKEY*

 private:
  Certificate() = default;
  void* x509_ = nullptr;
  void* key_ = nullptr;
  std::string fingerprint_;
};

// Fingerprint of a DER certificate with the named digest ("sha-256", "sha-1", "sha-384", ...).
core::Result<std::string> FingerprintOf(std::span<const uint8_t> der, std::string_view algorithm);

enum class Role { kClient, kServer };
enum class Curve { kX25519, kP256, kP384 };
enum class State { kNew, kConnecting, kConnected, kFailed, kClosed };
std::string_view StateName(State s);

// RFC 5764 keying material, split: client write key, server write key, client salt, server salt.
struct SrtpKeyMaterial {
  srtp::Profile profile = srtp::Profile::kAeadAes128Gcm;
  std::vector<uint8_t> client_key, server_key, client_salt, server_salt;
  // Keys for our SRTP context: we protect with our role's half and unprotect with the other.
  srtp::Keys ForRole(Role local) const;
};

struct Config {
  std::shared_ptr<Certificate> certificate;
  Role role = Role::kClient;
  std::string remote_fingerprint;  // "AB:CD:..." from the remote SDP
  std::string remote_fingerprint_algorithm = "sha-256";
  // In order of preference.
  std::vector<srtp::Profile> srtp_profiles = {srtp::Profile::kAeadAes128Gcm,
                                              srtp::Profile::kAes128CmHmacSha1_80};
  // Key-exchange curves in order of preference; empty: OpenSSL's defaults. P-256 is always
  // offered last, since our certificate needs it.
  std::vector<Curve> curves;
  std::chrono::milliseconds retransmission_interval{100};  // doubles up to 60 s
  std::chrono::milliseconds handshake_timeout{30000};
  size_t mtu = 1200;
  core::Logger log;
};

class Transport {
 public:
  struct Impl;
  using SendFunc = std::function<core::Error(std::span<const uint8_t>)>;

  static core::Result<std::shared_ptr<Transport>> New(Config config, SendFunc send);
  ~Transport();  // closes without close_notify delivery guarantees
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // `err` explains kFailed.
  void OnStateChange(std::function<void(State, core::Error err)> cb);
  void OnData(std::function<void(std::span<const uint8_t>)> cb);

  // Begins the handshake (the client sends its hello). Datagrams that came before are kept.
  core::Error Start();
  // A datagram from the peer (first byte 20..63).
  void HandleDatagram(std::span<const uint8_t> datagram);
  // One application-data record.
  core::Error Send(std::span<const uint8_t> data);

  State GetState() const;
  Role GetRole() const;
  std::optional<srtp::Profile> SelectedProfile() const;
  std::optional<Curve> NegotiatedCurve() const;  // of the ECDHE key exchange
  core::Result<SrtpKeyMaterial> ExportSrtpKeys() const;
  core::Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, size_t length) const;

  // Sends close_notify when connected; "closed" is the last state reported.
  void Close();

 private:
  explicit Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace webrtc::dtls
