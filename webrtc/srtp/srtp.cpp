/*
 * Protects and unprotects RTP and RTCP with libsrtp. Session::New checks the profile and key
 * lengths, starts the library through Init and creates a libsrtp context for one direction. The
 * protect and unprotect calls refuse the other direction and then go through RunInPlace, which
 * holds the session's lock while the library works. Context::New pairs an outbound session on the
 * local key with an inbound one on the remote key. StatusError turns library status codes into
 * this module's errors.
 */
#include "webrtc/srtp/srtp.h"

#include <srtp2/srtp.h>
#ifdef RUZO_SRTP_NSS
#include <nss.h>
#endif

#include <cstring>
#include <mutex>
#include <string>

namespace webrtc::srtp {

const core::Error ErrUnsupportedProfile = core::Error::New("srtp: unsupported protection profile");
const core::Error ErrBadKeyLength = core::Error::New("srtp: wrong master key or salt length");
const core::Error ErrReplay = core::Error::New("srtp: replayed packet");
const core::Error ErrAuthFail = core::Error::New("srtp: authentication failed");
const core::Error ErrMalformed = core::Error::New("srtp: malformed packet");
const core::Error ErrSession = core::Error::New("srtp: session error");

namespace {

bool Known(Profile p) { return p == Profile::kAes128CmHmacSha1_80 || p == Profile::kAeadAes128Gcm; }

// Whatever is not GCM maps to the AES-CM profile, so a profile has to pass Known first.
srtp_profile_t ToLib(Profile p) {
  return p == Profile::kAeadAes128Gcm ? srtp_profile_aead_aes_128_gcm
                                      : srtp_profile_aes128_cm_sha1_80;
}

core::Error StatusError(srtp_err_status_t st, const char* what) {
  switch (st) {
    // An empty error means success, which is what the if (auto err = ...) checks below rely on.
    case srtp_err_status_ok: return {};
    case srtp_err_status_replay_fail:
    // replay_old is a packet behind the replay window: it cannot be told from a replay any more,
    // so it is reported as one.
    case srtp_err_status_replay_old: return ErrReplay;
    case srtp_err_status_auth_fail: return ErrAuthFail;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err: return ErrMalformed;
    default:
      return core::Error::Wrapping(std::string(what) + ": status " + std::to_string(int(st)),
                                   ErrSession);
  }
}

}  // namespace

std::string_view ProfileName(Profile p) {
  switch (p) {
    case Profile::kAes128CmHmacSha1_80: return "SRTP_AES128_CM_SHA1_80";
    case Profile::kAeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
  }
  return "unknown";
}

size_t MasterKeyLength(Profile p) { return Known(p) ? 16 : 0; }
size_t MasterSaltLength(Profile p) {
  if (!Known(p)) return 0;
  return p == Profile::kAeadAes128Gcm ? 12 : 14;
}

// The static is set once, also when several threads arrive together, and a failure is kept: later
// calls return the same error without a new try.
core::Error Init() {
  // Another user of libsrtp in the process (GStreamer's srtp elements, say) may have initialised
  // it already; srtp_init then fails to register its debug module again with bad_param, while
  // the crypto kernel is ready for use.
  static const srtp_err_status_t status = [] {
#ifdef RUZO_SRTP_NSS
    // libsrtp built on NSS opens an NSS context per cipher and closes it with the cipher; each
    // time the last one closes NSS shuts down and unloads its token, so the self-tests and every
    // key derivation load it again (about half of a short sender's CPU time). Initialised once
    // here, NSS stays up for the process.
    if (!NSS_IsInitialized()) (void)NSS_NoDB_Init(nullptr);
#endif
    srtp_err_status_t st = srtp_init();
    return st == srtp_err_status_bad_param ? srtp_err_status_ok : st;
  }();
  return StatusError(status, "srtp_init");
}

core::Result<std::unique_ptr<Session>> Session::New(Profile profile, Direction direction,
                                                    std::span<const uint8_t> key,
                                                    std::span<const uint8_t> salt,
                                                    size_t replay_window) {
  // Known comes first because an unknown profile has lengths of 0, which an empty key and salt
  // would match.
  if (!Known(profile)) return core::Fail(ErrUnsupportedProfile);
  if (key.size() != MasterKeyLength(profile) || salt.size() != MasterSaltLength(profile)) {
    return core::Fail(ErrBadKeyLength);
  }
  if (auto err = Init()) return core::Fail(err);

  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, ToLib(profile)) !=
          srtp_err_status_ok ||
      srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, ToLib(profile)) !=
          srtp_err_status_ok) {
    return core::Fail(ErrUnsupportedProfile);
  }
  // libsrtp wants key and salt back to back; the buffer is wiped when we are done.
  unsigned char material[SRTP_MAX_KEY_LEN] = {};
  std::memcpy(material, key.data(), key.size());
  std::memcpy(material + key.size(), salt.data(), salt.size());
  policy.key = material;
  // The wildcard lets one context serve many SSRCs; libsrtp sets up a stream when a new one
  // appears.
  policy.ssrc.type = direction == Direction::kOutbound ? ssrc_any_outbound : ssrc_any_inbound;
  // libsrtp takes windows from 64 to 0x7fff, so others are clamped: 10 becomes 64 and 40000
  // becomes 32767.
  policy.window_size = replay_window < 64 ? 64 : (replay_window > 0x7fff ? 0x7fff : replay_window);
  // Lets a sender protect the same sequence number again, as for a retransmission; libsrtp would
  // otherwise report a replay.
  policy.allow_repeat_tx = direction == Direction::kOutbound ? 1 : 0;
  policy.next = nullptr;

  std::unique_ptr<Session> s(new Session(profile, direction));
  srtp_t ctx = nullptr;
  const srtp_err_status_t st = srtp_create(&ctx, &policy);
  std::memset(material, 0, sizeof(material));
  if (st != srtp_err_status_ok) return core::Fail(StatusError(st, "srtp_create"));
  s->ctx_ = ctx;
  return s;
}

Session::~Session() {
  if (ctx_) srtp_dealloc(static_cast<srtp_t>(ctx_));
}

// Works on a copy, so the caller's packet stays as it was and a failed call hands out no bytes.
core::Result<std::vector<uint8_t>> Session::Run(std::span<const uint8_t> in, bool rtcp,
                                                bool protect) {
  std::vector<uint8_t> buf(in.begin(), in.end());
  if (auto err = RunInPlace(buf, rtcp, protect)) return core::Fail(err);
  return buf;
}

// Works in the packet's own buffer. After an error from the library buf is left as it stands, for
// protect still with the trailer room added, so only a success leaves a packet to use.
core::Error Session::RunInPlace(std::vector<uint8_t>& buf, bool rtcp, bool protect) {
  const size_t min = rtcp ? 8 : 12;
  if (buf.size() < min) return ErrMalformed;
  // Trailer room: the tag, the MKI and, for SRTCP, the index word.
  const size_t room = SRTP_MAX_TRAILER_LEN + 4;
  if (buf.size() > 0xffff) return ErrMalformed;
  int len = static_cast<int>(buf.size());
  // libsrtp writes the trailer behind the packet, so the room has to be there before the call; len
  // still holds the old length and comes back as the new one. A 100-byte RTP packet under AES-CM
  // with the 80-bit tag ends as 110 bytes.
  if (protect) buf.resize(buf.size() + room);
  srtp_err_status_t st;
  {
    // Calls change the context's rollover and replay state, for RTP and RTCP alike, so they take
    // turns.
    std::lock_guard lock(mu_);
    auto* ctx = static_cast<srtp_t>(ctx_);
    if (protect) {
      st = rtcp ? srtp_protect_rtcp(ctx, buf.data(), &len) : srtp_protect(ctx, buf.data(), &len);
    } else {
      st = rtcp ? srtp_unprotect_rtcp(ctx, buf.data(), &len)
                : srtp_unprotect(ctx, buf.data(), &len);
    }
  }
  if (st != srtp_err_status_ok) return StatusError(st, protect ? "protect" : "unprotect");
  if (len < 0 || static_cast<size_t>(len) > buf.size()) return ErrMalformed;
  buf.resize(static_cast<size_t>(len));
  return {};
}

core::Error Session::ProtectRtpInPlace(std::vector<uint8_t>& packet) {
  if (direction_ != Direction::kOutbound) return ErrSession;
  return RunInPlace(packet, false, true);
}

core::Result<std::vector<uint8_t>> Session::ProtectRtp(std::span<const uint8_t> rtp) {
  if (direction_ != Direction::kOutbound) return core::Fail(ErrSession);
  return Run(rtp, false, true);
}
core::Result<std::vector<uint8_t>> Session::ProtectRtcp(std::span<const uint8_t> rtcp) {
  if (direction_ != Direction::kOutbound) return core::Fail(ErrSession);
  return Run(rtcp, true, true);
}
core::Result<std::vector<uint8_t>> Session::UnprotectRtp(std::span<const uint8_t> p) {
  if (direction_ != Direction::kInbound) return core::Fail(ErrSession);
  return Run(p, false, false);
}
core::Result<std::vector<uint8_t>> Session::UnprotectRtcp(std::span<const uint8_t> p) {
  if (direction_ != Direction::kInbound) return core::Fail(ErrSession);
  return Run(p, true, false);
}

core::Result<std::unique_ptr<Context>> Context::New(const Keys& keys) {
  // The local key protects what is sent and the remote key opens what is received; the peer holds
  // them the other way round. A failure returns before the Context exists, so a Context made here
  // has both sessions.
  auto out = Session::New(keys.profile, Direction::kOutbound, keys.local_key, keys.local_salt);
  if (!out) return core::Fail(out.error());
  auto in = Session::New(keys.profile, Direction::kInbound, keys.remote_key, keys.remote_salt);
  if (!in) return core::Fail(in.error());
  auto c = std::unique_ptr<Context>(new Context());
  c->outbound_ = std::move(*out);
  c->inbound_ = std::move(*in);
  return c;
}

}  // namespace webrtc::srtp
