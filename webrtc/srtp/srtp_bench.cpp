// SRTP protect/unprotect of one full-size RTP packet, per profile.
#include <benchmark/benchmark.h>

#include <vector>

#include "webrtc/srtp/srtp.h"

namespace {

using webrtc::srtp::Direction;
using webrtc::srtp::Profile;
using webrtc::srtp::Session;

// The first byte 0x80 means version 2 with no CSRC entries, so the header is 12 bytes and `size`
// must be at least that. Timestamp bytes 4 to 7 keep the fill value.
std::vector<uint8_t> Rtp(uint16_t seq, size_t size) {
  std::vector<uint8_t> p(size, 0x5a);
  p[0] = 0x80, p[1] = 96, p[2] = uint8_t(seq >> 8), p[3] = uint8_t(seq);
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  return p;
}

void Protect(benchmark::State& state, Profile profile) {
  std::vector<uint8_t> key(webrtc::srtp::MasterKeyLength(profile), 7), salt(webrtc::srtp::MasterSaltLength(profile), 9);
  auto out = Session::New(profile, Direction::kOutbound, key, salt);
  if (!out) {
    state.SkipWithError("session");
    return;
  }
  const size_t size = size_t(state.range(0));
  uint16_t seq = 0;
  auto pkt = Rtp(seq, size);
  for (auto _ : state) {
    // Patching the two sequence bytes in place keeps packet construction out of the timed loop;
    // the vector returned by ProtectRtp is still part of the measurement.
    pkt[2] = uint8_t(seq >> 8), pkt[3] = uint8_t(seq);
    ++seq;
    auto r = (*out)->ProtectRtp(pkt);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void RoundTrip(benchmark::State& state, Profile profile) {
  std::vector<uint8_t> key(webrtc::srtp::MasterKeyLength(profile), 7), salt(webrtc::srtp::MasterSaltLength(profile), 9);
  auto out = Session::New(profile, Direction::kOutbound, key, salt);
  auto in = Session::New(profile, Direction::kInbound, key, salt);
  if (!out || !in) {
    state.SkipWithError("session");
    return;
  }
  const size_t size = size_t(state.range(0));
  uint16_t seq = 0;
  auto pkt = Rtp(seq, size);
  for (auto _ : state) {
    // The sequence number has to advance on each pass: the inbound session refuses replays, so a
    // fixed number would time rejections. After 65535 it wraps to 0, which SRTP counts as a
    // rollover.
    pkt[2] = uint8_t(seq >> 8), pkt[3] = uint8_t(seq);
    ++seq;
    auto p = (*out)->ProtectRtp(pkt);
    auto r = (*in)->UnprotectRtp(*p);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The argument is the whole packet including its header, so 200 means 188 payload bytes.
BENCHMARK_CAPTURE(Protect, Gcm, Profile::kAeadAes128Gcm)->Arg(200)->Arg(1200);
BENCHMARK_CAPTURE(Protect, CmSha1, Profile::kAes128CmHmacSha1_80)->Arg(200)->Arg(1200);
BENCHMARK_CAPTURE(RoundTrip, Gcm, Profile::kAeadAes128Gcm)->Arg(1200);
BENCHMARK_CAPTURE(RoundTrip, CmSha1, Profile::kAes128CmHmacSha1_80)->Arg(1200);

}  // namespace

BENCHMARK_MAIN();
