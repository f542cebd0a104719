/*
 * Tests the depacketizers on hand-written descriptors, on lost and disordered packets, on random
 * bytes and in round trips through the matching payloaders. The table tests list raw bytes beside
 * the fields they must yield, while the round trips packetize random frames and compare what the
 * assembler returns byte for byte. The random generators have fixed seeds, so a failure repeats.
 * Pkt builds packets for the assembler tests, and VP9Header with BitWriter builds frame headers
 * for the VP9 ones.
 */
#include "webrtc/codec/depacketizers.h"

#include <gtest/gtest.h>

#include <random>

#include "webrtc/codec/payloaders.h"
#include "webrtc/rtp/packetizer.h"

namespace webrtc::codec {
namespace {

using Bytes = std::vector<uint8_t>;

// Each row gives a whole payload and the fields expected from it. A missing picture ID must leave
// the default 0 and the 7-bit form.
TEST(VP8Packet, Descriptors) {
  struct Case {
    const char* name;
    Bytes raw;
    bool s;
    uint8_t pid;
    bool hasPictureID;
    uint16_t pictureID;
    bool pictureID15;
    Bytes payload;
  };
  const Case cases[] = {
      {"minimal start", {0x10, 0xAA}, true, 0, false, 0, false, {0xAA}},
      {"continuation partition 2", {0x02, 0xAA, 0xBB}, false, 2, false, 0, false, {0xAA, 0xBB}},
      {"7-bit picture ID", {0x90, 0x80, 0x05, 0xAA}, true, 0, true, 5, false, {0xAA}},
      {"15-bit picture ID", {0x90, 0x80, 0x81, 0x23, 0xAA}, true, 0, true, 0x0123, true, {0xAA}},
      {"all extensions", {0x90, 0xF0, 0xFF, 0xFF, 0x11, 0xA5, 0xAA}, true, 0, true, 0x7FFF, true, {0xAA}},
      {"X without I", {0x80, 0x00, 0xAA}, false, 0, false, 0, false, {0xAA}},
  };
  for (const auto& c : cases) {
    auto p = VP8Packet::Unmarshal(c.raw);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->s, c.s) << c.name;
    EXPECT_EQ(p->pid, c.pid) << c.name;
    EXPECT_EQ(p->i, c.hasPictureID) << c.name;
    EXPECT_EQ(p->pictureID, c.pictureID) << c.name;
    EXPECT_EQ(p->pictureID15, c.pictureID15) << c.name;
    EXPECT_EQ(p->payload, c.payload) << c.name;
  }
  // The fields the table has no columns for. After the two flag octets and the picture ID 0x7FFF,
  // 0x11 is tl0PicIdx, and 0xA5 splits into binary 10, 1 and 00101: tid 2, y set, keyIdx 5.
  auto all = VP8Packet::Unmarshal(Bytes{0x90, 0xF0, 0xFF, 0xFF, 0x11, 0xA5, 0xAA});
  EXPECT_EQ(all->tl0PicIdx, 0x11);
  EXPECT_EQ(all->tid, 2);
  EXPECT_TRUE(all->y);
  EXPECT_EQ(all->keyIdx, 5);

  // Each input stops at another point of the descriptor. For example, {0x90, 0x80, 0x81} ends
  // inside a 15-bit picture ID, the same with 0x23 added has a full descriptor but no data, and
  // {0x90, 0xC0, 0x01} has its picture ID but lacks the tl0PicIdx octet.
  const Bytes bad[] = {{}, {0x10}, {0x90}, {0x90, 0x80}, {0x90, 0x80, 0x81}, {0x90, 0x80, 0x81, 0x23},
                       {0x90, 0x40}, {0x90, 0x20}, {0x90, 0xC0, 0x01}};
  for (const auto& b : bad) {
    auto p = VP8Packet::Unmarshal(b);
    ASSERT_FALSE(p) << b.size();
    EXPECT_TRUE(core::Is(p.error(), ErrShortPacket));
  }
}

// Sets just the header fields that FrameAssembler reads; the payload starts with the codec's
// descriptor.
rtp::Packet Pkt(uint16_t seq, uint32_t ts, bool marker, Bytes payload) {
  rtp::Packet p;
  p.header.sequenceNumber = seq;
  p.header.timestamp = ts;
  p.header.marker = marker;
  p.payload = std::move(payload);
  return p;
}

TEST(VP8FrameAssembler, LossAndDisorderDropThePartialFrame) {
  struct Case {
    const char* name;
    std::vector<rtp::Packet> packets;
    std::vector<Bytes> wantFrames;
    uint64_t wantDropped;
  };
  // In "start lost" nothing is dropped because no frame was ever open. In "too large" the first
  // packet brings 6 bytes after its descriptor and the second 5, and 11 exceeds the limit of 10
  // used below.
  const Case cases[] = {
      {"whole frame", {Pkt(1, 9, false, {0x10, 0x00, 1}), Pkt(2, 9, false, {0x00, 2}), Pkt(3, 9, true, {0x00, 3})},
       {{0x00, 1, 2, 3}}, 0},
      {"gap", {Pkt(1, 9, false, {0x10, 0x00, 1}), Pkt(3, 9, true, {0x00, 3})}, {}, 1},
      {"start lost", {Pkt(2, 9, false, {0x00, 2}), Pkt(3, 9, true, {0x00, 3})}, {}, 0},
      {"timestamp changed", {Pkt(1, 9, false, {0x10, 0x00, 1}), Pkt(2, 10, true, {0x00, 2})}, {}, 1},
      {"new start replaces unfinished",
       {Pkt(1, 9, false, {0x10, 0x00, 1}), Pkt(2, 12, true, {0x10, 0x01, 7})}, {{0x01, 7}}, 1},
      {"sequence wrap", {Pkt(65535, 9, false, {0x10, 0x00, 1}), Pkt(0, 9, true, {0x00, 2})}, {{0x00, 1, 2}}, 0},
      {"bad descriptor", {Pkt(1, 9, false, {0x10, 0x00, 1}), Pkt(2, 9, true, {0x90})}, {}, 1},
      {"too large", {Pkt(1, 9, false, {0x10, 0x00, 1, 2, 3, 4, 5}), Pkt(2, 9, true, {0x00, 6, 7, 8, 9, 10})}, {}, 1},
  };
  for (const auto& c : cases) {
    // A new assembler for each case keeps the drop counts apart.
    VP8FrameAssembler a(10);
    std::vector<Bytes> frames;
    for (const auto& p : c.packets) {
      if (auto f = a.Push(p)) frames.push_back(f->data);
    }
    EXPECT_EQ(frames, c.wantFrames) << c.name;
    EXPECT_EQ(a.Dropped(), c.wantDropped) << c.name;
  }
}

// Frames through the VP8 payloader and packetizer and back through the assembler.
TEST(VP8RoundTrip, PacketizeThenAssemble) {
  auto payloader = std::make_shared<VP8Payloader>(true);
  // The sequence starts near the top of its range: 40 frames make at least 40 packets, so the
  // numbers pass 65535 and wrap during the test.
  auto pk = rtp::NewPacketizerWithTimestamp(1200, 96, 0x55, payloader, rtp::NewFixedSequencer(65500), 90000, 1000);
  VP8FrameAssembler a;
  std::mt19937 rng(5);
  for (int f = 0; f < 40; ++f) {
    // Sizes run from 1 to 20000 bytes, so there are one-packet frames as well as long ones, and
    // never an empty one.
    Bytes frame(1 + rng() % 20000);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    // Must follow the random fill, since the lowest bit of the first byte decides whether
    // IsVP8KeyFrame sees a key frame.
    frame[0] = f % 10 == 0 ? 0x00 : 0x01;  // key frame every 10
    auto packets = pk->Packetize(frame, 3000);
    std::optional<VP8FrameAssembler::Frame> out;
    for (size_t i = 0; i < packets.size(); ++i) {
      // Through the wire form too.
      auto raw = packets[i].Marshal();
      ASSERT_TRUE(raw);
      ASSERT_LE(raw->size(), 1200u);
      auto back = rtp::Packet::Unmarshal(*raw);
      ASSERT_TRUE(back);
      auto got = a.Push(*back);
      // No packet but the last may complete the frame.
      if (i + 1 < packets.size()) {
        EXPECT_FALSE(got);
      } else {
        out = got;
      }
    }
    ASSERT_TRUE(out) << f;
    EXPECT_EQ(out->data, frame) << f;
    // The first frame carries the start timestamp 1000, and each Packetize call moves it on by
    // 3000 for the next.
    EXPECT_EQ(out->timestamp, 1000u + 3000u * f);
    EXPECT_EQ(out->keyFrame, f % 10 == 0);
  }
  EXPECT_EQ(a.Dropped(), 0u);
}

TEST(VP9Packet, Descriptors) {
  struct Case {
    const char* name;
    Bytes raw;
    bool b, e;
    uint16_t pictureID;
    Bytes pDiffs;
    Bytes payload;
  };
  // Reference indices hold the difference in the upper seven bits and a "more follow" flag in the
  // lowest, so 0x03, 0x05, 0x06 read as 1, 2, 3 and the list stops at the clear flag. In the last
  // row the scalability structure must be skipped whole for the payload to be just 0xAA.
  const Case cases[] = {
      {"minimal", {0x0C, 0xAA}, true, true, 0, {}, {0xAA}},
      {"7-bit picture ID, middle", {0x80, 0x05, 0xAA}, false, false, 5, {}, {0xAA}},
      {"flexible key frame", {0x9C, 0x81, 0x23, 0xAA}, true, true, 0x0123, {}, {0xAA}},
      {"flexible inter frame", {0xD8, 0x81, 0x23, 0x02, 0xAA}, true, false, 0x0123, {1}, {0xAA}},
      {"three references", {0xD4, 0x81, 0x23, 0x03, 0x05, 0x06, 0xAA}, false, true, 0x0123, {1, 2, 3}, {0xAA}},
      {"layer indices, non-flexible", {0xA8, 0x01, 0x43, 0x07, 0xAA}, true, false, 1, {}, {0xAA}},
      {"scalability structure", {0x8A, 0x01, 0x18, 0x01, 0x40, 0x00, 0xF0, 0x01, 0x04, 0x01, 0xAA},
       true, false, 1, {}, {0xAA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = VP9Packet::Unmarshal(c.raw);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->b, c.b);
    EXPECT_EQ(p->e, c.e);
    EXPECT_EQ(p->pictureID, c.pictureID);
    EXPECT_EQ(p->pDiffs, c.pDiffs);
    EXPECT_EQ(p->payload, c.payload);
  }
  // The layer octet 0x43 is binary 010 0 001 1: tid 2, u clear, sid 1, d set. The octet 0x07 after
  // it is tl0PicIdx, present because the F flag is clear.
  auto layered = VP9Packet::Unmarshal(Bytes{0xA8, 0x01, 0x43, 0x07, 0xAA});
  EXPECT_EQ(layered->tid, 2);
  EXPECT_EQ(layered->sid, 1);
  EXPECT_TRUE(layered->d);
  EXPECT_EQ(layered->tl0PicIdx, 7);

  // Most of these end early, but {0x50, 0x03, 0x03, 0x03, 0x02, 0xAA} does not: its third
  // reference index still announces another, and a fourth must be refused with the same error.
  const Bytes bad[] = {{}, {0x0C}, {0x80}, {0x80, 0x81}, {0x50, 0x03, 0x03, 0x03, 0x02, 0xAA}, {0x20, 0x01},
                       {0x02, 0x10, 0x00}, {0x02, 0x08, 0x02, 0x0C}, {0xD8, 0x81, 0x23, 0x03}};
  for (const auto& b : bad) {
    auto p = VP9Packet::Unmarshal(b);
    ASSERT_FALSE(p) << b.size();
    EXPECT_TRUE(core::Is(p.error(), ErrShortPacket));
  }
}

// Bits of an uncompressed VP9 frame header, most significant first.
struct BitWriter {
  Bytes out;
  size_t bits = 0;
  // Appends the low n bits of v, highest first. A zero byte is added whenever the bit count
  // reaches a multiple of 8, so an unfinished last byte is padded with zeros: Put(2, 2) alone
  // leaves 0x80.
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++bits) {
      if (bits % 8 == 0) out.push_back(0);
      out.back() |= static_cast<uint8_t>(((v >> i) & 1) << (7 - bits % 8));
    }
  }
};

// Builds the start of a VP9 frame. The optional bits depend on profile and color space and shift
// all that follows, so the size fields land at different bit offsets. For a profile 0 key frame
// they start at bit 36 and the result is 10 bytes long; an inter frame takes 2 bytes and ignores w
// and h.
Bytes VP9Header(int profile, bool key, uint16_t w, uint16_t h, uint32_t colorSpace = 1) {
  BitWriter b;
  b.Put(2, 2);
  // The low bit of the profile goes first, so profile 2 is written as 0, 1.
  b.Put(profile & 1, 1);
  b.Put(profile >> 1, 1);
  if (profile == 3) b.Put(0, 1);
  b.Put(0, 1);         // show_existing_frame
  b.Put(key ? 0 : 1, 1);
  b.Put(1, 1);         // show_frame
  b.Put(0, 1);         // error_resilient_mode
  if (key) {
    b.Put(0x498342, 24);
    if (profile >= 2) b.Put(0, 1);
    b.Put(colorSpace, 3);
    if (colorSpace != 7) {
      b.Put(0, 1);
      if (profile == 1 || profile == 3) b.Put(0, 3);
    } else if (profile == 1 || profile == 3) {
      b.Put(0, 1);
    }
    // The header stores each dimension less one, so 320 is written as 319.
    b.Put(w - 1u, 16);
    b.Put(h - 1u, 16);
  }
  b.Put(0x5A, 8);  // the rest of the frame
  return b.out;
}

TEST(VP9FrameHeader, KeyFramesTellTheirSize) {
  Bytes cut = VP9Header(0, true, 320, 180);
  // Five bytes are 40 bits. The frame type is there, but just 4 of the 16 width bits, so the
  // parser must report a key frame with size 0.
  cut.resize(5);
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<VP9FrameHeader> want;
  } cases[] = {
      {"profile 0 key", VP9Header(0, true, 320, 180), VP9FrameHeader{true, 320, 180}},
      {"profile 1 key", VP9Header(1, true, 1280, 720), VP9FrameHeader{true, 1280, 720}},
      {"profile 2 key", VP9Header(2, true, 640, 360), VP9FrameHeader{true, 640, 360}},
      {"profile 3 RGB key", VP9Header(3, true, 16, 16, 7), VP9FrameHeader{true, 16, 16}},
      {"inter frame", VP9Header(0, false, 0, 0), VP9FrameHeader{false, 0, 0}},
      {"key frame cut short", cut, VP9FrameHeader{true, 0, 0}},
      {"show existing frame", {0x88}, VP9FrameHeader{false, 0, 0}},
      {"not VP9", {0x10, 0x02}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseVP9FrameHeader(c.frame);
    ASSERT_EQ(h.has_value(), c.want.has_value());
    // Both optionals are empty here, so there are no fields to compare.
    if (!h) continue;
    EXPECT_EQ(h->keyFrame, c.want->keyFrame);
    EXPECT_EQ(h->width, c.want->width);
    EXPECT_EQ(h->height, c.want->height);
    // The short check must agree with the full parser, also for input that is no VP9 frame.
    EXPECT_EQ(IsVP9KeyFrame(c.frame), c.want->keyFrame);
  }
}

// Frames through the VP9 payloader and back through the assembler, whole or with a packet lost.
TEST(VP9RoundTrip, PacketizeThenAssemble) {
  auto payloader = std::make_shared<VP9Payloader>();
  auto pk = rtp::NewPacketizerWithTimestamp(1200, 98, 0x55, payloader, rtp::NewFixedSequencer(65500), 90000, 1000);
  VP9FrameAssembler a;
  std::mt19937 rng(9);
  size_t lost = 0;
  for (int f = 0; f < 40; ++f) {
    Bytes frame = VP9Header(0, f % 10 == 0, 320, 180);
    frame.resize(frame.size() + rng() % 5000);
    // Random bytes start at 12, past the longest header made here (10 bytes), so they can't change
    // the frame type.
    for (size_t i = 12; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(rng());
    auto packets = pk->Packetize(frame, 3000);
    // With more than two packets, the one at index 1 lies in the middle, so the assembler meets a
    // sequence gap before the frame's end packet.
    const bool drop = f % 7 == 3 && packets.size() > 2;
    std::optional<VP9FrameAssembler::Frame> out;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (drop && i == 1) continue;
      auto raw = packets[i].Marshal();
      ASSERT_TRUE(raw);
      ASSERT_LE(raw->size(), 1200u);
      auto back = rtp::Packet::Unmarshal(*raw);
      ASSERT_TRUE(back);
      if (auto got = a.Push(*back)) out = got;
    }
    if (drop) {
      ++lost;
      // The packets after the gap must not pass as a shorter frame.
      EXPECT_FALSE(out) << f;
      continue;
    }
    ASSERT_TRUE(out) << f;
    EXPECT_EQ(out->data, frame) << f;
    EXPECT_EQ(out->timestamp, 1000u + 3000u * f);
    EXPECT_EQ(out->keyFrame, f % 10 == 0);
  }
  // Each damaged frame counts once: the first packet after the gap closes it, and the rest are
  // ignored until the next start.
  EXPECT_EQ(a.Dropped(), lost);
}

TEST(Opus, PacketRoundTrip) {
  OpusPayloader p;
  const Bytes frame = {0xFC, 1, 2, 3};
  // The payload must come out as one unchanged piece.
  auto out = p.Payload(1188, frame);
  ASSERT_EQ(out.size(), 1u);
  auto back = OpusPacket::Unmarshal(out[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, frame);
  EXPECT_TRUE(core::Is(OpusPacket::Unmarshal({}).error(), ErrShortPacket));
}

// Feeds random payloads of 0 to 39 bytes to the parsers, mainly to show that none of them crashes
// or reads out of range.
TEST(DepacketizerFuzz, RandomPackets) {
  std::mt19937 rng(8080);
  VP8FrameAssembler a(50000);
  uint16_t seq = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    Bytes payload(rng() % 40);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    (void)VP8Packet::Unmarshal(payload);
    (void)VP9Packet::Unmarshal(payload);
    (void)ParseVP9FrameHeader(payload);
    // About one packet in ten skips a sequence number, which exercises the gap handling.
    seq = static_cast<uint16_t>(seq + (rng() % 10 == 0 ? 2 : 1));
    // Five packets in a row share a timestamp, so some random frames can grow past one packet
    // before the timestamp changes.
    auto f = a.Push(Pkt(seq, static_cast<uint32_t>(iter / 5), rng() % 4 == 0, payload));
    if (f) {
      // Holds because VP8Packet::Unmarshal refuses a descriptor without data.
      EXPECT_FALSE(f->data.empty());
    }
  }
}

}  // namespace
}  // namespace webrtc::codec
