// Hostile input for the parser: random bytes, truncations and mutations of a valid offer.
// Whatever parses must write out as a description that parses again to the same text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "webrtc/sdp/sdp.h"

namespace webrtc::sdp {
namespace {

// The attributes stand in the order Marshal writes them, since SeedParses compares the output with
// this text byte for byte. An attribute added here has to go where Marshal would put it.
const char* const kSeedOffer =
    "v=0\r\n"
    "o=- 77 3 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic: WMS s\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:uf\r\n"
    "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1/recvonly urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=sendrecv\r\n"
    "a=msid:s t\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=ssrc-group:FID 5 6\r\n"
    "a=ssrc:5 cname:c\r\n"
    "a=rid:q send pt=111\r\n"
    "a=simulcast:send q;~h recv r,s\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ srflx raddr 0.0.0.0 rport 9 generation 0\r\n"
    "a=end-of-candidates\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:65536\r\n";

// Parsing must never crash; a success must be a fixed point of write-then-parse.
void Check(const std::string& input) {
  auto sd = Parse(input);
  if (!sd) {
    EXPECT_TRUE(core::Is(sd.error(), ErrInvalidSDP));
    return;
  }
  std::string once = sd->Marshal();
  auto again = Parse(once);
  // ASSERT returns only from Check, so after a failure the calling loop goes on with its next
  // input.
  ASSERT_TRUE(again) << "rewrite of accepted input failed: " << again.error().Text() << "\n" << once;
  // Compared with the first rewrite and not with the input, whose line order and line endings
  // Marshal may change.
  EXPECT_EQ(again->Marshal(), once);
}

TEST(SdpFuzzTest, SeedParses) {
  auto sd = Parse(kSeedOffer);
  ASSERT_TRUE(sd) << sd.error().Text();
  EXPECT_EQ(sd->Marshal(), kSeedOffer);
}

TEST(SdpFuzzTest, EveryTruncation) {
  std::string seed = kSeedOffer;
  // n runs from the empty string up to the whole seed, so cuts fall inside every line, also
  // between CR and LF.
  for (size_t n = 0; n <= seed.size(); ++n) Check(seed.substr(0, n));
}

TEST(SdpFuzzTest, RandomBytes) {
  // The seed is fixed, so a run repeats the same inputs with the same standard library.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> len(0, 300), byte(0, 255);
  for (int i = 0; i < 3000; ++i) {
    std::string s(len(rng), '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    if (i % 2 == 0) s = "v=0\r\n" + s;  // get past the first check half of the time
    Check(s);
  }
}

TEST(SdpFuzzTest, MutatedOffer) {
  std::mt19937 rng(777);
  const std::string seed = kSeedOffer;
  const std::string alphabet = " :/;,*~=-\r\n0123456789abcxyzAB\t\x00\xff";
  std::uniform_int_distribution<size_t> pos(0, seed.size() - 1), pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> edits(1, 6), kind(0, 2);
  for (int i = 0; i < 4000; ++i) {
    std::string s = seed;
    // One to six edits; erasing may use up the string, and then p could not be taken modulo its
    // size.
    for (int e = edits(rng); e > 0 && !s.empty(); --e) {
      // pos covers the seed's length while s grows and shrinks, so the modulo brings the index
      // back into s: an index equal to s.size() becomes 0.
      size_t p = pos(rng) % s.size();
      switch (kind(rng)) {
        case 0: s[p] = alphabet[pick(rng)]; break;
        // Erases one to five bytes, p = 7 giving 1 + 7 % 5 = 3; erase stops at the end of the
        // string by itself.
        case 1: s.erase(p, 1 + p % 5); break;
        default: s.insert(p, 1, alphabet[pick(rng)]); break;
      }
    }
    Check(s);
  }
}

TEST(SdpFuzzTest, RandomKnownAttributes) {
  std::mt19937 rng(4242);
  const std::vector<std::string> keys = {
      "mid", "msid", "rtpmap", "fmtp", "rtcp-fb", "extmap", "ssrc", "ssrc-group", "rid",
      "simulcast", "sctp-port", "max-message-size", "candidate", "ice-ufrag", "ice-pwd",
      "fingerprint", "setup", "group", "msid-semantic", "sendrecv", "end-of-candidates"};
  const std::vector<std::string> words = {"0", "1", "96", "127", "128", "65535", "4294967296",
                                          "opus/48000/2", "VP8/90000", "*", "nack", "pli", "send",
                                          "recv", "a;b", "~x,y", "typ", "host", "raddr", "urn:x",
                                          "1/sendonly", "-1", "", ":", "  "};
  std::uniform_int_distribution<size_t> k(0, keys.size() - 1), w(0, words.size() - 1);
  std::uniform_int_distribution<int> nwords(0, 9), nlines(1, 12), where(0, 1);
  for (int i = 0; i < 3000; ++i) {
    std::string s = "v=0\r\n";
    for (int l = nlines(rng); l > 0; --l) {
      // Before about half of the attributes a new m= section starts, so the same keys turn up at
      // session level and in media sections.
      if (where(rng)) s += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
      s += "a=" + keys[k(rng)];
      int n = nwords(rng);
      // With no words the attribute has no colon either, as in a=mid; the empty word in the list
      // can give the other case, a=mid: with nothing after it.
      if (n) s += ":";
      for (int j = 0; j < n; ++j) s += (j ? " " : "") + words[w(rng)];
      s += "\r\n";
    }
    Check(s);
    Check(s.substr(0, s.size() / 2));
  }
}

}  // namespace
}  // namespace webrtc::sdp
