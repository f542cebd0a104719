/*
 * Exercises the loggers through their sinks: the in-memory one to look at fields and levels, a
 * string stream to look at finished lines. Tables of cases cover the escaping and cutting of
 * values. Lines with a time prefix are matched by regex, since the time differs on each run. The
 * last test has several threads write through one logger.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

namespace core {
namespace {

TEST(Logger, FieldsInOrderWithFixedValuesFirst) {
  auto sink = std::make_shared<MemoryLogSink>();
  Logger base(sink);
  // The bool is passed as such and becomes the text "true", which the expected fields below rely
  // on.
  Logger log = base.WithValues("participant", "alice", "isLocal", true);
  log.Infow("published track", "name", "cam", "width", 320);
  log.Warnw("could not send", Error::New("boom"), "trackID", std::string("TR_x"));
  auto e = sink->Entries();
  // ASSERT, because the lines below index the entries.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].level, LogLevel::kInfo);
  EXPECT_EQ(e[0].msg, "published track");
  EXPECT_EQ(e[0].fields, (LogFields{{"participant", "alice"}, {"isLocal", "true"},
                                   {"name", "cam"}, {"width", "320"}}));
  EXPECT_EQ(e[1].error, "boom");
  EXPECT_EQ(e[1].Field("trackID"), "TR_x");
  // The base logger is unchanged by WithValues.
  base.Infow("plain");
  EXPECT_TRUE(sink->Entries()[2].fields.empty());
}

TEST(Logger, LevelFilterAppliesBeforeFormatting) {
  auto sink = std::make_shared<MemoryLogSink>(LogLevel::kInfo);
  Logger log(sink);
  log.Debugw("hidden", "k", 1);
  // Warnw and Errorw take the error as a parameter of its own, so a line without one passes an
  // empty Error.
  log.Errorw("shown", Error());
  ASSERT_EQ(sink->Entries().size(), 1u);
  EXPECT_EQ(sink->Entries()[0].msg, "shown");
}

TEST(Logger, StreamSinkLineFormat) {
  std::ostringstream out;
  Logger log(std::make_shared<StreamLogSink>(out));
  // StreamLogSink takes kInfo as its minimum by default, so this line never gets to the stream.
  log.Debugw("dropped");
  log.Infow("room joined", "room", "my room", "sid", "RM_1", "quoted", "a\"b");
  log.Errorw("failed", Error::New("x y"));
  std::string text = out.str();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  std::regex line1(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO room joined room="my room" )"
                   R"(sid=RM_1 quoted="a\\"b"\n)");
  EXPECT_TRUE(std::regex_search(text, line1)) << text;
  EXPECT_NE(text.find("ERROR failed error=\"x y\"\n"), std::string::npos) << text;
}

// No value can reach a terminal as a control: every C0 and C1 control, DEL and every byte that
// is not UTF-8 is written escaped, in quotes; characters of valid UTF-8 stay as they are.
TEST(Logger, ValuesAreEscapedSoNoneReachesTheTerminalAsAControl) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;  // as written after "k="
  };
  // Some literals are split, as in "\xc2\x9b" "2J", because a hex escape takes in every hex digit
  // that follows it. The NUL case passes its length, as the string would otherwise end at the zero
  // byte.
  std::vector<Case> cases = {
      {"plain", "TR_abc", "TR_abc"},
      {"empty", "", R"("")"},
      {"space", "a b", R"("a b")"},
      {"equals", "a=b", R"("a=b")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"carriage return", "a\rb", R"("a\rb")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"escape clears the screen", "\x1b[2J", R"("\x1b[2J")"},
      {"bell", "a\ab", R"("a\x07b")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"DEL", "a\x7f", R"("a\x7f")"},
      {"C1 control sequence introducer", "a\xc2\x9b" "2J", R"("a\u009b2J")"},
      {"C1 next line", "\xc2\x85", R"("\u0085")"},
      {"stray continuation byte", "a\x80", R"("a\x80")"},
      {"byte that starts nothing", "\xff", R"("\xff")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"character cut at the end", "ok\xe2\x82", R"("ok\xe2\x82")"},
      {"two-byte character", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"no-break space is no control", "\xc2\xa0", "\xc2\xa0"},
      {"three-byte character", "\xe2\x82\xac" "5", "\xe2\x82\xac" "5"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"UTF-8 kept inside quotes", "\xc3\xa9 \x1b", "\"\xc3\xa9 \\x1b\""},
  };
  for (int c = 0; c < 0x20; ++c) {
    // These three have short escapes and stand in the table above.
    if (c == '\n' || c == '\r' || c == '\t') continue;
    char hex[8];
    // Two lower-case digits with a leading zero, as AppendValue writes them: 7 gives \x07.
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    // The count-and-character constructor keeps the zero byte of the first round, which a C string
    // would lose.
    cases.push_back({"C0 " + std::to_string(c), std::string(1, static_cast<char>(c)), "\"" + std::string(hex) + "\""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value is tried as a field and then as an error's text, since both are written by
    // AppendValue.
    EXPECT_EQ(FormatLogLine(LogLevel::kInfo, "m", Error(), {{"k", c.value}}), "INFO m k=" + c.want);
    EXPECT_EQ(FormatLogLine(LogLevel::kError, "m", Error::New(c.value), {}), "ERROR m error=" + c.want)
        << "an error's text is a value too";
  }

  // Whatever the bytes, a line written to a stream holds no control but its end.
  std::string every;
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  std::ostringstream out;
  Logger(std::make_shared<StreamLogSink>(out)).Infow("all bytes", "v", every);
  const std::string line = out.str();
  ASSERT_EQ(line.back(), '\n');
  // Stops before the last byte, the newline that ends the line.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    ASSERT_FALSE(b < 0x20 || b == 0x7f) << "raw control " << int(b) << " at " << i;
  }
}

TEST(Logger, WireValuesAreCutToABound) {
  const std::string euro = "\xe2\x82\xac";
  // One byte short of the bound, so the three bytes of the character sit at 127, 128 and 129. The
  // value is 130 bytes long, and the cut falls back to 127.
  std::string cutInside(kWireValueBytes - 1, 'a');
  cutInside += euro;  // the character spans the bound
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", "alice", "alice"},
      {"at the bound", std::string(kWireValueBytes, 'x'), std::string(kWireValueBytes, 'x')},
      {"one over", std::string(kWireValueBytes + 1, 'x'),
       std::string(kWireValueBytes, 'x') + "...(" + std::to_string(kWireValueBytes + 1) + " bytes)"},
      {"huge", std::string(250000, 'r'), std::string(kWireValueBytes, 'r') + "...(250000 bytes)"},
      {"a character across the bound is left out whole", cutInside,
       std::string(kWireValueBytes - 1, 'a') + "...(" + std::to_string(cutInside.size()) + " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundWireValue(c.value), c.want);
    // Wire() picks the overload that cuts; a plain string would be logged whole.
    EXPECT_EQ(ToLogValue(Wire(c.value)), c.want);
  }
}

TEST(Logger, ValueConversions) {
  // The count is streamed as a double, which prints no decimals for a whole number.
  EXPECT_EQ(ToLogValue(std::chrono::milliseconds(20)), "20ms");
  // uint8_t is a character type to a stream; std::to_string gives the number instead.
  EXPECT_EQ(ToLogValue(uint8_t{7}), "7");
  EXPECT_EQ(ToLogValue(-3), "-3");
  EXPECT_EQ(ToLogValue(Error()), "<nil>");
  EXPECT_EQ(ToLogValue(std::vector<std::string>{"a", "b"}), "[a b]");
}

TEST(Logger, ConcurrentWritesAreWholeLines) {
  std::ostringstream out;
  Logger log(std::make_shared<StreamLogSink>(out));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Infow("line", "t", t, "i", i);
    });
  }
  // The stream is read without the sink's lock, so all writers must be done first.
  for (auto& th : threads) th.join();
  std::istringstream in(out.str());
  std::string l;
  int n = 0;
  // One digit is enough for t, 0 to 3. regex_match needs the whole line to fit, so two mixed lines
  // would fail.
  std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO line t=\d i=\d+$)");
  while (std::getline(in, l)) {
    ++n;
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
  }
  // 4 threads of 200 lines each; a lost line would show here only.
  EXPECT_EQ(n, 800);
}

}  // namespace
}  // namespace core
