/*
 * Pins down the codec matching rules with real fmtp lines. The first test is a table of line pairs
 * run through FmtpConsistent in both directions; the second searches a small local list with
 * FindCodec and tells the entries apart by payload type; the third covers the media type taken
 * from a MIME type or a name.
 */
#include "webrtc/media/codec.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

TEST(FmtpConsistentTest, CodecSpecificRules) {
  struct Case {
    std::string_view mime;
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      // H.264: packetization-mode and profile matter, the level and other keys do not.
      {"video/H264", "packetization-mode=1;profile-level-id=42e01f", "profile-level-id=42e01f;packetization-mode=1", true},
      {"video/H264", "packetization-mode=1;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=42e034", true},
      {"video/h264", "packetization-mode=1;profile-level-id=42E01F", "packetization-mode=1;profile-level-id=42e01f", true},
      {"video/H264", "packetization-mode=1;profile-level-id=42e01f", "packetization-mode=0;profile-level-id=42e01f", false},
      {"video/H264", "profile-level-id=42e01f", "packetization-mode=0;profile-level-id=42e01f", true},
      {"video/H264", "packetization-mode=1;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=42001f", false},
      {"video/H264", "packetization-mode=1;profile-level-id=640032", "packetization-mode=1;profile-level-id=42e01f", false},
      {"video/H264", "packetization-mode=1", "packetization-mode=1;profile-level-id=42001f", true},
      {"video/H264", "packetization-mode=1;profile-level-id=zz", "packetization-mode=1;profile-level-id=zz", false},
      {"video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       "level-asymmetry-allowed=0;packetization-mode=1;profile-level-id=42e01f", true},
      // VP9 and AV1: profile, absent meaning 0.
      {"video/VP9", "profile-id=0", "", true},
      {"video/VP9", "profile-id=2", "profile-id=0", false},
      {"video/VP9", "profile-id=2", "profile-id=2", true},
      {"video/AV1", "profile=1", "", false},
      {"video/AV1", "level-idx=5;profile=0", "profile=0;level-idx=8", true},
      // Others: keys present in both must agree.
      {"audio/opus", "minptime=10;useinbandfec=1", "useinbandfec=1", true},
      {"audio/opus", "minptime=10;useinbandfec=1", "useinbandfec=0", false},
      {"audio/opus", "", "stereo=1", true},
      {"video/VP8", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FmtpConsistent(c.mime, c.a, c.b), c.want) << c.mime << " [" << c.a << "] [" << c.b << "]";
    // Swapping the lines must not change the answer, as either side may be the one that asks.
    EXPECT_EQ(FmtpConsistent(c.mime, c.b, c.a), c.want) << "reversed " << c.mime;
  }
}

// Argument order is MIME type, clock rate, channels, fmtp line, payload type. The feedback list
// stays empty because matching does not look at it.
RTPCodecParameters P(std::string mime, uint32_t clock, uint16_t ch, std::string fmtp, uint8_t pt) {
  return {RTPCodecCapability{std::move(mime), clock, ch, std::move(fmtp), {}}, pt};
}

TEST(MatchCodecTest, ExactBeatsPartialAndMimeIsCaseInsensitive) {
  // The order matters: 108 stands before 125 and differs from it only in packetization-mode, so
  // the tests can tell an exact match from the first partial one.
  std::vector<RTPCodecParameters> local = {
      P("video/H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f", 108),
      P("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", 125),
      P("audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111),
      P("audio/PCMU", 8000, 0, "", 0),
  };
  // Reused by several searches. A search that finds nothing leaves the old value, so the payload
  // type is checked only after one that matched.
  RTPCodecParameters found;
  // A remote H.264 with mode 1 finds 125 though 108 comes first.
  EXPECT_EQ(FindCodec(P("video/h264", 90000, 0, "packetization-mode=1;profile-level-id=42e034", 99), local, &found),
            CodecMatchType::kExact);
  // Against 108 the modes differ, which is only partial. Against 125 mode and profile agree, and
  // the levels 34 and 1f are not compared.
  EXPECT_EQ(found.PayloadType, 125);
  // A profile nobody has: only a partial match, the first H.264.
  EXPECT_EQ(FindCodec(P("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=640032", 99), local, &found),
            CodecMatchType::kPartial);
  // Profile byte 64 against 42 makes both H.264 entries partial, and the earlier one is kept.
  EXPECT_EQ(found.PayloadType, 108);
  // minptime is missing from the needle and so is not compared; useinbandfec is on both sides and
  // agrees.
  EXPECT_EQ(FindCodec(P("AUDIO/OPUS", 48000, 2, "useinbandfec=1", 109), local, &found), CodecMatchType::kExact);
  EXPECT_EQ(found.PayloadType, 111);
  // Clock rate and channel count are part of the codec.
  EXPECT_EQ(FindCodec(P("audio/opus", 48000, 1, "", 109), local), CodecMatchType::kNone);
  // A different clock rate rules the entry out before the fmtp lines are looked at, even though
  // both are empty.
  EXPECT_EQ(FindCodec(P("audio/PCMU", 16000, 0, "", 0), local), CodecMatchType::kNone);
  // The local entry has 0 channels, which leaves the count open, so 1 fits.
  EXPECT_EQ(FindCodec(P("audio/PCMU", 8000, 1, "", 0), local), CodecMatchType::kExact);
  // A track that does not say how many channels (an Ogg Opus file) takes the negotiated ones.
  EXPECT_EQ(FindCodec(P("audio/opus", 48000, 0, "", 0), local, &found), CodecMatchType::kExact);
  // Here the needle is the side with 0 channels, and its empty fmtp line has nothing to conflict
  // with.
  EXPECT_EQ(found.PayloadType, 111);
  EXPECT_EQ(FindCodec(P("video/VP8", 90000, 0, "", 96), local), CodecMatchType::kNone);
}

TEST(CodecTypeTest, FromMimeTypeIsAnExactPrefixTest) {
  EXPECT_EQ(RTPCodecTypeFromMimeType("video/VP8"), RTPCodecType::kVideo);
  // A capital V misses the prefix and falls through to audio, whereas MatchCodec ignores case.
  EXPECT_EQ(RTPCodecTypeFromMimeType("Video/VP8"), RTPCodecType::kAudio);
  EXPECT_EQ(RTPCodecTypeFromMimeType("audio/opus"), RTPCodecType::kAudio);
  EXPECT_EQ(RTPCodecTypeFromName(RTPCodecTypeName(RTPCodecType::kVideo)), RTPCodecType::kVideo);
}

}  // namespace
}  // namespace webrtc
