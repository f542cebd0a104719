// SRTP/SRTCP sessions over libsrtp2 for the two DTLS-SRTP protection profiles we negotiate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace webrtc::srtp {

// DTLS-SRTP protection profile identifiers (RFC 5764, RFC 7714).
enum class Profile : uint16_t {
  kAes128CmHmacSha1_80 = 0x0001,
  kAeadAes128Gcm = 0x0007,
};

std::string_view ProfileName(Profile p);  // "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"
size_t MasterKeyLength(Profile p);        // 16 for both
size_t MasterSaltLength(Profile p);       // 14 (CM), 12 (GCM)

extern const core::Error ErrUnsupportedProfile;  // "srtp: unsupported protection profile"
extern const core::Error ErrBadKeyLength;        // "srtp: wrong master key or salt length"
extern const core::Error ErrReplay;              // "srtp: replayed packet"
extern const core::Error ErrAuthFail;            // "srtp: authentication failed"
extern const core::Error ErrMalformed;           // "srtp: malformed packet"
extern const core::Error ErrSession;             // "srtp: session error"

// libsrtp2 is initialised once per process and never shut down.
core::Error Init();

enum class Direction { kOutbound, kInbound };

// One direction of one SRTP context: all SSRCs of the peer connection share the master key
// (the DTLS-exported key of that side). Each call takes the session's mutex, so a session may
// be used from several threads.
class Session {
 public:
  // `key` and `salt` are the master key and master salt of the side that sends.
  static core::Result<std::unique_ptr<Session>> New(Profile profile, Direction direction,
                                                    std::span<const uint8_t> key,
                                                    std::span<const uint8_t> salt,
                                                    size_t replay_window = 1024);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Profile GetProfile() const { return profile_; }
  Direction GetDirection() const { return direction_; }

  // Outbound only. Retransmissions with an already used sequence number are allowed (NACK
  // responses resend on the original SSRC).
  core::Result<std::vector<uint8_t>> ProtectRtp(std::span<const uint8_t> rtp);
  core::Result<std::vector<uint8_t>> ProtectRtcp(std::span<const uint8_t> rtcp);
  // ProtectRtp without an allocation once `packet` has the capacity: on success it holds the
  // SRTP packet; on failure its contents are unspecified.
  core::Error ProtectRtpInPlace(std::vector<uint8_t>& packet);
  // Inbound only; replays and forgeries are refused (ErrReplay, ErrAuthFail).
  core::Result<std::vector<uint8_t>> UnprotectRtp(std::span<const uint8_t> srtp);
  core::Result<std::vector<uint8_t>> UnprotectRtcp(std::span<const uint8_t> srtcp);

 private:
  Session(Profile p, Direction d) : profile_(p), direction_(d) {}
  core::Result<std::vector<uint8_t>> Run(std::span<const uint8_t> in, bool rtcp, bool protect);
  core::Error RunInPlace(std::vector<uint8_t>& buf, bool rtcp, bool protect);

  Profile profile_;
  Direction direction_;
  std::mutex mu_;
  void* ctx_ = nullptr;  // srtp_t
};

// Keys of both sides as DTLS exports them, and the pair of sessions built from them.
struct Keys {
  Profile profile = Profile::kAeadAes128Gcm;
  std::vector<uint8_t> local_key, local_salt;    // what we protect with
  std::vector<uint8_t> remote_key, remote_salt;  // what the peer protects with
};

class Context {
 public:
  static core::Result<std::unique_ptr<Context>> New(const Keys& keys);
  Profile GetProfile() const { return outbound_->GetProfile(); }
  core::Result<std::vector<uint8_t>> ProtectRtp(std::span<const uint8_t> p) {
    return outbound_->ProtectRtp(p);
  }
  core::Error ProtectRtpInPlace(std::vector<uint8_t>& packet) { return outbound_->ProtectRtpInPlace(packet); }
  core::Result<std::vector<uint8_t>> ProtectRtcp(std::span<const uint8_t> p) {
    return outbound_->ProtectRtcp(p);
  }
  core::Result<std::vector<uint8_t>> UnprotectRtp(std::span<const uint8_t> p) {
    return inbound_->UnprotectRtp(p);
  }
  core::Result<std::vector<uint8_t>> UnprotectRtcp(std::span<const uint8_t> p) {
    return inbound_->UnprotectRtcp(p);
  }

 private:
  std::unique_ptr<Session> outbound_, inbound_;
};

}  // namespace webrtc::srtp
