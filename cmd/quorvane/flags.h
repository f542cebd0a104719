// The command line of quorvane: three single-dash flags with their defaults, parsed the way a
// user of small Unix tools expects ("-fps 30", "-fps=30", "--fps 30"); an argument that is not
// a flag is an error, so that nothing named on the command line goes unused. "-h" and "-help"
// ask for the usage text.
//
//   auto parsed = ParseFlags({argv + 1, argv + argc});
//   if (parsed.Outcome == FlagOutcome::kHelp) { std::cerr << Usage(); return 0; }
//   if (parsed.Outcome == FlagOutcome::kError) { std::cerr << parsed.Error << "\n" << Usage(); return 2; }
//   use(parsed.Values.Room, parsed.Values.File, parsed.Values.Fps);
//
// Lifetime: plain values.
// Threads: any; no state is shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quorvane {

// Frames are paced at 1000000000 / fps ns: a rate above this would make the duration zero.
inline constexpr int64_t kMaxFps = 1000000000;

struct FlagValues {
  std::string Room = "test123";
  std::string File = "test.ivf";
  int64_t Fps = 15;
};

enum class FlagOutcome {
  kRun,    // Values are ready
  kHelp,   // -h or -help: print the usage text, exit 0
  kError,  // print Error and the usage text, exit 2
};

struct ParsedFlags {
  FlagOutcome Outcome = FlagOutcome::kRun;
  FlagValues Values;
  std::string Error;  // one line, without a newline
};

// `args` are the arguments after the program name.
ParsedFlags ParseFlags(std::span<char* const> args);

// Every flag with its type, usage text and default, one flag per two lines.
std::string Usage();

}  // namespace quorvane
