/*
 * Checks the parser and the usage text through their public functions, without starting the
 * command. Parse turns a list of strings into the argv-like span that ParseFlags takes, and a
 * table of cases runs through it, each row giving the expected outcome, values and exact error
 * text. A second test compares the whole usage text.
 */
#include "cmd/quorvane/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

// Takes the strings by value because ParseFlags wants pointers to mutable characters, which a
// const case row cannot give. The pointers stay valid since args is not resized after they are
// taken. The result may outlive args: its room, file and error are strings of their own.
ParsedFlags Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ParseFlags(argv);
}

TEST(Flags, ParseTheFormsUsersWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FlagOutcome outcome;
    // Compared for kRun rows only; the {} in help and error rows stands for the defaults and is
    // not checked.
    FlagValues values;
    std::string error;
  };
  // Several rows pin which check answers first. 99999999999999999999 does not fit int64_t, so it
  // is "out of range", while 1000000001 fits and reaches the frame rate limit. "0x10" is read in
  // base 10: the parse takes the 0, stops at the x and reports a parse error. Rows with a second
  // bad argument, such as "-" before "-nope", show that the error names the first one.
  const Case cases[] = {
      {"defaults", {}, FlagOutcome::kRun, {"test123", "test.ivf", 15}, ""},
      {"value after the flag", {"-room", "r1", "-file", "a.ivf", "-fps", "30"}, FlagOutcome::kRun,
       {"r1", "a.ivf", 30}, ""},
      {"equals and two dashes", {"--room=r2", "-fps=+7", "--file", "b.ivf"}, FlagOutcome::kRun,
       {"r2", "b.ivf", 7}, ""},
      {"a value may start with a dash", {"-room", "-x-"}, FlagOutcome::kRun, {"-x-", "test.ivf", 15}, ""},
      {"an empty value is a value", {"-room="}, FlagOutcome::kRun, {"", "test.ivf", 15}, ""},
      {"the last of a repeated flag wins", {"-fps", "5", "-fps", "6"}, FlagOutcome::kRun,
       {"test123", "test.ivf", 6}, ""},
      {"an argument that is no flag", {"good.ivf"}, FlagOutcome::kError, {},
       "unexpected argument \"good.ivf\": only flags are taken (the file to publish is given with -file)"},
      {"an argument after the flags", {"-fps", "5", "extra", "-nope"}, FlagOutcome::kError, {},
       "unexpected argument \"extra\": only flags are taken (the file to publish is given with -file)"},
      {"a lone dash", {"-", "-nope"}, FlagOutcome::kError, {},
       "unexpected argument \"-\": only flags are taken (the file to publish is given with -file)"},
      {"a double dash ends the flags", {"-fps", "5", "--"}, FlagOutcome::kRun, {"test123", "test.ivf", 5}, ""},
      {"an argument after a double dash", {"--", "-nope"}, FlagOutcome::kError, {},
       "unexpected argument \"-nope\": only flags are taken (the file to publish is given with -file)"},
      {"the largest rate", {"-fps", "1000000000"}, FlagOutcome::kRun, {"test123", "test.ivf", 1000000000}, ""},
      {"h", {"-h"}, FlagOutcome::kHelp, {}, ""},
      {"help after a flag", {"-fps", "5", "--help"}, FlagOutcome::kHelp, {}, ""},
      {"help stops before a later error", {"-help", "-nope"}, FlagOutcome::kHelp, {}, ""},
      {"unknown", {"-nope"}, FlagOutcome::kError, {}, "flag provided but not defined: -nope"},
      {"unknown with a value", {"-nope=1"}, FlagOutcome::kError, {}, "flag provided but not defined: -nope"},
      {"missing value", {"-room"}, FlagOutcome::kError, {}, "flag needs an argument: -room"},
      {"three dashes", {"---fps", "1"}, FlagOutcome::kError, {}, "bad flag syntax: ---fps"},
      {"no name", {"-=5"}, FlagOutcome::kError, {}, "bad flag syntax: -=5"},
      {"not a number", {"-fps", "abc"}, FlagOutcome::kError, {}, "invalid value \"abc\" for flag -fps: parse error"},
      {"trailing junk", {"-fps", "15x"}, FlagOutcome::kError, {}, "invalid value \"15x\" for flag -fps: parse error"},
      {"hex is not taken", {"-fps=0x10"}, FlagOutcome::kError, {}, "invalid value \"0x10\" for flag -fps: parse error"},
      {"empty number", {"-fps="}, FlagOutcome::kError, {}, "invalid value \"\" for flag -fps: parse error"},
      {"two signs", {"-fps", "+-5"}, FlagOutcome::kError, {}, "invalid value \"+-5\" for flag -fps: parse error"},
      {"too large for the type", {"-fps", "99999999999999999999"}, FlagOutcome::kError, {},
       "invalid value \"99999999999999999999\" for flag -fps: value out of range"},
      {"zero", {"-fps", "0"}, FlagOutcome::kError, {},
       "invalid value \"0\" for flag -fps: the frame rate must be between 1 and 1000000000"},
      {"negative", {"-fps=-3"}, FlagOutcome::kError, {},
       "invalid value \"-3\" for flag -fps: the frame rate must be between 1 and 1000000000"},
      {"a zero frame duration", {"-fps", "1000000001"}, FlagOutcome::kError, {},
       "invalid value \"1000000001\" for flag -fps: the frame rate must be between 1 and 1000000000"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; as the checks below are EXPECT and not ASSERT, the
    // remaining rows still run.
    SCOPED_TRACE(c.name);
    auto p = Parse(c.args);
    EXPECT_EQ(p.Outcome, c.outcome);
    // Checked for every row, so a run or help outcome must also leave Error empty.
    EXPECT_EQ(p.Error, c.error);
    if (c.outcome == FlagOutcome::kRun) {
      EXPECT_EQ(p.Values.Room, c.values.Room);
      EXPECT_EQ(p.Values.File, c.values.File);
      EXPECT_EQ(p.Values.Fps, c.values.Fps);
    }
  }
}

// Compares the text as a whole, so a change to wording, order, tabs or defaults in kFlags must be
// repeated here, and in the copy that quorvane_e2e_test.cpp keeps.
TEST(Flags, UsageListsEveryFlagWithItsTypeTextAndDefault) {
  EXPECT_EQ(Usage(),
            "Usage of quorvane:\n"
            "  -file string\n"
            "    \tmedia file to publish: .ivf (VP8, VP9, AV1), .h264 or .h265 as the camera, .ogg (Opus) or "
            ".wav (G.711) as the microphone (default \"test.ivf\")\n"
            "  -fps int\n"
            "    \tframe rate to pace a video file at (audio keeps the durations of its packets) (default 15)\n"
            "  -room string\n"
            "    \troom/call code to publish into (default \"test123\")\n");
}

}  // namespace
}  // namespace quorvane
