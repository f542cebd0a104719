// Fixed SRTP keys for the send-road benchmarks: the same bytes the comparison script hands
// GStreamer's srtpenc (master key of 0x11, salt of 0x22).
//
//   auto srtp = bench::NewSRTP(webrtc::srtp::Profile::kAeadAes128Gcm);  // null on failure
//
// Lifetime: the caller owns the context. Threads: as webrtc::srtp::Context.
#pragma once

#include <memory>

#include "webrtc/srtp/srtp.h"

namespace bench {

inline std::unique_ptr<webrtc::srtp::Context> NewSRTP(webrtc::srtp::Profile profile) {
  webrtc::srtp::Keys keys;
  keys.profile = profile;
  size_t saltLen = webrtc::srtp::MasterSaltLength(profile);
  keys.local_key.assign(16, 0x11);
  keys.local_salt.assign(saltLen, 0x22);
  keys.remote_key.assign(16, 0x33);
  keys.remote_salt.assign(saltLen, 0x44);
  auto ctx = webrtc::srtp::Context::New(keys);
  if (!ctx) return nullptr;
  return std::move(*ctx);
}

}  // namespace bench
