/*
 * Turns media sections into SDP text with Write, or starts from SDP spelled out in the test,
 * passes the text through sdp::Parse and Read and compares the sections that come out. The last
 * two tests call NegotiateCodecs and AnswerDirection directly, without any text. Each parsed
 * description is asserted before it is dereferenced, so a text that does not parse ends its test
 * at once. The tests share no state.
 */
#include "webrtc/pc/jsep.h"

#include <gtest/gtest.h>

namespace webrtc::jsep {
namespace {

// Builds the nested codec record from flat arguments. The channel count comes last and defaults to
// 0, so of the codecs here only Opus has to pass it.
RTPCodecParameters Codec(std::string mime, uint32_t rate, uint8_t pt, std::string fmtp = "",
                         std::vector<RTCPFeedback> fb = {}, uint16_t ch = 0) {
  return RTPCodecParameters{RTPCodecCapability{std::move(mime), rate, ch, std::move(fmtp),
                                               std::move(fb)},
                            pt};
}

TEST(Jsep, WrittenOfferReadsBack) {
  TransportInfo t;
  t.ufrag = "ufrg";
  t.pwd = "password-of-twenty-two";
  t.fingerprint = "AA:BB:CC";
  t.setup = "actpass";
  t.candidates.push_back(*sdp::ParseCandidate("candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"));
  MediaSection audio{"0", RTPCodecType::kAudio};
  audio.codecs = {Codec("audio/opus", 48000, 111, "minptime=10;useinbandfec=1",
                        {{"transport-cc", ""}}, 2)};
  audio.extensions = {{"urn:ietf:params:rtp-hdrext:ssrc-audio-level", 1}};
  audio.direction = RTPTransceiverDirection::kSendOnly;
  audio.send = SendInfo{"stream", "TR_audio", "cname1", {{1111, ""}}};
  MediaSection video{"1", RTPCodecType::kVideo};
  video.codecs = {Codec("video/VP8", 90000, 96, "", {{"nack", ""}, {"nack", "pli"}})};
  video.direction = RTPTransceiverDirection::kRecvOnly;
  MediaSection data{"2"};
  data.data = true;

  std::string text = Write(42, 2, t, {audio, video, data});
  auto parsed = sdp::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().Text() << "\n" << text;
  ASSERT_EQ(parsed->Groups.size(), 1u);
  // Write puts the mids of all three sections into one group, in section order.
  EXPECT_EQ(parsed->Groups[0].IDs, (std::vector<std::string>{"0", "1", "2"}));
  auto rd = Read(*parsed);
  ASSERT_TRUE(rd) << rd.error().Text();
  EXPECT_EQ(rd->transport.ufrag, "ufrg");
  EXPECT_EQ(rd->transport.fingerprint, "AA:BB:CC");
  EXPECT_EQ(rd->transport.setup, "actpass");
  ASSERT_EQ(rd->transport.candidates.size(), 1u);
  ASSERT_EQ(rd->sections.size(), 3u);
  const auto& a = rd->sections[0];
  EXPECT_EQ(a.section.kind, RTPCodecType::kAudio);
  EXPECT_EQ(a.section.direction, RTPTransceiverDirection::kSendOnly);
  EXPECT_EQ(a.section.codecs, audio.codecs);
  EXPECT_EQ(a.section.extensions, audio.extensions);
  ASSERT_EQ(a.streams.size(), 1u);
  EXPECT_EQ(a.streams[0].ssrc, 1111u);
  EXPECT_EQ(a.streams[0].streamID, "stream");
  EXPECT_EQ(a.streams[0].trackID, "TR_audio");
  EXPECT_EQ(rd->sections[1].section.codecs, video.codecs);
  // The video section only receives, so it has no stream to announce.
  EXPECT_TRUE(rd->sections[1].streams.empty());
  EXPECT_TRUE(rd->sections[2].section.data);
  // Neither value was set above, so both come from the defaults used when the text is written or
  // read.
  EXPECT_EQ(rd->sections[2].sctpPort, 5000);
  EXPECT_EQ(rd->sections[2].maxMessageSize, 262144u);
}

TEST(Jsep, SimulcastSendLayers) {
  TransportInfo t{"u", "p", "FP", "actpass"};
  MediaSection v{"0", RTPCodecType::kVideo};
  v.codecs = {Codec("video/VP8", 90000, 96)};
  v.direction = RTPTransceiverDirection::kSendOnly;
  // All three layers carry SSRC 0, so only their RIDs tell them apart after the round trip.
  v.send = SendInfo{"s", "t", "c", {{0, "q"}, {0, "h"}, {0, "f"}}};
  auto parsed = sdp::Parse(Write(1, 1, t, {v}));
  ASSERT_TRUE(parsed);
  auto rd = Read(*parsed);
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->sections[0].sendRids, (std::vector<std::string>{"q", "h", "f"}));
  EXPECT_TRUE(rd->sections[0].recvRids.empty()) << "a send list accepts nothing";
}

TEST(Jsep, SimulcastRecvListLeavesPausedLayersOut) {
  // The text ends inside the video section, so the lines of each case are appended as attributes
  // of that section. ICE credentials and fingerprint stand at session level.
  const std::string head =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
      "a=fingerprint:sha-256 AA\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
      "a=rtpmap:96 VP8/90000\r\na=recvonly\r\n";
  // A "~" marks a layer as paused, so "q;~h;f" gives q and f. A comma separates alternatives
  // within one layer, and both of them count: "q,x" gives q and x. Without a simulcast line the
  // list stays empty.
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> want;
  } cases[] = {
      {"all", "a=rid:q recv\r\na=rid:h recv\r\na=rid:f recv\r\na=simulcast:recv q;h;f\r\n", {"q", "h", "f"}},
      {"paused", "a=rid:q recv\r\na=rid:h recv\r\na=rid:f recv\r\na=simulcast:recv q;~h;f\r\n", {"q", "f"}},
      {"alternatives", "a=rid:q recv\r\na=rid:x recv\r\na=simulcast:recv q,x\r\n", {"q", "x"}},
      {"none", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = sdp::Parse(head + c.lines);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    auto rd = Read(*parsed);
    ASSERT_TRUE(rd) << rd.error().Text();
    EXPECT_EQ(rd->sections[0].recvRids, c.want);
    EXPECT_TRUE(rd->sections[0].sendRids.empty());
  }
}

TEST(Jsep, ReadRejectsDescriptionsWithoutTransport) {
  // Each of the three texts lacks exactly one thing that Read insists on, and all of them still
  // parse, so the error comes from Read and not from the parser.
  const char* no_fp =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  auto p = sdp::Parse(no_fp);
  ASSERT_TRUE(p);
  EXPECT_TRUE(core::Is(Read(*p).error(), ErrNoFingerprint));
  const char* no_ice =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\na=fingerprint:sha-256 AA\r\n";
  p = sdp::Parse(no_ice);
  ASSERT_TRUE(p);
  EXPECT_TRUE(core::Is(Read(*p).error(), ErrNoICECredentials));
  const char* no_mid =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
      "a=fingerprint:sha-256 AA\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
  p = sdp::Parse(no_mid);
  ASSERT_TRUE(p);
  EXPECT_TRUE(core::Is(Read(*p).error(), ErrNoMid));
}

TEST(Jsep, PortZeroRejectsOnlyUnbundledSections) {
  // Both later sections have port 0. The data section is also in the BUNDLE group and marked
  // bundle-only, so it counts as accepted; the audio section has neither and is rejected.
  const char* text =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE v d\r\n"
      "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AA\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=rtpmap:96 VP8/90000\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\na=bundle-only\r\n"
      "a=sctp-port:5000\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:a\r\n";
  auto p = sdp::Parse(text);
  ASSERT_TRUE(p) << p.error().Text();
  auto rd = Read(*p);
  ASSERT_TRUE(rd) << rd.error().Text();
  EXPECT_FALSE(rd->sections[0].section.rejected);
  EXPECT_FALSE(rd->sections[1].section.rejected);  // bundle-only
  EXPECT_TRUE(rd->sections[2].section.rejected);
}

TEST(Jsep, NegotiateCodecsKeepsRemoteOrderAndPayloadTypes) {
  // We list VP8 first and the remote lists H264 first; the result follows the remote. AV1 is
  // missing here and so drops out.
  std::vector<RTPCodecParameters> local = {
      Codec("video/VP8", 90000, 96, "", {{"nack", ""}, {"transport-cc", ""}}),
      Codec("video/H264", 90000, 102,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
  };
  std::vector<RTPCodecParameters> remote = {
      Codec("video/H264", 90000, 100, "packetization-mode=0;profile-level-id=42e01f"),
      Codec("video/H264", 90000, 101, "packetization-mode=1;profile-level-id=42e01f"),
      Codec("video/vp8", 90000, 97, "", {{"nack", ""}, {"goog-remb", ""}}),
      Codec("video/AV1", 90000, 45),
  };
  auto got = NegotiateCodecs(local, remote);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].PayloadType, 101);  // packetization-mode 0 does not match ours
  // The remote writes "video/vp8" in lower case and still matches; its number 97 replaces our 96.
  EXPECT_EQ(got[1].PayloadType, 97);
  // Only feedback known to both sides is left: nack is shared, transport-cc is ours alone and
  // goog-remb theirs alone.
  EXPECT_EQ(got[1].Capability.RTCPFeedback, (std::vector<RTCPFeedback>{{"nack", ""}}));
}

TEST(Jsep, Directions) {
  using D = RTPTransceiverDirection;
  // The answer mirrors the remote's direction and sends only if we have a sender: sendrecv without
  // one becomes recvonly, and recvonly without one leaves nothing to do, so inactive.
  struct Case {
    D remote;
    bool sender;
    D want;
  } cases[] = {
      {D::kSendRecv, true, D::kSendRecv},  {D::kSendRecv, false, D::kRecvOnly},
      {D::kSendOnly, true, D::kRecvOnly},  {D::kRecvOnly, true, D::kSendOnly},
      {D::kRecvOnly, false, D::kInactive}, {D::kInactive, true, D::kInactive},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnswerDirection(c.remote, c.sender), c.want)
        << static_cast<int>(c.remote) << " " << c.sender;
  }
}

}  // namespace
}  // namespace webrtc::jsep
