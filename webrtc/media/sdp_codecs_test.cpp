/*
 * Checks the SDP conversions in both directions: engine records written to SDP text and parsed
 * back, and a hand-written section that leans on static payload types.
 */
#include "webrtc/media/sdp_codecs.h"

#include <gtest/gtest.h>

#include "webrtc/media/media_engine.h"

namespace webrtc {
namespace {

TEST(SdpCodecsTest, EngineCodecsSurviveAnOfferAndBack) {
  MediaEngine me;
  ASSERT_FALSE(me.RegisterDefaultCodecs());
  me.RegisterFeedback({"transport-cc", ""}, RTPCodecType::kVideo);
  ASSERT_FALSE(me.RegisterHeaderExtension({std::string(kSDESMidURI)}, RTPCodecType::kVideo));
  ASSERT_FALSE(me.RegisterHeaderExtension({std::string(kTransportCCURI)}, RTPCodecType::kVideo));

  for (auto kind : {RTPCodecType::kAudio, RTPCodecType::kVideo}) {
    sdp::SessionDescription sd;
    sdp::MediaDescription m;
    // Must be the kind's SDP name, since the reader puts it before the slash when it rebuilds each
    // MIME type.
    m.Media = std::string(RTPCodecTypeName(kind));
    m.Proto = "UDP/TLS/RTP/SAVPF";
    AddCodecsToMediaDescription(m, me.Codecs(kind));
    AddHeaderExtensionsToMediaDescription(m, me.HeaderExtensions(kind));
    sd.Media.push_back(m);
    // Going through text, not just the struct, also covers what Marshal writes and Parse reads.
    auto parsed = sdp::Parse(sd.Marshal());
    ASSERT_TRUE(parsed) << parsed.error().Text();
    const auto& back = parsed->Media[0];
    auto want = me.Codecs(kind);
    auto got = CodecsFromMediaDescription(back);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // Channels 1 and 0 mean the same and are not written.
      if (want[i].Capability.Channels == 1) want[i].Capability.Channels = 0;
      // Comparing by index also checks that codec order survives, which in an m= line expresses
      // preference.
      EXPECT_EQ(got[i], want[i]) << want[i].Capability.MimeType;
    }
    EXPECT_EQ(HeaderExtensionsFromMediaDescription(back), me.HeaderExtensions(kind));
  }
}

TEST(SdpCodecsTest, StaticPayloadTypesNeedNoRtpmap) {
  // The first 9 is the port; the formats are 0 8 9 3 101. Three resolve from the static table, 101
  // through its rtpmap, and 3 is skipped, which leaves four.
  auto sd = sdp::Parse("v=0\r\nm=audio 9 RTP/AVP 0 8 9 3 101\r\na=rtpmap:101 telephone-event/8000\r\n");
  ASSERT_TRUE(sd) << sd.error().Text();
  auto codecs = CodecsFromMediaDescription(sd->Media[0]);
  ASSERT_EQ(codecs.size(), 4u);  // 3 (GSM) is unknown without an rtpmap
  EXPECT_EQ(codecs[0].Capability.MimeType, "audio/PCMU");
  EXPECT_EQ(codecs[1].Capability.MimeType, "audio/PCMA");
  EXPECT_EQ(codecs[2].Capability.MimeType, "audio/G722");
  EXPECT_EQ(codecs[3].Capability.MimeType, "audio/telephone-event");
}

}  // namespace
}  // namespace webrtc
