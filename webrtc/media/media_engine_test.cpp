/*
 * Checks the engine's registration rules through its public lookups, and the defaults and
 * overrides of the connection settings. Each test builds its own engine or settings object, so no
 * state passes between tests. Within a test the order of calls matters, since IDs, replacement and
 * feedback all depend on what was registered earlier. An error converts to true, so ASSERT_FALSE
 * around a registration call means it succeeded.
 */
#include "webrtc/media/media_engine.h"

#include <gtest/gtest.h>

#include <set>

#include "webrtc/media/setting_engine.h"

namespace webrtc {
namespace {

TEST(MediaEngineTest, DefaultCodecs) {
  MediaEngine me;
  ASSERT_FALSE(me.RegisterDefaultCodecs());
  auto audio = me.Codecs(RTPCodecType::kAudio);
  // A lower bound lets more audio codecs be added without touching the test, but Opus must stay
  // first, since the checks below read index 0.
  ASSERT_GE(audio.size(), 4u);
  EXPECT_EQ(audio[0].Capability.MimeType, "audio/opus");
  EXPECT_EQ(audio[0].PayloadType, 111);
  EXPECT_EQ(audio[0].Capability.ClockRate, 48000u);
  EXPECT_EQ(audio[0].Capability.Channels, 2);
  EXPECT_EQ(audio[0].Capability.SDPFmtpLine, "minptime=10;useinbandfec=1");
  // The set makes the remaining audio checks independent of list order.
  std::set<std::pair<std::string, int>> audioSet;
  for (const auto& c : audio) audioSet.insert({c.Capability.MimeType, c.PayloadType});
  EXPECT_TRUE(audioSet.contains({"audio/G722", 9}));
  EXPECT_TRUE(audioSet.contains({"audio/PCMU", 0}));
  EXPECT_TRUE(audioSet.contains({"audio/PCMA", 8}));

  auto video = me.Codecs(RTPCodecType::kVideo);
  std::set<int> pts;
  for (const auto& c : video) {
    EXPECT_TRUE(c.Capability.MimeType.starts_with("video/")) << c.Capability.MimeType;
    EXPECT_NE(c.Capability.MimeType, "video/rtx") << "retransmission reuses the media SSRC";
    EXPECT_EQ(c.Capability.ClockRate, 90000u);
    EXPECT_TRUE(pts.insert(c.PayloadType).second) << "duplicate payload type " << int(c.PayloadType);
  }
  // No number may serve both kinds, or CodecByPayloadType could not name one codec for it.
  for (const auto& c : audio) EXPECT_FALSE(pts.contains(c.PayloadType)) << int(c.PayloadType);
  auto vp8 = me.CodecByPayloadType(96);
  ASSERT_TRUE(vp8);
  EXPECT_EQ(vp8->first.Capability.MimeType, "video/VP8");
  EXPECT_EQ(vp8->second, RTPCodecType::kVideo);
  // VP9 and H264 appear under several payload types with the same MIME type, so the fmtp line is
  // what shows that the right entry was found: 98 is VP9 profile 0, while 100 is profile 2.
  EXPECT_EQ(me.CodecByPayloadType(98)->first.Capability.SDPFmtpLine, "profile-id=0");
  EXPECT_EQ(me.CodecByPayloadType(125)->first.Capability.SDPFmtpLine,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(me.CodecByPayloadType(45)->first.Capability.MimeType, "video/AV1");
}

TEST(MediaEngineTest, RegisterCodecRules) {
  MediaEngine me;
  RTPCodecParameters vp8{{"video/VP8", 90000, 0, "", {}}, 96};
  // The codec itself is valid here, so only the kind can cause the refusal.
  EXPECT_TRUE(core::Is(me.RegisterCodec(vp8, RTPCodecType::kUnknown), ErrUnknownCodecType));
  EXPECT_TRUE(core::Is(me.RegisterCodec({{"", 90000, 0, "", {}}, 96}, RTPCodecType::kVideo), ErrInvalidCodec));
  // 128 fits in uint8_t but is one more than an RTP payload type can hold.
  EXPECT_TRUE(core::Is(me.RegisterCodec({{"video/VP8", 90000, 0, "", {}}, 128}, RTPCodecType::kVideo), ErrInvalidCodec));
  ASSERT_FALSE(me.RegisterCodec(vp8, RTPCodecType::kVideo));
  // Same payload type, same kind: replaced.
  RTPCodecParameters vp9{{"video/VP9", 90000, 0, "profile-id=0", {}}, 96};
  ASSERT_FALSE(me.RegisterCodec(vp9, RTPCodecType::kVideo));
  // A size of 1 shows that VP9 took VP8's place on 96 and was not appended after it.
  ASSERT_EQ(me.Codecs(RTPCodecType::kVideo).size(), 1u);
  EXPECT_EQ(me.Codecs(RTPCodecType::kVideo)[0], vp9);
  // Same payload type in the other kind: refused.
  auto err = me.RegisterCodec({{"audio/opus", 48000, 2, "", {}}, 96}, RTPCodecType::kAudio);
  // The returned error wraps ErrPayloadTypeInUse in a message naming the payload type, so it is
  // matched with core::Is.
  EXPECT_TRUE(core::Is(err, ErrPayloadTypeInUse)) << err.Text();
  // The refusal must leave the audio list as it was.
  EXPECT_TRUE(me.Codecs(RTPCodecType::kAudio).empty());
}

TEST(MediaEngineTest, FeedbackAppliesOnceToCodecsRegisteredSoFar) {
  MediaEngine me;
  // VP8 starts with plain nack, so registering the same feedback below must not add it a second
  // time.
  ASSERT_FALSE(me.RegisterCodec({{"video/VP8", 90000, 0, "", {{"nack", ""}}}, 96}, RTPCodecType::kVideo));
  ASSERT_FALSE(me.RegisterCodec({{"audio/opus", 48000, 2, "", {}}, 111}, RTPCodecType::kAudio));
  me.RegisterFeedback({"nack", ""}, RTPCodecType::kVideo);
  me.RegisterFeedback({"nack", "pli"}, RTPCodecType::kVideo);
  me.RegisterFeedback({"transport-cc", ""}, RTPCodecType::kVideo);
  me.RegisterFeedback({"transport-cc", ""}, RTPCodecType::kAudio);
  // Added after the RegisterFeedback calls on purpose: its feedback list has to stay empty.
  ASSERT_FALSE(me.RegisterCodec({{"video/AV1", 90000, 0, "", {}}, 45}, RTPCodecType::kVideo));

  auto video = me.Codecs(RTPCodecType::kVideo);
  // Feedback the codec came with is first, followed by additions in call order. "nack" and "nack
  // pli" count as different because the parameter differs.
  EXPECT_EQ(video[0].Capability.RTCPFeedback,
            (std::vector<RTCPFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  EXPECT_TRUE(video[1].Capability.RTCPFeedback.empty());
  EXPECT_EQ(me.Codecs(RTPCodecType::kAudio)[0].Capability.RTCPFeedback,
            (std::vector<RTCPFeedback>{{"transport-cc", ""}}));
}

TEST(MediaEngineTest, HeaderExtensionIDs) {
  MediaEngine me;
  // New URIs take IDs in call order: audio level 1, MID 2, capture time 3, transport-cc 4. The
  // second capture time call, for video, finds the URI and reuses 3.
  ASSERT_FALSE(me.RegisterHeaderExtension({std::string(kAudioLevelURI)}, RTPCodecType::kAudio));
  ASSERT_FALSE(me.RegisterHeaderExtension({std::string(kSDESMidURI)}, RTPCodecType::kVideo));
  ASSERT_FALSE(me.RegisterHeaderExtension({std::string(kAbsCaptureTimeURI)}, RTPCodecType::kAudio));
  ASSERT_FALSE(me.RegisterHeaderExtension({std::string(kAbsCaptureTimeURI)}, RTPCodecType::kVideo));
  ASSERT_FALSE(me.RegisterHeaderExtension({std::string(kTransportCCURI)}, RTPCodecType::kVideo,
                                          {RTPTransceiverDirection::kRecvOnly}));
  // Refused before an ID is chosen, so 5 is still the next free one.
  EXPECT_TRUE(core::Is(me.RegisterHeaderExtension({""}, RTPCodecType::kVideo), ErrInvalidHeaderExtension));

  EXPECT_EQ(me.HeaderExtensions(RTPCodecType::kAudio),
            (std::vector<RTPHeaderExtensionParameter>{{std::string(kAudioLevelURI), 1},
                                                      {std::string(kAbsCaptureTimeURI), 3}}));
  // One URI keeps one ID across kinds.
  EXPECT_EQ(me.HeaderExtensions(RTPCodecType::kVideo),
            (std::vector<RTPHeaderExtensionParameter>{{std::string(kSDESMidURI), 2},
                                                      {std::string(kAbsCaptureTimeURI), 3},
                                                      {std::string(kTransportCCURI), 4}}));
  // Transport-cc was registered for kRecvOnly and drops out for kSendOnly, leaving MID and capture
  // time, whose empty direction lists allow both. For kRecvOnly all three remain.
  EXPECT_EQ(me.HeaderExtensions(RTPCodecType::kVideo, RTPTransceiverDirection::kSendOnly).size(), 2u);
  EXPECT_EQ(me.HeaderExtensions(RTPCodecType::kVideo, RTPTransceiverDirection::kRecvOnly).size(), 3u);
  EXPECT_EQ(me.HeaderExtensionID(kTransportCCURI), std::optional<int>(4));
  EXPECT_FALSE(me.HeaderExtensionID("urn:none"));

  // Four IDs are in use, so these ten URIs take 5 to 14 and the next new URI finds none free.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(me.RegisterHeaderExtension({"urn:x:" + std::to_string(i)}, RTPCodecType::kVideo));
  }
  EXPECT_TRUE(core::Is(me.RegisterHeaderExtension({"urn:x:last"}, RTPCodecType::kVideo), ErrNoFreeHeaderExtensionID));
  // Registering a known URI again needs no new ID.
  EXPECT_FALSE(me.RegisterHeaderExtension({std::string(kSDESMidURI)}, RTPCodecType::kAudio));
}

TEST(SettingEngineTest, DefaultsAndOverrides) {
  SettingEngine s;
  EXPECT_EQ(s.EffectiveSRTPProtectionProfiles(),
            (std::vector<SRTPProtectionProfile>{SRTPProtectionProfile::kAEADAES128GCM,
                                                SRTPProtectionProfile::kAES128CMHMACSHA1_80}));
  s.SetSRTPProtectionProfiles({SRTPProtectionProfile::kAES128CMHMACSHA1_80});
  // Setting a list replaces the two defaults; it does not add to them.
  EXPECT_EQ(s.EffectiveSRTPProtectionProfiles().size(), 1u);
  // These are the two-byte profile numbers that DTLS-SRTP sends on the wire, so the enum values
  // must not be renumbered.
  EXPECT_EQ(static_cast<uint16_t>(SRTPProtectionProfile::kAEADAES128GCM), 0x0007);
  EXPECT_EQ(SRTPProtectionProfileName(SRTPProtectionProfile::kAES128CMHMACSHA1_80), "SRTP_AES128_CM_SHA1_80");
  EXPECT_EQ(s.EffectiveEllipticCurves().size(), 3u);
  s.SetDTLSEllipticCurves({EllipticCurve::kP256});
  EXPECT_EQ(s.EffectiveEllipticCurves(), std::vector<EllipticCurve>{EllipticCurve::kP256});
  EXPECT_EQ(EllipticCurveName(EllipticCurve::kP256), "P-256");
  // Three different durations, so that swapped arguments would show up below. Seconds convert to
  // the millisecond fields without loss.
  s.SetICETimeouts(std::chrono::seconds(10), std::chrono::seconds(5), std::chrono::seconds(2));
  EXPECT_EQ(s.ICEDisconnectedTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.ICEFailedTimeout, std::chrono::seconds(5));
  EXPECT_EQ(s.ICEKeepaliveInterval, std::chrono::seconds(2));
}

}  // namespace
}  // namespace webrtc
