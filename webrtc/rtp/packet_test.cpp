/*
 * Checks the RTP header and packet code against hand-built byte arrays, then against truncated and
 * random input. The parsing tests compare fields and, where the bytes can be reproduced exactly,
 * marshal the result and compare it with the input. The writing and extension tests build headers
 * in memory, look at sizes, profiles and error values, and often parse the output again. Each test
 * builds its own objects and shares just one constant sample packet, so their order does not
 * matter.
 */
#include "webrtc/rtp/packet.h"

#include <gtest/gtest.h>

#include <random>

namespace webrtc::rtp {
namespace {

// V=2 X=1 CC=0, M=1 PT=111, seq 0x1234, ts 0x0A0B0C0D, ssrc 0xCAFEBABE,
// one-byte extensions: id 1 = {0x42}, id 3 = {0x01,0x02}, three padding bytes; payload DE AD.
const std::vector<uint8_t> kOneByte = {
    0x90, 0xEF, 0x12, 0x34, 0x0A, 0x0B, 0x0C, 0x0D, 0xCA, 0xFE, 0xBA, 0xBE,
    0xBE, 0xDE, 0x00, 0x02, 0x10, 0x42, 0x31, 0x01, 0x02, 0x00, 0x00, 0x00,
    0xDE, 0xAD};

// The block is 2 words, 8 bytes: 0x10 is id 1 with one byte, 0x31 is id 3 with two bytes, and
// three zeros fill it up. 0xEF is the marker bit plus payload type 111.
TEST(RTPHeader, ParsesOneByteExtensions) {
  auto p = Packet::Unmarshal(kOneByte);
  ASSERT_TRUE(p) << p.error().Text();
  const auto& h = p->header;
  EXPECT_EQ(h.version, 2);
  EXPECT_TRUE(h.marker);
  EXPECT_TRUE(h.extension);
  EXPECT_EQ(h.payloadType, 111);
  EXPECT_EQ(h.sequenceNumber, 0x1234);
  EXPECT_EQ(h.timestamp, 0x0A0B0C0Du);
  EXPECT_EQ(h.ssrc, 0xCAFEBABEu);
  EXPECT_EQ(h.extensionProfile, kExtensionProfileOneByte);
  ASSERT_EQ(h.extensions.size(), 2u);
  EXPECT_EQ(h.extensions[0], (Extension{1, {0x42}}));
  EXPECT_EQ(h.extensions[1], (Extension{3, {0x01, 0x02}}));
  EXPECT_EQ(p->payload, (std::vector<uint8_t>{0xDE, 0xAD}));
  // 12 fixed bytes, 4 for the profile and word count, and 2 + 3 = 5 element bytes rounded up to 8.
  EXPECT_EQ(h.MarshalSize(), 24u);
  auto again = p->Marshal();
  ASSERT_TRUE(again);
  // Byte equality is possible because the sample's padding zeros all stand at the end of the
  // block, where MarshalTo puts them.
  EXPECT_EQ(*again, kOneByte);
}

TEST(RTPHeader, ParsesTwoByteExtensionsWithEmptyElement) {
  // CC=1 (CSRC 0x11223344), profile 0x1000: id 1 len 0, id 200 len 3 {7,8,9}; 1 padding byte.
  const std::vector<uint8_t> raw = {0x91, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03,
                                    0x11, 0x22, 0x33, 0x44, 0x10, 0x00, 0x00, 0x02, 0x01, 0x00, 0xC8, 0x03,
                                    0x07, 0x08, 0x09, 0x00, 0xFF};
  // Element 1 takes 2 bytes and element 200 (0xC8) takes 5; together 7, so one zero completes the
  // second word.
  auto p = Packet::Unmarshal(raw);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->header.csrc, (std::vector<uint32_t>{0x11223344}));
  EXPECT_EQ(p->header.extensionProfile, kExtensionProfileTwoByte);
  ASSERT_EQ(p->header.extensions.size(), 2u);
  // A length of 0 still yields an element, so "present but empty" stays distinct from "absent".
  EXPECT_EQ(p->header.extensions[0], (Extension{1, {}}));
  EXPECT_EQ(p->header.extensions[1], (Extension{200, {7, 8, 9}}));
  EXPECT_EQ(p->payload, (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(*p->Marshal(), raw);
}

TEST(RTPHeader, OtherProfileKeptWhole) {
  const std::vector<uint8_t> raw = {0x90, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAB, 0xCD, 0x00, 0x01, 1, 2, 3, 4};
  auto p = Packet::Unmarshal(raw);
  ASSERT_TRUE(p);
  // The profile value must be kept as read, or the packet could not be written back under it.
  EXPECT_EQ(p->header.extensionProfile, 0xABCD);
  ASSERT_EQ(p->header.extensions.size(), 1u);
  EXPECT_EQ(p->header.extensions[0].payload, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(p->payload.empty());
  EXPECT_EQ(*p->Marshal(), raw);
}

TEST(RTPHeader, OneByteIdFifteenEndsBlock) {
  // id 15 is reserved: nothing after it is read, but the packet itself is fine.
  const std::vector<uint8_t> raw = {0x90, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                                    0xBE, 0xDE, 0x00, 0x01, 0x20, 0x05, 0xF0, 0x11, 0x77};
  // 0x20 0x05 is id 2 with one byte. 0xF0 then ends the reading, and 0x11 is skipped as part of
  // the block.
  auto p = Packet::Unmarshal(raw);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->header.extensions.size(), 1u);
  EXPECT_EQ(p->header.extensions[0], (Extension{2, {0x05}}));
  // The payload starts at 12 + 4 + 4 = 20, set by the declared block length and not by where
  // reading stopped.
  EXPECT_EQ(p->payload, (std::vector<uint8_t>{0x77}));
}

// One malformed packet, with the error its parsing must give; `name` labels a failure.
struct BadCase {
  const char* name;
  std::vector<uint8_t> raw;
  core::Error want;
};

TEST(RTPHeader, RejectsMalformed) {
  // Each input breaks one rule. 0x82 claims two CSRCs, 20 bytes, but has 16. Element 0x13 claims
  // four bytes with three left. In "two-byte length missing" three zeros are skipped and id 5 is
  // the block's last byte. A padding count of 3 meets only two bytes after the header.
  const BadCase cases[] = {
      {"empty", {}, ErrHeaderSizeInsufficient},
      {"11 bytes", {0x80, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, ErrHeaderSizeInsufficient},
      {"version 1", {0x40, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, ErrInvalidVersion},
      {"csrc beyond buffer", {0x82, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1}, ErrHeaderSizeInsufficient},
      {"extension header missing", {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE},
       ErrHeaderSizeInsufficientForExtension},
      {"extension length beyond buffer", {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0},
       ErrHeaderSizeInsufficientForExtension},
      {"one-byte element beyond block", {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3},
       ErrHeaderSizeInsufficientForExtension},
      {"two-byte length missing", {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x10, 0x00, 0, 1, 0, 0, 0, 5},
       ErrHeaderSizeInsufficientForExtension},
      {"two-byte element beyond block", {0x90, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x10, 0x00, 0, 1, 5, 3, 1, 2},
       ErrHeaderSizeInsufficientForExtension},
      {"padding count zero", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0}, ErrInvalidPadding},
      {"padding longer than payload", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 3}, ErrInvalidPadding},
      {"padding flag without bytes", {0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, ErrInvalidPadding},
  };
  for (const auto& c : cases) {
    auto p = Packet::Unmarshal(c.raw);
    ASSERT_FALSE(p) << c.name;
    // Checks which error came back, so a packet refused for the wrong reason also fails the test.
    EXPECT_TRUE(core::Is(p.error(), c.want)) << c.name << ": " << p.error().Text();
  }
}

TEST(RTPPacket, Padding) {
  // Payload 1,2 then 3 bytes of padding (count in the last).
  const std::vector<uint8_t> raw = {0xA0, 0x08, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, 1, 2, 0, 0, 3};
  // 0xA0 is version 2 with the padding bit. Five bytes follow the header; the last says 3, which
  // leaves a payload of two.
  auto p = Packet::Unmarshal(raw);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->header.padding);
  EXPECT_EQ(p->paddingSize, 3);
  EXPECT_EQ(p->payload, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(p->MarshalSize(), raw.size());
  EXPECT_EQ(*p->Marshal(), raw);

  // With the padding bit set there must be at least the count byte, so writing fails instead of
  // dropping the bit.
  Packet bad = *p;
  bad.paddingSize = 0;
  auto m = bad.Marshal();
  ASSERT_FALSE(m);
  EXPECT_TRUE(core::Is(m.error(), ErrInvalidPadding));

  Packet none = *p;
  none.header.padding = false;  // paddingSize alone adds nothing
  // 12 header bytes plus 2 of payload.
  EXPECT_EQ(none.Marshal()->size(), 14u);
}

TEST(RTPPacket, MarshalUnpaddedDropsPaddingAndReusesTheBuffer) {
  // What a padded packet becomes on the send road: the same header without the padding bit,
  // then the payload; a long packet first, so the second one reuses its storage.
  const std::vector<uint8_t> padded = {0xA0, 0x08, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, 1, 2, 0, 0, 3};
  auto p = Packet::Unmarshal(padded);
  ASSERT_TRUE(p);
  auto one = Packet::Unmarshal(kOneByte);
  ASSERT_TRUE(one);
  std::vector<uint8_t> out;
  // This first call grows `out` to 26 bytes, enough room for the 14 that follow.
  ASSERT_EQ(*MarshalUnpadded(one->header, one->payload, out), kOneByte.size());
  EXPECT_EQ(out, kOneByte);
  const uint8_t* storage = out.data();
  ASSERT_EQ(*MarshalUnpadded(p->header, p->payload, out), 14u);
  // The first byte goes from 0xA0 to 0x80, and the three padding bytes are gone.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x08, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, 1, 2}));
  // Shrinking a vector does not reallocate, so the address must be the same.
  EXPECT_EQ(out.data(), storage);

  // A header error must come through MarshalUnpadded unchanged.
  Header bad = p->header;
  bad.payloadType = 200;
  EXPECT_TRUE(core::Is(MarshalUnpadded(bad, p->payload, out).error(), ErrInvalidPayloadType));
}

TEST(RTPPacket, MarshalToShortBufferFails) {
  auto p = Packet::Unmarshal(kOneByte);
  ASSERT_TRUE(p);
  // One byte short of the 26 needed.
  std::vector<uint8_t> buf(kOneByte.size() - 1);
  auto n = p->MarshalTo(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::Is(n.error(), ErrShortBuffer));
  buf.resize(kOneByte.size() + 10);
  n = p->MarshalTo(buf);
  ASSERT_TRUE(n);
  // The result is the packet's size, not the buffer's: the 10 spare bytes are not part of it.
  EXPECT_EQ(*n, kOneByte.size());
}

TEST(RTPHeader, MarshalRejectsInvalidFields) {
  Header h;
  // 16 is the first count that no longer fits the four-bit field.
  h.csrc.assign(16, 1);
  EXPECT_TRUE(core::Is(h.Marshal().error(), ErrTooManyCSRCs));
  h = Header{};
  h.payloadType = 128;
  EXPECT_TRUE(core::Is(h.Marshal().error(), ErrInvalidPayloadType));
  h = Header{};
  h.extension = true;
  h.extensionProfile = kExtensionProfileOneByte;
  // The profile is set by hand, because SetExtension would move id 15 to the two-byte form.
  h.extensions = {{15, {1}}};
  EXPECT_TRUE(core::Is(h.Marshal().error(), ErrInvalidExtensionID));
  // The id is valid now, so the 17 bytes alone must cause the error.
  h.extensions = {{1, std::vector<uint8_t>(17)}};
  EXPECT_TRUE(core::Is(h.Marshal().error(), ErrInvalidExtensionPayload));
}

// For each header the computed size, the marshalled length and the expected number must agree, and
// parsing must give the header back.
TEST(RTPHeader, MarshalSizeFollowsElementRule) {
  struct Case {
    uint16_t profile;
    std::vector<Extension> ext;
    size_t csrcs;
    size_t want;
  };
  // The sums before rounding: 1 + 1 = 2; 4 + 5 = 9; 2 + 4 = 6; and 5 bytes of plain data with no
  // element header. One CSRC turns the fixed 12 into 16.
  const Case cases[] = {
      {0, {}, 0, 12},
      {0, {}, 3, 24},
      {kExtensionProfileOneByte, {{1, {1}}}, 0, 12 + 4 + 4},                       // 2 -> 4
      {kExtensionProfileOneByte, {{1, {1, 2, 3}}, {2, {1, 2, 3, 4}}}, 0, 12 + 4 + 12},  // 9 -> 12
      {kExtensionProfileTwoByte, {{1, {}}, {2, {1, 2}}}, 1, 16 + 4 + 8},           // 6 -> 8
      {0x1234, {{0, {1, 2, 3, 4, 5}}}, 0, 12 + 4 + 8},                             // 5 -> 8
  };
  for (const auto& c : cases) {
    Header h;
    h.csrc.assign(c.csrcs, 7);
    // Without elements the extension flag stays off, so not even the 4-byte block header is
    // counted.
    if (!c.ext.empty()) {
      h.extension = true;
      h.extensionProfile = c.profile;
      h.extensions = c.ext;
    }
    EXPECT_EQ(h.MarshalSize(), c.want);
    auto m = h.Marshal();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), c.want);
    auto back = Header::Unmarshal(*m);
    ASSERT_TRUE(back);
    if (c.profile == 0x1234) {
      // Data of another profile comes back with the zero padding that filled its last word.
      h.extensions[0].payload.resize(8);
    }
    EXPECT_EQ(*back, h);
  }
}

TEST(RTPHeaderExtension, SetGetDel) {
  struct Case {
    const char* name;
    uint8_t id;
    size_t len;
    uint16_t wantProfile;  // 0: error
  };
  // Sits on both sides of each limit: id 14 against 15, 16 bytes against 17 and against none, 255
  // bytes against 256.
  const Case fresh[] = {
      {"small one-byte", 1, 1, kExtensionProfileOneByte},
      {"max one-byte", 14, 16, kExtensionProfileOneByte},
      {"id 15 needs two-byte", 15, 1, kExtensionProfileTwoByte},
      {"17 bytes needs two-byte", 2, 17, kExtensionProfileTwoByte},
      {"empty needs two-byte", 2, 0, kExtensionProfileTwoByte},
      {"max two-byte", 255, 255, kExtensionProfileTwoByte},
      {"id 0", 0, 1, 0},
      {"256 bytes", 3, 256, 0},
  };
  for (const auto& c : fresh) {
    Header h;
    std::vector<uint8_t> data(c.len, 0x5A);
    // An Error that converts to true is a failure; success is the empty one.
    auto err = h.SetExtension(c.id, data);
    if (c.wantProfile == 0) {
      EXPECT_TRUE(err) << c.name;
      // A refused call must not have switched extensions on.
      EXPECT_FALSE(h.extension) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_TRUE(h.extension);
    EXPECT_EQ(h.extensionProfile, c.wantProfile) << c.name;
    auto got = h.GetExtension(c.id);
    ASSERT_TRUE(got) << c.name;
    // Giving both end iterators compares the lengths too, which matters for the empty payload.
    EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
    // Shows that the chosen profile really can carry the element over the wire.
    auto back = Header::Unmarshal(*h.Marshal());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, h) << c.name;
  }
}

TEST(RTPHeaderExtension, ReplaceUpgradeAndDelete) {
  Header h;
  const uint8_t a[] = {1}, b[] = {2, 3};
  ASSERT_FALSE(h.SetExtension(3, a));
  ASSERT_FALSE(h.SetExtension(5, b));
  ASSERT_FALSE(h.SetExtension(3, b));  // replaces, keeps position
  // Id 3 was set again after 5 but keeps its first place.
  EXPECT_EQ(h.GetExtensionIDs(), (std::vector<uint8_t>{3, 5}));
  EXPECT_EQ(h.extensionProfile, kExtensionProfileOneByte);
  // Copied into a vector for comparison, since the returned span is only a view into the header.
  EXPECT_EQ(std::vector<uint8_t>(h.GetExtension(3)->begin(), h.GetExtension(3)->end()), (std::vector<uint8_t>{2, 3}));

  // An element the one-byte form cannot carry moves the header to two-byte, keeping the rest.
  std::vector<uint8_t> big(20, 9);
  // 20 bytes exceed the one-byte limit of 16, while id 7 alone would have fitted.
  ASSERT_FALSE(h.SetExtension(7, big));
  EXPECT_EQ(h.extensionProfile, kExtensionProfileTwoByte);
  auto back = Header::Unmarshal(*h.Marshal());
  ASSERT_TRUE(back);
  // Ids 3 and 5 were stored under the one-byte profile and must survive being written in the
  // two-byte form.
  EXPECT_EQ(back->GetExtensionIDs(), (std::vector<uint8_t>{3, 5, 7}));

  EXPECT_TRUE(core::Is(h.DelExtension(9), ErrHeaderExtensionNotFound));
  ASSERT_FALSE(h.DelExtension(5));
  ASSERT_FALSE(h.DelExtension(3));
  // Id 7 is still there, so the flag must stay on; only removing the last element clears it.
  EXPECT_TRUE(h.extension);
  ASSERT_FALSE(h.DelExtension(7));
  EXPECT_FALSE(h.extension);
  EXPECT_EQ(h.extensionProfile, 0);
  EXPECT_EQ(h.MarshalSize(), 12u);
  // The same call gives a different error from the one for id 9 above: here the header has no
  // extensions at all.
  EXPECT_TRUE(core::Is(h.DelExtension(7), ErrHeaderExtensionsNotEnabled));
  EXPECT_FALSE(h.GetExtension(7));
}

TEST(RTPHeaderExtension, OtherProfileTakesOnlyWholeData) {
  Header h;
  // Flag and profile are set directly, because on a fresh header SetExtension would choose one of
  // the two element profiles.
  h.extension = true;
  h.extensionProfile = 0x1111;
  const uint8_t d[] = {1, 2, 3, 4};
  EXPECT_TRUE(core::Is(h.SetExtension(1, d), ErrInvalidExtensionID));
  ASSERT_FALSE(h.SetExtension(0, d));
  EXPECT_EQ(h.extensions.size(), 1u);
}

TEST(RTPPacket, EveryTruncationFailsCleanly) {
  for (size_t n = 0; n < kOneByte.size(); ++n) {
    std::span<const uint8_t> cut(kOneByte.data(), n);
    auto p = Packet::Unmarshal(cut);
    // The header ends at byte 24. Below 12 the fixed part is cut, from 12 to 15 the extension
    // header, and from 16 to 23 the block.
    if (n < 24) {
      EXPECT_FALSE(p) << n;
    } else {
      ASSERT_TRUE(p) << n;  // the rest is payload
      EXPECT_EQ(p->payload.size(), n - 24);
    }
  }
}

// Random input never crashes or over-reads (ASan watches); what parses serialises back to a
// packet that parses to the same value.
TEST(RTPPacket, FuzzRoundTrip) {
  // A fixed seed gives the same inputs on every run, so a failing `iter` can be reproduced.
  std::mt19937 rng(20261215);
  int parsed = 0;
  for (int iter = 0; iter < 50000; ++iter) {
    std::vector<uint8_t> buf(rng() % 80);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Three times in four the version is forced to 2, keeping the other six bits; otherwise most
    // inputs would stop at the version check.
    if (!buf.empty() && rng() % 4 != 0) buf[0] = static_cast<uint8_t>(0x80 | (buf[0] & 0x3F));
    // Half of the longer buffers get a known profile and a block of 0 to 3 words, so the element
    // loops are reached. These offsets are the extension header only when there are no CSRCs.
    if (buf.size() > 15 && rng() % 2) {
      buf[12] = (rng() % 2) ? 0xBE : 0x10;
      buf[13] = (buf[12] == 0xBE) ? 0xDE : 0x00;
      buf[14] = 0;
      buf[15] = static_cast<uint8_t>(rng() % 4);
    }
    auto p = Packet::Unmarshal(buf);
    if (!p) continue;
    ++parsed;
    auto m = p->Marshal();
    ASSERT_TRUE(m) << iter << ": " << m.error().Text();
    EXPECT_EQ(m->size(), p->MarshalSize());
    auto again = Packet::Unmarshal(*m);
    ASSERT_TRUE(again) << iter;
    // Compares values, not bytes: padding content and anything after a reserved id are not kept,
    // so the bytes may differ.
    EXPECT_EQ(*again, *p) << iter;
  }
  // Guards against a run in which nearly all inputs are rejected and the checks above hardly
  // execute.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace webrtc::rtp
