/*
 * Checks extension values against hand-computed bytes and through round trips, including one
 * inside a whole RTP packet. The time tests allow for the precision each format loses. The last
 * test runs each parser over every length from 0 to 20 to pin down where it starts to accept.
 */
#include "webrtc/rtp/extensions.h"

#include <gtest/gtest.h>

#include "webrtc/rtp/packet.h"

namespace webrtc::rtp {
namespace {

using namespace std::chrono;

TEST(AudioLevel, Values) {
  struct Case {
    uint8_t level;
    bool voice;
    uint8_t byte;
  };
  // Level 42 with voice is 0x2A | 0x80 = 0xAA.
  const Case cases[] = {{0, false, 0x00}, {0, true, 0x80}, {127, false, 0x7F}, {42, true, 0xAA}, {1, false, 0x01}};
  for (const auto& c : cases) {
    auto m = MarshalAudioLevel(c.level, c.voice);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::vector<uint8_t>{c.byte}));
    auto u = AudioLevelExtension::Unmarshal(*m);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->level, c.level);
    EXPECT_EQ(u->voice, c.voice);
  }
  for (int level : {128, 200, 255}) {
    auto m = MarshalAudioLevel(static_cast<uint8_t>(level), false);
    ASSERT_FALSE(m);
    EXPECT_TRUE(core::Is(m.error(), ErrAudioLevelOverflow));
  }
  EXPECT_TRUE(core::Is(AudioLevelExtension::Unmarshal({}).error(), ErrExtensionTooSmall));
}

TEST(AudioLevel, InAPacket) {
  Packet p;
  p.header.payloadType = 111;
  // SetExtension gives a false value on success. The marshalled level can be dereferenced
  // unchecked because 30 is within range.
  ASSERT_FALSE(p.header.SetExtension(1, *MarshalAudioLevel(30, true)));
  auto raw = p.Marshal();
  ASSERT_TRUE(raw);
  // One-byte block: id 1, length 0 (one byte), value 0x9E, padding to a word.
  const std::vector<uint8_t> ext = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0x9E, 0x00, 0x00};
  // The extension block follows the 12-byte fixed header, as this packet has no CSRCs.
  EXPECT_TRUE(std::equal(ext.begin(), ext.end(), raw->begin() + 12));
  auto back = Packet::Unmarshal(*raw);
  ASSERT_TRUE(back);
  auto v = AudioLevelExtension::Unmarshal(*back->header.GetExtension(1));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->level, 30);
  EXPECT_TRUE(v->voice);
}

TEST(NTP, KnownValues) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(ToNTP(epoch), uint64_t{2208988800} << 32);
  // 1.5 s is one whole second plus half of 2^32 in the fraction.
  EXPECT_EQ(ToNTP(epoch + milliseconds(1500)), (uint64_t{2208988801} << 32) | 0x80000000u);
  EXPECT_EQ(ToNTP(epoch + microseconds(250000)), (uint64_t{2208988800} << 32) | 0x40000000u);
  const auto t = epoch + seconds(1'700'000'000) + nanoseconds(123456789);
  const auto back = FromNTP(ToNTP(t));
  // The NTP fraction is finer than a nanosecond, so only rounding can separate the two times.
  EXPECT_LE(std::abs(duration_cast<nanoseconds>(back - t).count()), 1);
}

TEST(AbsSendTime, ValueAndEstimate) {
  const system_clock::time_point epoch{};
  // 1.25 s after an NTP second boundary: 6.18 fixed point keeps 6 bits of seconds.
  const auto t = epoch + seconds(2) + milliseconds(250);  // NTP seconds 2208988802
  const auto e = AbsSendTimeExtension::FromTime(t);
  // The NTP offset is a multiple of 64, so the six bits of seconds hold 2, and a quarter of 2^18
  // is 1 << 16.
  EXPECT_EQ(e.timestamp, ((uint64_t{2208988802} & 0x3F) << 18) | (1u << 16));
  EXPECT_EQ(e.Marshal().size(), 3u);
  auto u = AbsSendTimeExtension::Unmarshal(e.Marshal());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->timestamp, e.timestamp);
  // Received 10 s later, and again across a 64 s wrap of the 24-bit value.
  for (auto later : {seconds(10), seconds(63)}) {
    // With 63 s the receive time is 65.25 s after the epoch, in the next 64 s window. The first
    // guess of 66.25 s is later than that and is moved back to 2.25 s.
    const auto est = u->Estimate(t + later);
    // One step of the 24-bit value is 2^-18 s, about 3.8 us, and the bits below it are lost.
    EXPECT_LE(std::abs(duration_cast<microseconds>(est - t).count()), 4) << later.count();
  }
  EXPECT_FALSE(AbsSendTimeExtension::Unmarshal(std::vector<uint8_t>{1, 2}));
}

TEST(TransportCC, Value) {
  TransportCCExtension e{0xABCD};
  EXPECT_EQ(e.Marshal(), (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(TransportCCExtension::Unmarshal(e.Marshal())->transportSequence, 0xABCD);
  EXPECT_FALSE(TransportCCExtension::Unmarshal(std::vector<uint8_t>{1}));
}

TEST(AbsCaptureTime, ShortAndLongForms) {
  AbsCaptureTimeExtension a{0x0102030405060708, std::nullopt};
  EXPECT_EQ(a.Marshal().size(), 8u);
  auto b = AbsCaptureTimeExtension::Unmarshal(a.Marshal());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->timestamp, a.timestamp);
  EXPECT_FALSE(b->estimatedCaptureClockOffset);
  // A negative offset shows that the sign survives the unsigned 64-bit write and read.
  a.estimatedCaptureClockOffset = -5;
  b = AbsCaptureTimeExtension::Unmarshal(a.Marshal());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->estimatedCaptureClockOffset, -5);
  EXPECT_FALSE(AbsCaptureTimeExtension::Unmarshal(std::vector<uint8_t>(7)));
}

}  // namespace
}  // namespace webrtc::rtp

namespace webrtc::rtp {
namespace {

// Every value parser on every short length: an error below its size, a value at or above it.
TEST(ExtensionValues, ShortInputs) {
  // Twenty bytes goes past the longest value, 16, so surplus bytes are covered as well.
  const std::vector<uint8_t> buf(20, 0xFF);
  for (size_t n = 0; n <= buf.size(); ++n) {
    std::span<const uint8_t> s(buf.data(), n);
    EXPECT_EQ(bool(AudioLevelExtension::Unmarshal(s)), n >= 1) << n;
    EXPECT_EQ(bool(TransportCCExtension::Unmarshal(s)), n >= 2) << n;
    EXPECT_EQ(bool(AbsSendTimeExtension::Unmarshal(s)), n >= 3) << n;
    auto act = AbsCaptureTimeExtension::Unmarshal(s);
    EXPECT_EQ(bool(act), n >= 8) << n;
    if (act) {
      EXPECT_EQ(act->estimatedCaptureClockOffset.has_value(), n >= 16) << n;
    }
  }
  // With all bits set, the voice bit must be masked off or the level would read 255.
  EXPECT_EQ(AudioLevelExtension::Unmarshal(buf)->level, 127);
  EXPECT_EQ(AbsSendTimeExtension::Unmarshal(buf)->timestamp, 0xFFFFFFu);
}

}  // namespace
}  // namespace webrtc::rtp
