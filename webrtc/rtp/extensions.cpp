/*
 * Converts header extension values between their fields and big-endian payload bytes, and
 * wall-clock times to and from 64-bit NTP. Each Unmarshal refuses a payload shorter than its value
 * and ignores bytes beyond it. FromTime cuts a send time out of an NTP time, and Estimate uses the
 * receiver's clock to put back the upper bits that were cut.
 */
#include "webrtc/rtp/extensions.h"

#include "webrtc/rtp/bytes.h"

namespace webrtc::rtp {

const core::Error ErrAudioLevelOverflow = core::Error::New("audio level overflow");
const core::Error ErrExtensionTooSmall = core::Error::New("header extension payload too small");

namespace {
constexpr int64_t kNtpEpochOffsetSeconds = 2208988800;  // 1900-01-01 to 1970-01-01
constexpr int64_t kNanos = 1'000'000'000;
}  // namespace

uint64_t ToNTP(std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanos;
  int64_t rem = ns % kNanos;
  // Before 1970 the remainder can be negative; borrowing a second keeps the fraction positive, so
  // -0.5 s becomes second -1 plus 0.5 s.
  if (rem < 0) {
    rem += kNanos;
    --sec;
  }
  // The remainder is below 2^30, so the shifted value fits in 64 bits. Half a second gives
  // 0x80000000.
  const uint64_t frac = (static_cast<uint64_t>(rem) << 32) / kNanos;
  return (static_cast<uint64_t>(sec + kNtpEpochOffsetSeconds) << 32) | frac;
}

std::chrono::system_clock::time_point FromNTP(uint64_t ntp) {
  const int64_t sec = static_cast<int64_t>(ntp >> 32) - kNtpEpochOffsetSeconds;
  const uint64_t frac = ntp & 0xFFFFFFFFu;
  // Adding half a unit rounds to the nearest nanosecond, which makes up for the truncation in
  // ToNTP.
  const int64_t ns = static_cast<int64_t>((frac * kNanos + (uint64_t{1} << 31)) >> 32);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(sec * kNanos + ns)));
}

core::Result<std::vector<uint8_t>> AudioLevelExtension::Marshal() const {
  // A level above 127 would run into the voice bit.
  if (level > 127) return core::Fail(ErrAudioLevelOverflow);
  return std::vector<uint8_t>{static_cast<uint8_t>((voice ? 0x80 : 0) | level)};
}

core::Result<AudioLevelExtension> AudioLevelExtension::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.empty()) return core::Fail(ErrExtensionTooSmall);
  return AudioLevelExtension{static_cast<uint8_t>(buf[0] & 0x7F), (buf[0] & 0x80) != 0};
}

core::Result<std::vector<uint8_t>> MarshalAudioLevel(uint8_t level, bool voice) {
  return AudioLevelExtension{level, voice}.Marshal();
}

std::vector<uint8_t> AbsSendTimeExtension::Marshal() const {
  std::vector<uint8_t> out(3);
  bytes::Put24(out, 0, static_cast<uint32_t>(timestamp & 0xFFFFFF));
  return out;
}

core::Result<AbsSendTimeExtension> AbsSendTimeExtension::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < 3) return core::Fail(ErrExtensionTooSmall);
  return AbsSendTimeExtension{bytes::Get24(buf, 0)};
}

AbsSendTimeExtension AbsSendTimeExtension::FromTime(std::chrono::system_clock::time_point t) {
  // Dropping 14 of the 32 fraction bits leaves 18, and the mask then keeps the low 6 bits of the
  // seconds.
  return AbsSendTimeExtension{(ToNTP(t) >> 14) & 0xFFFFFF};
}

std::chrono::system_clock::time_point AbsSendTimeExtension::Estimate(
    std::chrono::system_clock::time_point receive) const {
  // The 24 bits cover 64 s; the send time is the latest one not after the receive time.
  const uint64_t receiveNTP = ToNTP(receive);
  // Takes the upper 26 bits from the receive time and the next 24 from the timestamp. Received at
  // second 130 with a stamp of 60, this gives 128 + 60 = 188, which is later than 130, so 64 s
  // come off and 124 remains.
  uint64_t ntp = (receiveNTP & 0xFFFFFFC000000000ull) | ((timestamp & 0xFFFFFF) << 14);
  if (receiveNTP < ntp) ntp -= uint64_t{0x1000000} << 14;
  return FromNTP(ntp);
}

std::vector<uint8_t> TransportCCExtension::Marshal() const {
  std::vector<uint8_t> out(2);
  bytes::Put16(out, 0, transportSequence);
  return out;
}

core::Result<TransportCCExtension> TransportCCExtension::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < 2) return core::Fail(ErrExtensionTooSmall);
  return TransportCCExtension{bytes::Get16(buf, 0)};
}

std::vector<uint8_t> AbsCaptureTimeExtension::Marshal() const {
  std::vector<uint8_t> out(estimatedCaptureClockOffset ? 16 : 8);
  bytes::Put64(out, 0, timestamp);
  if (estimatedCaptureClockOffset) bytes::Put64(out, 8, static_cast<uint64_t>(*estimatedCaptureClockOffset));
  return out;
}

core::Result<AbsCaptureTimeExtension> AbsCaptureTimeExtension::Unmarshal(std::span<const uint8_t> buf) {
  if (buf.size() < 8) return core::Fail(ErrExtensionTooSmall);
  AbsCaptureTimeExtension e;
  e.timestamp = bytes::Get64(buf, 0);
  // With 8 to 15 bytes the offset stays unset, and this is not an error.
  if (buf.size() >= 16) e.estimatedCaptureClockOffset = static_cast<int64_t>(bytes::Get64(buf, 8));
  return e;
}

}  // namespace webrtc::rtp
