/*
 * Exercises the extraction rules in two ways: through SDP text that is assembled and parsed, and
 * through a description whose fields are set directly. The table covers agreement, absence and
 * conflict across levels, and which error is reported when several apply. A further test pins the
 * exact error texts.
 */
#include "sdp/ice_credential.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruzodoz::sdp {
namespace {

// A description with the given session-level lines and one media section per entry.
std::string Description(const std::string& session, const std::vector<std::string>& media) {
  // The session lines follow t= and precede the first m= line, which is what makes them
  // session-level. Each must already end in CRLF, or the next line would run into it.
  std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session;
  for (size_t i = 0; i < media.size(); ++i) {
    // The entry sits between two complete attribute lines, so an empty string still yields a
    // well-formed section without credentials.
    text += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) +
            "\r\n" + media[i] + "a=rtpmap:111 opus/48000/2\r\n";
  }
  return text;
}

std::string Ufrag(const std::string& v) { return "a=ice-ufrag:" + v + "\r\n"; }
std::string Pwd(const std::string& v) { return "a=ice-pwd:" + v + "\r\n"; }

TEST(ExtractICECredentialTest, Table) {
  const std::string pwdA = "pwdAAAAAAAAAAAAAAAAAAAAA", pwdB = "pwdBBBBBBBBBBBBBBBBBBBBB";
  // One row: the inputs to Description and the expected outcome. A default err means success and
  // makes want count; with an error set, want is ignored.
  struct Case {
    const char* name;
    std::string session;
    std::vector<std::string> media;
    ICECredential want;
    core::Error err;
  };
  // In the row where only the first of a level counts, the fragments collected are "first" from
  // the session and "first" from the media section; "second" and "third" are never seen, so
  // nothing conflicts.
  const Case cases[] = {
      {"session pair, media without", Ufrag("sess") + Pwd(pwdA), {"", ""}, {"sess", pwdA}, {}},
      {"same pair in two media", "", {Ufrag("m") + Pwd(pwdA), Ufrag("m") + Pwd(pwdA)}, {"m", pwdA}, {}},
      {"session and media agree", Ufrag("s") + Pwd(pwdA), {Ufrag("s") + Pwd(pwdA)}, {"s", pwdA}, {}},
      {"fragment and password from different media", "", {Ufrag("u"), Pwd(pwdB)}, {"u", pwdB}, {}},
      {"only the first of a level counts", Ufrag("first") + Ufrag("second") + Pwd(pwdA) + Pwd(pwdB),
       {Ufrag("first") + Ufrag("third") + Pwd(pwdA)}, {"first", pwdA}, {}},
      {"no credentials at all", "", {"", ""}, {}, ErrNoICEUfrag},
      {"no media and no credentials", "", {}, {}, ErrNoICEUfrag},
      {"passwords without fragment", "", {Pwd(pwdA), Pwd(pwdB)}, {}, ErrNoICEUfrag},
      {"fragment without password", Ufrag("u"), {""}, {}, ErrNoICEPwd},
      {"conflicting fragments win over conflicting passwords",
       "",
       {Ufrag("one") + Pwd(pwdA), Ufrag("two") + Pwd(pwdB)},
       {},
       ErrConflictingICEUfrag},
      {"session fragment differs from media", Ufrag("s") + Pwd(pwdA), {Ufrag("t")}, {}, ErrConflictingICEUfrag},
      {"fragments compared case-sensitively", "", {Ufrag("abc") + Pwd(pwdA), Ufrag("ABC") + Pwd(pwdA)}, {}, ErrConflictingICEUfrag},
      {"conflicting passwords", "", {Ufrag("u") + Pwd(pwdA), Ufrag("u") + Pwd(pwdB)}, {}, ErrConflictingICEPwd},
      {"session password differs from media", Ufrag("u") + Pwd(pwdA), {Pwd(pwdB)}, {}, ErrConflictingICEPwd},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto parsed = webrtc::sdp::Parse(Description(c.session, c.media));
    // A failed ASSERT leaves the whole test, so the rows after it do not run; a failed EXPECT lets
    // the loop continue.
    ASSERT_TRUE(parsed) << parsed.error().Text();
    auto got = ExtractICECredential(*parsed);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), c.err)) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ExtractICECredentialTest, ErrorTexts) {
  EXPECT_EQ(ErrNoICEUfrag.Text(), "SetRemoteDescription called with no ice-ufrag");
  EXPECT_EQ(ErrNoICEPwd.Text(), "SetRemoteDescription called with no ice-pwd");
  EXPECT_EQ(ErrConflictingICEUfrag.Text(),
            "SetRemoteDescription called with multiple conflicting ice-ufrag values");
  EXPECT_EQ(ErrConflictingICEPwd.Text(),
            "SetRemoteDescription called with multiple conflicting ice-pwd values");
}

// Built directly, so the rule does not lean on how a parser keeps its fields.
TEST(ExtractICECredentialTest, BuiltDescription) {
  webrtc::sdp::SessionDescription d;
  d.Media.resize(3);
  d.Media[1].IceUfrag = "frag";
  d.Media[1].IcePwd = "secretpassword";
  // Section 0 has no credentials and section 2 no password, so the lists are {"frag", "frag"} and
  // {"secretpassword"}: both uniform, and extraction succeeds.
  d.Media[2].IceUfrag = "frag";
  auto got = ExtractICECredential(d);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (ICECredential{"frag", "secretpassword"}));
  // Now the passwords are {"secretpassword", "otherpassword"} while the fragments still agree, so
  // the last check is the one that fails.
  d.Media[2].IcePwd = "otherpassword";
  got = ExtractICECredential(d);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrConflictingICEPwd));
}

}  // namespace
}  // namespace ruzodoz::sdp
