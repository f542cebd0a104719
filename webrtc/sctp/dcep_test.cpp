/*
 * Checks the open message from three sides: a round trip through encoder and parser for the
 * channel types, the exact bytes on the wire, and the rejection of damaged input.
 */
#include "webrtc/sctp/dcep.h"

#include <gtest/gtest.h>

namespace webrtc::sctp {
namespace {

TEST(DcepTest, OpenRoundTripsEveryChannelType) {
  struct Case {
    bool ordered;
    // An empty optional means no limit, while 0 retransmissions is a limit of its own; 65535 is
    // the largest lifetime the option can hold.
    std::optional<uint16_t> rexmit, lifetime;
    uint8_t type;
  } cases[] = {
      {true, {}, {}, kChannelReliable},
      {false, {}, {}, kChannelReliableUnordered},
      {true, 3, {}, kChannelPartialRexmit},
      {false, 0, {}, kChannelPartialRexmitUnordered},
      {true, {}, 1500, kChannelPartialTimed},
      {false, {}, 65535, kChannelPartialTimedUnordered},
  };
  for (const auto& c : cases) {
    // The label holds a two-byte UTF-8 character, so its encoded length must count bytes (6), not
    // characters (5).
    DcepOpen open = MakeDcepOpen("lab\xc3\xa9l", "proto", c.ordered, c.rexmit, c.lifetime, 512);
    EXPECT_EQ(open.channelType, c.type);
    auto bytes = EncodeDcepOpen(open);
    auto parsed = ParseDcepOpen(bytes);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, open);
    EXPECT_EQ(parsed->Unordered(), !c.ordered);
    EXPECT_EQ(parsed->MaxRetransmits(), c.rexmit ? std::optional<uint32_t>(*c.rexmit) : std::nullopt);
    EXPECT_EQ(parsed->MaxPacketLifeTime(),
              c.lifetime ? std::optional<uint32_t>(*c.lifetime) : std::nullopt);
  }
}

TEST(DcepTest, OpenWireLayout) {
  auto bytes = EncodeDcepOpen(MakeDcepOpen("ab", "x", false, uint16_t{5}, {}, 0x0102));
  // 0x81 is the retransmission type 0x01 with the unordered bit; the limit 5 fills four bytes, and
  // the lengths 2 and 1 precede the text.
  std::vector<uint8_t> want = {0x03, 0x81, 0x01, 0x02, 0, 0, 0, 5, 0, 2, 0, 1, 'a', 'b', 'x'};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(EncodeDcepAck(), std::vector<uint8_t>{0x02});
}

TEST(DcepTest, MalformedOpenIsAnError) {
  // The valid message is 12 + 5 + 1 = 18 bytes, and most cases below change one thing in it.
  auto good = EncodeDcepOpen(MakeDcepOpen("label", "p", true, {}, {}));
  std::vector<std::vector<uint8_t>> bad;
  bad.push_back({});
  bad.push_back({0x03});
  bad.push_back(std::vector<uint8_t>(good.begin(), good.end() - 1));  // truncated protocol
  auto longer = good;
  longer.push_back('z');  // trailing byte
  bad.push_back(longer);
  auto badType = good;
  badType[1] = 0x7f;
  bad.push_back(badType);
  auto hugeLabel = good;
  // The label now claims 65535 bytes, far more than the 18 present, so the length check must fail
  // before any text is read.
  hugeLabel[8] = 0xff;
  hugeLabel[9] = 0xff;
  bad.push_back(hugeLabel);
  auto notOpen = good;
  notOpen[0] = kDcepAck;
  bad.push_back(notOpen);
  for (size_t i = 0; i < bad.size(); ++i) {
    auto r = ParseDcepOpen(bad[i]);
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_TRUE(core::Is(r.error(), ErrDcepMalformed)) << "case " << i;
  }
  EXPECT_FALSE(DcepMessageType({}));
}

}  // namespace
}  // namespace webrtc::sctp
