/*
 * Checks the trailer format from the inside out: the bare trailer, the trailer behind its UUID,
 * then whole SEI units for both codecs. Fixed byte strings pin the layout, round trips cover the
 * values, and tables of broken input cover the refusals. Cat and SEIMessage assemble units without
 * the production SEI writer, so the parsers also meet input that writer does not produce, such as
 * padded payloads or other message types.
 */
#include "ruzodoz/packet_trailer.h"

#include <gtest/gtest.h>

namespace ruzodoz {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kUUID(packetTrailerSEIUUID.begin(), packetTrailerSEIUUID.end());
const Bytes kMagic = {'L', 'K', 'T', 'S'};

// The expected bytes are spelled out by hand, so a change made to writer and parser alike still
// fails here, where a round trip would pass. The length bytes f0 and f4 are the inverted 15 and
// 11.
TEST(PacketTrailer, KnownLayout) {
  EXPECT_EQ(appendPacketTrailer({1, 2, 3}, {.UserTimestamp = 1}),
            (Bytes{1, 2, 3, 0xfe, 0xf7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xf0, 'L', 'K', 'T', 'S'}));
  EXPECT_EQ(appendPacketTrailer({9}, {.FrameId = 0x01020304}),
            (Bytes{9, 0xfd, 0xfb, 0xfe, 0xfd, 0xfc, 0xfb, 0xf4, 'L', 'K', 'T', 'S'}));
  // Both: the timestamp element first, length 21 (inverted 0xea).
  Bytes both = appendPacketTrailer({}, {.UserTimestamp = 0x0102030405060708, .FrameId = 7});
  EXPECT_EQ(both, (Bytes{0xfe, 0xf7, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7, 0xfd, 0xfb, 0xff, 0xff,
                         0xff, 0xf8, 0xea, 'L', 'K', 'T', 'S'}));
  EXPECT_EQ(appendPacketTrailer({1, 2, 3}, {}), (Bytes{1, 2, 3}));
  EXPECT_EQ(packetTrailerSize({}), 0u);
}

TEST(PacketTrailer, RoundTrips) {
  // All-ones values turn into zero bytes once inverted, and the alternating ones mix both
  // extremes, which exposes a missing cast or a wrong byte order.
  const FrameMetadata cases[] = {
      {.UserTimestamp = 1},
      {.FrameId = 1},
      {.UserTimestamp = 1734220800123456, .FrameId = 42},
      {.UserTimestamp = ~0ull, .FrameId = ~0u},
      {.UserTimestamp = 0xff00ff00ff00ff00ull, .FrameId = 0x00ff00ffu},
  };
  // 5 + 10 for a timestamp alone, 5 + 6 for a frame ID alone, and 5 + 10 + 6 for both.
  const std::size_t sizes[] = {15, 11, 21, 21, 21};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Bytes frame = {0x10, 0x20, 0x30, 0x40};
    Bytes out = appendPacketTrailer(frame, cases[i]);
    EXPECT_EQ(out.size(), frame.size() + sizes[i]);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
    auto meta = parsePacketTrailer(out);
    // ASSERT stops the test here, so the dereference below never touches an empty optional.
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(*meta, cases[i]);
    // The trailer alone is a valid buffer too.
    auto alone = parsePacketTrailer(std::span(out).subspan(frame.size()));
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(*alone, cases[i]);
  }
}

TEST(PacketTrailer, MalformedTrailersAreNotFound) {
  // Followed by f0 and the magic, this element would parse, so each case built on it is refused
  // for the one part it alters.
  const Bytes ts1 = {0xfe, 0xf7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};  // tag 1, value 1
  struct Case {
    const char* name;
    Bytes data;
  };
  // The unknown-tag case and the tag 1 case with length 4 have sound framing: f4 means 11, the
  // whole buffer. They are refused because no known element turns up.
  const Case cases[] = {
      {"shorter than 5 bytes", {0xfb, 'K', 'T', 'S'}},
      {"no magic", Cat({ts1, {0xf0, 'L', 'K', 'T', 'X'}})},
      {"length 4", Cat({ts1, {static_cast<std::uint8_t>(~4u), 'L', 'K', 'T', 'S'}})},
      {"length beyond the buffer", Cat({ts1, {static_cast<std::uint8_t>(~16u), 'L', 'K', 'T', 'S'}})},
      {"only an unknown tag", {0xfc, 0xfb, 1, 2, 3, 4, 0xf4, 'L', 'K', 'T', 'S'}},
      {"no element", {0xfa, 'L', 'K', 'T', 'S'}},
      {"tag 1 with length 4 only", {0xfe, 0xfb, 1, 2, 3, 4, 0xf4, 'L', 'K', 'T', 'S'}},
      {"element running past the region", {0xfe, 0xf7, 1, 2, 3, 0xf6, 'L', 'K', 'T', 'S'}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parsePacketTrailer(c.data).has_value());
  }
}

TEST(PacketTrailer, SkipsUnknownAndKeepsLastOfRepeated) {
  // tag 1 with length 4 (skipped), then frame ID 5, then frame ID 6 (overwrites).
  Bytes region = {0xfe, 0xfb, 0, 0, 0, 0,
                  0xfd, 0xfb, 0xff, 0xff, 0xff, 0xfa,
                  0xfd, 0xfb, 0xff, 0xff, 0xff, 0xf9};
  // The region holds 18 bytes, so the length is 23. The leading aa lies outside the trailer and
  // stands for frame data.
  Bytes data = Cat({{0xaa}, region, {static_cast<std::uint8_t>(~(region.size() + 5))}, kMagic});
  auto meta = parsePacketTrailer(data);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->FrameId, 6u);
  // The timestamp stays 0 because the tag 1 element had 4 value bytes instead of 8.
  EXPECT_EQ(meta->UserTimestamp, 0u);
}

TEST(SEIUserData, NeedsTheUUID) {
  Bytes tsOnly = appendPacketTrailer(kUUID, {.UserTimestamp = 77});
  auto a = parseSEIUserData(tsOnly);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->UserTimestamp, 77u);

  // The UUID and an 11-byte frame-ID-only trailer: 27 bytes, and the frame ID is there.
  Bytes idOnly = appendPacketTrailer(kUUID, {.FrameId = 9});
  ASSERT_EQ(idOnly.size(), 27u);
  auto b = parseSEIUserData(idOnly);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->FrameId, 9u);

  Bytes otherUUID = tsOnly;
  // One flipped bit in the last UUID byte leaves the trailer intact, so the refusal can come only
  // from the UUID comparison.
  otherUUID[15] ^= 1;
  EXPECT_FALSE(parseSEIUserData(otherUUID).has_value());
  // The UUID alone is 16 bytes, below the minimum of 21.
  EXPECT_FALSE(parseSEIUserData(kUUID).has_value());
}

// Codes type and size in ff steps and appends the payload; 260 becomes ff 05. It adds no NAL
// header, stop bit or escaping, so callers supply the first two and use payloads that hold no runs
// of zeros.
Bytes SEIMessage(std::size_t type, const Bytes& payload) {
  Bytes m;
  for (; type >= 255; type -= 255) m.push_back(0xff);
  m.push_back(static_cast<std::uint8_t>(type));
  std::size_t size = payload.size();
  for (; size >= 255; size -= 255) m.push_back(0xff);
  m.push_back(static_cast<std::uint8_t>(size));
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

TEST(SEIPacketTrailer, H264Units) {
  const FrameMetadata meta{.UserTimestamp = 123456789, .FrameId = 3};
  Bytes userData = appendPacketTrailer(kUUID, meta);
  struct Case {
    const char* name;
    Bytes nal;
    bool found;
  };
  // An unknown element ahead of the known ones makes the payload longer than 255 bytes, so its
  // size is ff-coded.
  Bytes known = appendPacketTrailer({}, meta);
  // The filler is 2 + 230 bytes and the known elements are 16, so the trailer is 253 bytes long
  // and still fits its one-byte length. With the UUID the payload is 269 bytes, whose size is
  // coded as ff 0e.
  Bytes region = {static_cast<std::uint8_t>(~9u), static_cast<std::uint8_t>(~230u)};
  region.insert(region.end(), 230, 0x11);
  // The last 5 bytes, the old length and magic, are left off because a new ending for the longer
  // region follows.
  region.insert(region.end(), known.begin(), known.end() - 5);
  Bytes paddedFixed = Cat({kUUID, region, {static_cast<std::uint8_t>(~(region.size() + 5))}, kMagic});
  ASSERT_GT(paddedFixed.size(), 255u);
  // The refused cases stop at different steps: a first message of another type is not skipped to
  // reach the second, type 260 must not be read as 5, and a size of 60 exceeds the 37 bytes
  // present.
  const Case cases[] = {
      {"one message", Cat({{0x06}, SEIMessage(5, userData), {0x80}}), true},
      {"payload over 255 bytes", Cat({{0x06}, SEIMessage(5, paddedFixed), {0x80}}), true},
      {"first message of another type", Cat({{0x06}, SEIMessage(4, {1, 2, 3}), SEIMessage(5, userData), {0x80}}), false},
      {"type 5 + 255", Cat({{0x06}, SEIMessage(260, userData), {0x80}}), false},
      {"payload runs past the unit", Cat({{0x06}, {0x05, 60}, userData}), false},
      {"type bytes run out", {0x06, 0xff, 0xff}, false},
      {"size bytes run out", {0x06, 0x05, 0xff}, false},
      {"header only", {0x06}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseH264SEIPacketTrailer(c.nal);
    EXPECT_EQ(got.has_value(), c.found);
    // EXPECT does not stop the test, so got is checked again before it is dereferenced.
    if (c.found && got) {
      EXPECT_EQ(*got, meta);
    }
  }
}

TEST(SEIPacketTrailer, H265Units) {
  const FrameMetadata meta{.UserTimestamp = 1, .FrameId = 2};
  Bytes userData = appendPacketTrailer(kUUID, meta);
  ASSERT_EQ(userData.size(), 37u);
  auto got = parseH265SEIPacketTrailer(Cat({{0x4e, 0x01}, SEIMessage(5, userData), {0x80}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, meta);
  // A unit of just the two header bytes leaves nothing to parse.
  EXPECT_FALSE(parseH265SEIPacketTrailer(Bytes{0x4e, 0x01}).has_value());
  // Read as H.264, the second header byte would be taken as the payload type.
  EXPECT_FALSE(parseH264SEIPacketTrailer(Cat({{0x4e, 0x01}, SEIMessage(5, userData)})).has_value());
}

TEST(SEIPacketTrailer, MadeUnitsRoundTripThroughEmulationPrevention) {
  // Inverted, these values hold runs of zero bytes followed by 00..03, which a byte stream must
  // escape with 00 00 03; parsing sees the original values again.
  const FrameMetadata cases[] = {
      {.UserTimestamp = 0xfffffffffffffffeull, .FrameId = 0xfffffffcu},
      {.UserTimestamp = 0xffffffff00000000ull},
      {.FrameId = 0xfffffffdu},
      {.UserTimestamp = 5, .FrameId = 6},
  };
  for (const auto& meta : cases) {
    SCOPED_TRACE(meta.UserTimestamp);
    Bytes h264 = makeH264SEIPacketTrailer(meta);
    Bytes h265 = makeH265SEIPacketTrailer(meta);
    ASSERT_FALSE(h264.empty());
    EXPECT_EQ(h264[0], 0x06);
    // In H.265 the unit type sits in bits 1 to 6 of the first byte: 4e shifted right by one is 39,
    // a prefix SEI.
    EXPECT_EQ((h265[0] >> 1) & 0x3f, 39);
    EXPECT_EQ(h264.back(), 0x80);
    // Nothing in the unit could be taken for a start code.
    for (std::size_t i = 0; i + 2 < h264.size(); ++i)
      EXPECT_FALSE(h264[i] == 0 && h264[i + 1] == 0 && h264[i + 2] <= 2) << i;
    auto a = parseH264SEIPacketTrailer(h264);
    auto b = parseH265SEIPacketTrailer(h265);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, meta);
    EXPECT_EQ(*b, meta);
  }
  // The first case really was escaped.
  Bytes escaped = makeH264SEIPacketTrailer(cases[0]);
  bool sawEscape = false;
  for (std::size_t i = 0; i + 2 < escaped.size(); ++i)
    sawEscape |= escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] == 3;
  EXPECT_TRUE(sawEscape);
  // Empty metadata gives no unit at all, not a unit with an empty payload.
  EXPECT_TRUE(makeH264SEIPacketTrailer({}).empty());
}

}  // namespace
}  // namespace ruzodoz
