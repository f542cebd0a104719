/*
 * Checks the session description parser and writer and the candidate parser against fixed texts.
 * kOffer feeds the round trip, the typed-field checks and the attribute lookup, so a change to one
 * of its lines has to be carried into the expectations of those tests. Other tests build their own
 * text: one in a different line order, a table of malformed descriptions, and a description filled
 * in code and written out. The candidate tests compare whole Candidate values with their text in
 * both directions. Errors are checked by identity through core::Is, and in one test by their text.
 */
#include "webrtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webrtc::sdp {
namespace {

// Ends every line with CRLF, the last one too, as Marshal does; without that the byte comparison
// with kOffer would fail.
std::string Crlf(std::vector<std::string> lines) {
  std::string out;
  for (auto& l : lines) out += l + "\r\n";
  return out;
}

// An offer written in the order Marshal uses, so the text must come back byte for byte.
const std::string kOffer = Crlf({
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0 1 2",
    "a=extmap-allow-mixed",
    "a=msid-semantic: WMS stream-a",
    "a=x-session-note:kept",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 9 0",
    "c=IN IP4 0.0.0.0",
    "a=ice-ufrag:Ab3d",
    "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9",
    "a=setup:actpass",
    "a=mid:0",
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
    "a=extmap:2/sendonly http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time",
    "a=sendrecv",
    "a=msid:stream-a track-audio",
    "a=rtcp-mux",
    "a=rtpmap:111 opus/48000/2",
    "a=rtcp-fb:111 transport-cc",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "a=rtpmap:9 G722/8000",
    "a=rtpmap:0 PCMU/8000",
    "a=ssrc:1001 cname:cn-1",
    "a=ssrc:1001 msid:stream-a track-audio",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host generation 0 ufrag Ab3d",
    "a=end-of-candidates",
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102",
    "c=IN IP4 0.0.0.0",
    "b=AS:2000",
    "a=ice-ufrag:Ab3d",
    "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd",
    "a=setup:actpass",
    "a=mid:1",
    "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid",
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
    "a=sendonly",
    "a=msid:stream-a track-video",
    "a=rtcp-mux",
    "a=rtcp-rsize",
    "a=rtcp-fb:* ccm fir",
    "a=rtpmap:96 VP8/90000",
    "a=rtcp-fb:96 nack",
    "a=rtcp-fb:96 nack pli",
    "a=rtpmap:102 H264/90000",
    "a=rtcp-fb:102 nack",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    "a=ssrc-group:FID 2001 2002",
    "a=ssrc:2001 cname:cn-1",
    "a=rid:q send pt=96;max-width=320",
    "a=rid:h send",
    "a=rid:f send",
    "a=simulcast:send q;~h;f,x",
    "a=x-google-flag:conference",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
    "c=IN IP4 0.0.0.0",
    "a=ice-ufrag:Ab3d",
    "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd",
    "a=setup:actpass",
    "a=mid:2",
    "a=sctp-port:5000",
    "a=max-message-size:262144",
});

TEST(SdpTest, OfferRoundTripsByteForByte) {
  auto sd = Parse(kOffer);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful result here or in the tests below.
  ASSERT_TRUE(sd) << sd.error().Text();
  EXPECT_EQ(sd->Marshal(), kOffer);
}

TEST(SdpTest, OfferFieldsAreTyped) {
  auto sd = Parse(kOffer);
  ASSERT_TRUE(sd) << sd.error().Text();
  EXPECT_EQ(sd->Orig.SessionID, 4611731400430051336ULL);
  EXPECT_EQ(sd->Orig.SessionVersion, 2u);
  ASSERT_EQ(sd->Groups.size(), 1u);
  EXPECT_EQ(sd->Groups[0].Semantics, "BUNDLE");
  EXPECT_EQ(sd->Groups[0].IDs, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(sd->ExtmapAllowMixed);
  ASSERT_TRUE(sd->MsidSemanticAttr);
  EXPECT_EQ(sd->MsidSemanticAttr->Semantic, "WMS");
  // Only x-session-note has no field of its own at session level; the other a= lines have gone
  // into typed fields and must not show up here as well.
  ASSERT_EQ(sd->Attributes.size(), 1u);
  EXPECT_EQ(sd->Attributes[0], (Attribute{"x-session-note", "kept", true}));
  ASSERT_EQ(sd->Media.size(), 3u);

  const auto& audio = sd->Media[0];
  EXPECT_EQ(audio.Media, "audio");
  EXPECT_EQ(audio.Formats, (std::vector<std::string>{"111", "9", "0"}));
  EXPECT_EQ(audio.Mid, "0");
  EXPECT_EQ(audio.Dir, Direction::kSendRecv);
  EXPECT_EQ(audio.IceUfrag, "Ab3d");
  EXPECT_EQ(audio.IceOptions, "trickle");
  ASSERT_EQ(audio.Fingerprints.size(), 1u);
  EXPECT_EQ(audio.Fingerprints[0].Algorithm, "sha-256");
  EXPECT_TRUE(audio.RtcpMux);
  EXPECT_FALSE(audio.RtcpRsize);
  const RtpMap* opus = audio.FindRtpMap(111);
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->EncodingName, "opus");
  EXPECT_EQ(opus->ClockRate, 48000u);
  EXPECT_EQ(opus->Channels, std::optional<uint16_t>(2));
  // G722/8000 names no channel count, so Channels stays unset instead of being filled with 1.
  EXPECT_FALSE(audio.FindRtpMap(9)->Channels);
  EXPECT_EQ(audio.FmtpFor(111), "minptime=10;useinbandfec=1");
  EXPECT_EQ(audio.FmtpFor(9), "");
  ASSERT_EQ(audio.ExtMaps.size(), 2u);
  EXPECT_EQ(audio.ExtMaps[1].ID, 2);
  EXPECT_EQ(audio.ExtMaps[1].Dir, Direction::kSendOnly);
  // Both a=ssrc lines carry 1001, yet each is an entry of its own. The second one splits into
  // 1001, msid and the rest, which keeps its inner space.
  ASSERT_EQ(audio.Ssrcs.size(), 2u);
  EXPECT_EQ(audio.Ssrcs[1].Attribute, "msid");
  EXPECT_EQ(audio.Ssrcs[1].Value, "stream-a track-audio");
  ASSERT_EQ(audio.Candidates.size(), 1u);
  EXPECT_EQ(audio.Candidates[0].Port, 50000);
  EXPECT_TRUE(audio.EndOfCandidates);
  // a=rtcp is the one line of this section without a typed field, so it is kept as a plain
  // attribute.
  ASSERT_EQ(audio.Attributes.size(), 1u);
  EXPECT_EQ(audio.Attributes[0].Key, "rtcp");

  const auto& video = sd->Media[1];
  EXPECT_EQ(video.Dir, Direction::kSendOnly);
  EXPECT_TRUE(video.RtcpRsize);
  auto fb = video.FeedbackFor(96);
  ASSERT_EQ(fb.size(), 3u);  // "*" plus its own two
  EXPECT_EQ(fb[0].Type, "ccm");
  EXPECT_EQ(fb[2].Parameter, "pli");
  // One line for payload type 102 and the one for *, which counts for it too.
  EXPECT_EQ(video.FeedbackFor(102).size(), 2u);
  ASSERT_EQ(video.SsrcGroups.size(), 1u);
  EXPECT_EQ(video.SsrcGroups[0].SSRCs, (std::vector<uint32_t>{2001, 2002}));
  ASSERT_EQ(video.Rids.size(), 3u);
  EXPECT_EQ(video.Rids[0].Restrictions, "pt=96;max-width=320");
  ASSERT_TRUE(video.SimulcastAttr);
  // Semicolons separate streams and commas separate alternatives for one stream, so q;~h;f,x gives
  // three lists, of which the last holds f and x. The ~ sets Paused.
  ASSERT_EQ(video.SimulcastAttr->Send.size(), 3u);
  EXPECT_TRUE(video.SimulcastAttr->Send[1][0].Paused);
  ASSERT_EQ(video.SimulcastAttr->Send[2].size(), 2u);
  // x has no a=rid line in kOffer; the parser accepts such a rid without looking for its
  // declaration.
  EXPECT_EQ(video.SimulcastAttr->Send[2][1].Rid, "x");
  EXPECT_TRUE(video.SimulcastAttr->Recv.empty());
  ASSERT_EQ(video.Bandwidth.size(), 1u);

  const auto& app = sd->Media[2];
  EXPECT_EQ(app.Proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(app.Formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(app.SctpPort, std::optional<uint16_t>(5000));
  EXPECT_EQ(app.MaxMessageSize, std::optional<uint64_t>(262144));
}

// Input in another order and with LF endings: the parsed form survives a write and re-read.
TEST(SdpTest, ReorderedInputSurvivesRewrite) {
  // The lines are out of Marshal's order: a=fmtp:98 stands before its a=rtpmap, a=rtpmap:96 before
  // a=rtpmap:98 although m= lists 98 first, and unknown attributes stand between known ones.
  std::string text =
      "v=0\n"
      "o=alice 1 1 IN IP4 10.0.0.1\n"
      "s=call\n"
      "i=about\n"
      "t=0 0\n"
      "a=ice-lite\n"
      "a=ice-ufrag:sess\n"
      "a=ice-pwd:sesspwdsesspwdsesspwd12\n"
      "a=fingerprint:sha-256 AA:BB\n"
      "a=setup:passive\n"
      "a=zzz\n"
      "m=video 50000 UDP/TLS/RTP/SAVPF 98 96\n"
      "a=rtcp-mux\n"
      "a=fmtp:98 profile-id=0\n"
      "a=rtpmap:96 VP8/90000\n"
      "a=unknown-1:a b c\n"
      "a=recvonly\n"
      "a=rtpmap:98 VP9/90000\n"
      "a=unknown-2\n"
      "a=mid:v\n"
      "a=simulcast:recv a;b send c\n"
      "a=sendonly\n";
  auto sd = Parse(text);
  ASSERT_TRUE(sd) << sd.error().Text();
  EXPECT_TRUE(sd->IceLite);
  EXPECT_EQ(sd->Setup, "passive");
  ASSERT_EQ(sd->Info.size(), 1u);
  const auto& m = sd->Media[0];
  EXPECT_EQ(m.Port, 50000);
  EXPECT_EQ(m.Dir, Direction::kRecvOnly);
  // The second direction is not lost: it stays a plain attribute after the others.
  ASSERT_EQ(m.Attributes.size(), 3u);
  EXPECT_EQ(m.Attributes[0].Key, "unknown-1");
  EXPECT_EQ(m.Attributes[0].Value, "a b c");
  // A line without a colon gives an empty value and false, which keeps a=unknown-2 apart from
  // a=unknown-2: with nothing after the colon.
  EXPECT_EQ(m.Attributes[1], (Attribute{"unknown-2", "", false}));
  EXPECT_EQ(m.Attributes[2].Key, "sendonly");
  // One line holds both directions, recv first: a;b gives two recv streams and c one send stream.
  EXPECT_EQ(m.SimulcastAttr->Recv.size(), 2u);
  EXPECT_EQ(m.SimulcastAttr->Send.size(), 1u);

  std::string out = sd->Marshal();
  EXPECT_EQ(out.find("\n\n"), std::string::npos);
  for (size_t p = out.find('\n'); p != std::string::npos; p = out.find('\n', p + 1)) {
    ASSERT_GT(p, 0u);
    EXPECT_EQ(out[p - 1], '\r');
  }
  // Codec lines come out grouped by payload type in m= order.
  EXPECT_LT(out.find("a=rtpmap:98"), out.find("a=fmtp:98"));
  // 98 comes before 96 because the m= line lists them so, not by number.
  EXPECT_LT(out.find("a=fmtp:98"), out.find("a=rtpmap:96"));
  auto again = Parse(out);
  ASSERT_TRUE(again) << again.error().Text();
  // Compared with out and not with text: after one rewrite the order and the CRLF endings are
  // settled, so a second pass must change nothing.
  EXPECT_EQ(again->Marshal(), out);
  EXPECT_EQ(again->Media[0].Attributes, m.Attributes);
  EXPECT_EQ(again->Attributes, sd->Attributes);
  EXPECT_EQ(again->Info, sd->Info);
}

TEST(SdpTest, AllAttributesGivesFirstCredentialPerLevel) {
  auto sd = Parse(kOffer);
  ASSERT_TRUE(sd);
  // The session part of kOffer has no a=ice-ufrag, and the lookup does not go down into the media
  // sections.
  EXPECT_FALSE(sd->AttributeValue("ice-ufrag"));
  EXPECT_EQ(sd->Media[0].AttributeValue("ice-ufrag"), std::optional<std::string>("Ab3d"));
  EXPECT_EQ(sd->Media[0].AttributeValue("ice-pwd"), std::optional<std::string>("pwdpwdpwdpwdpwdpwdpwdpwd"));
  EXPECT_EQ(sd->Media[2].AttributeValue("sctp-port"), std::optional<std::string>("5000"));

  // A repeated ice-ufrag in one section is kept after the typed one, so a conflict stays visible.
  auto dup = Parse("v=0\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:one\r\na=ice-ufrag:two\r\n");
  // This text has no o=, s= or t= line, and the parser takes it all the same.
  ASSERT_TRUE(dup) << dup.error().Text();
  EXPECT_EQ(dup->Media[0].IceUfrag, "one");
  std::vector<std::string> ufrags;
  // Collected in the order AllAttributes gives them, so the comparison also checks that the typed
  // value comes before the repeated one.
  for (const auto& a : dup->Media[0].AllAttributes()) {
    if (a.Key == "ice-ufrag") ufrags.push_back(a.Value);
  }
  EXPECT_EQ(ufrags, (std::vector<std::string>{"one", "two"}));
}

TEST(SdpTest, MalformedInputIsAnError) {
  struct Case {
    const char* name;
    std::string text;
  };
  // head and m are well formed, so in the cases built on them the fault is in the last line alone.
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string m = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  // Some values lie outside their range: payload type 128 does not fit into 7 bits, 70000 is above
  // the largest port 65535, and extmap ids start at 1. Others leave out a required part, such as
  // the clock rate in a=rtpmap:96 VP8.
  std::vector<Case> cases = {
      {"empty", ""},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n"},
      {"version 1", "v=1\r\n"},
      {"second version", head + "v=0\r\n"},
      {"not type=value", head + "hello\r\n"},
      {"upper-case type", head + "A=foo\r\n"},
      {"bad origin", "v=0\r\no=- x 1 IN IP4 0.0.0.0\r\n"},
      {"short origin", "v=0\r\no=- 1 1 IN IP4\r\n"},
      {"bad timing", head + "t=0\r\n"},
      {"bad connection", head + "c=IN IP4\r\n"},
      {"bad m= port", head + "m=video x UDP 96\r\n"},
      {"port too big", head + "m=video 70000 UDP 96\r\n"},
      {"short m= line", head + "m=video 9\r\n"},
      {"rtpmap no rate", head + m + "a=rtpmap:96 VP8\r\n"},
      {"rtpmap pt 128", head + m + "a=rtpmap:128 VP8/90000\r\n"},
      {"rtpmap negative", head + m + "a=rtpmap:-1 VP8/90000\r\n"},
      {"rtpmap bad channels", head + m + "a=rtpmap:96 opus/48000/x\r\n"},
      {"fmtp bad pt", head + m + "a=fmtp:abc x=1\r\n"},
      {"rtcp-fb no type", head + m + "a=rtcp-fb:96\r\n"},
      {"extmap id 0", head + m + "a=extmap:0 urn:x\r\n"},
      {"extmap bad direction", head + m + "a=extmap:1/sideways urn:x\r\n"},
      {"extmap no uri", head + m + "a=extmap:1\r\n"},
      {"ssrc not number", head + m + "a=ssrc:abc cname:x\r\n"},
      {"ssrc no attribute", head + m + "a=ssrc:1\r\n"},
      {"ssrc-group bad id", head + m + "a=ssrc-group:FID 1 x\r\n"},
      {"rid bad direction", head + m + "a=rid:q sideways\r\n"},
      {"simulcast odd", head + m + "a=simulcast:send\r\n"},
      {"simulcast empty rid", head + m + "a=simulcast:send a;;b\r\n"},
      {"simulcast bad word", head + m + "a=simulcast:both a\r\n"},
      {"sctp-port text", head + m + "a=sctp-port:abc\r\n"},
      {"max-message-size neg", head + m + "a=max-message-size:-5\r\n"},
      {"bad candidate", head + m + "a=candidate:1 1 udp x 1.2.3.4 5 typ host\r\n"},
      {"empty mid", head + m + "a=mid:\r\n"},
      {"bad fingerprint", head + "a=fingerprint:sha-256\r\n"},
      {"empty attribute name", head + "a=:x\r\n"},
      {"bad group", head + "a=group:\r\n"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidSDP)) << c.name << ": " << r.error().Text();
  }
}

TEST(SdpTest, ErrorNamesTheLine) {
  auto r = Parse("v=0\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU\r\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("line 4"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("rtpmap"), std::string::npos) << r.error().Text();
}

TEST(SdpTest, DefaultsMarshalToAValidDescription) {
  SessionDescription sd;
  MediaDescription m;
  m.Media = "application";
  m.Proto = "UDP/DTLS/SCTP";
  m.Formats = {"webrtc-datachannel"};
  m.Mid = "0";
  m.SctpPort = 5000;
  sd.Media.push_back(m);
  std::string text = sd.Marshal();
  EXPECT_TRUE(text.starts_with("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n")) << text;
  auto back = Parse(text);
  ASSERT_TRUE(back) << back.error().Text();
  // Fields left alone above must come back equal too: Marshal may not write a line that parses
  // into something m does not hold.
  EXPECT_EQ(back->Media[0], m);
  ASSERT_EQ(back->Timings.size(), 1u);
}

// ---- candidates ----

TEST(CandidateTest, ParsesAndMarshalsEveryForm) {
  struct Case {
    std::string text;
    Candidate want;
  };
  Candidate host;
  host.Foundation = "842163049";
  host.Component = 1;
  host.Protocol = "udp";
  host.Priority = 1677729535;
  host.Address = "127.0.0.1";
  host.Port = 54321;
  host.Type = "host";
  host.Generation = 0;
  host.Ufrag = "Ab3d";
  host.NetworkCost = 999;

  // No generation, ufrag or network cost is set, and Marshal must leave those words out of the
  // text.
  Candidate srflx;
  srflx.Foundation = "2";
  srflx.Component = 2;
  srflx.Protocol = "udp";
  srflx.Priority = 1686052607;
  srflx.Address = "198.51.100.7";
  srflx.Port = 61000;
  srflx.Type = "srflx";
  srflx.RelatedAddress = "192.168.1.2";
  srflx.RelatedPort = 50000;

  // Component is left alone although the text says 1, so this row relies on 1 being the default.
  Candidate tcp;
  tcp.Foundation = "3";
  tcp.Protocol = "tcp";
  tcp.Priority = 1518280447;
  tcp.Address = "abcd-ef.local";
  // The address is kept as text, so an mDNS name ending in .local passes where an IP address
  // usually stands.
  tcp.Port = 9;
  tcp.Type = "host";
  tcp.TCPType = "active";
  tcp.NetworkID = 1;
  // A key without a field of its own goes into Extensions together with its value and is written
  // back at the end.
  tcp.Extensions = {{"x-custom", "v"}};

  std::vector<Case> cases = {
      {"candidate:842163049 1 udp 1677729535 127.0.0.1 54321 typ host generation 0 ufrag Ab3d network-cost 999",
       host},
      {"candidate:2 2 udp 1686052607 198.51.100.7 61000 typ srflx raddr 192.168.1.2 rport 50000", srflx},
      {"candidate:3 1 tcp 1518280447 abcd-ef.local 9 typ host tcptype active network-id 1 x-custom v",
       tcp},
  };
  for (const auto& c : cases) {
    for (std::string prefix : {"", "a="}) {
      auto got = ParseCandidate(prefix + c.text);
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
    // Without the "candidate:" prefix too (as trickle messages sometimes carry it).
    auto bare = ParseCandidate(c.text.substr(10));
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, c.want);
    // Marshal writes the candidate: prefix but no a=, so the comparison is with c.text alone.
    EXPECT_EQ(c.want.Marshal(), c.text);
  }
}

TEST(CandidateTest, RejectsMalformed) {
  // 4294967296 is 2^32, one above the largest priority, and 65536 is one above the largest port.
  // The last two rows have a known key with a value that is not an unsigned number.
  for (std::string bad : {
           "",
           "candidate:1 1 udp 5 1.2.3.4 5000 host",              // no typ keyword
           "candidate:1 1 udp 5 1.2.3.4 5000 typ",               // too few fields
           "candidate:1 x udp 5 1.2.3.4 5000 typ host",          // component
           "candidate:1 1 udp 4294967296 1.2.3.4 5000 typ host", // priority over 32 bits
           "candidate:1 1 udp 5 1.2.3.4 65536 typ host",         // port
           "candidate:1 1 udp 5 1.2.3.4 5000 typ host raddr",    // dangling key
           "candidate:1 1 udp 5 1.2.3.4 5000 typ srflx rport x",
           "candidate:1 1 udp 5 1.2.3.4 5000 typ host generation -1",
       }) {
    auto r = ParseCandidate(bad);
    ASSERT_FALSE(r) << bad;
    // A candidate parsed on its own fails with ErrInvalidCandidate; the same kind of line inside a
    // description has to match ErrInvalidSDP, as MalformedInputIsAnError checks.
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidCandidate)) << bad;
  }
}

}  // namespace
}  // namespace webrtc::sdp
