/*
 * Turns the argument list into ready values, a help request or a one-line error. ParseFlags walks
 * it left to right, splits each argument into name and value, looks the name up in kFlags and
 * overwrites the matching default. Usage prints the same table, so a flag's name and its help stay
 * together.
 */
#include "cmd/quorvane/flags.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace quorvane {

namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view type;  // as the usage text shows it
  std::string_view usage;
  // Shown only: the value used when the flag is absent is the initializer in FlagValues, so change
  // both together.
  std::string_view defaultText;
};

// In name order, as the usage text lists them.
constexpr FlagSpec kFlags[] = {
    {"file", "string",
     "media file to publish: .ivf (VP8, VP9, AV1), .h264 or .h265 as the camera, .ogg (Opus) or .wav "
     "(G.711) as the microphone",
     "\"test.ivf\""},
    {"fps", "int", "frame rate to pace a video file at (audio keeps the durations of its packets)", "15"},
    {"room", "string", "room/call code to publish into", "\"test123\""},
};

const FlagSpec* Find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Starts from a fresh result, so flags parsed before the error are dropped and Values holds the
// defaults.
ParsedFlags Fail(std::string error) {
  ParsedFlags out;
  out.Outcome = FlagOutcome::kError;
  out.Error = std::move(error);
  return out;
}

std::string InvalidValue(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) + ": " +
         std::string(why);
}

std::string UnexpectedArgument(std::string_view arg) {
  return "unexpected argument \"" + std::string(arg) +
         "\": only flags are taken (the file to publish is given with -file)";
}

}  // namespace

// The first help request or error ends the parse: "-help -nope" is help, "-nope -help" is an
// error. A repeated flag overwrites its earlier value.
ParsedFlags ParseFlags(std::span<char* const> args) {
  ParsedFlags out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An argument that is no flag would otherwise go unused, and the command would publish
    // something else than what was named.
    if (arg == "--") {
      if (i + 1 < args.size()) return Fail(UnexpectedArgument(args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return Fail(UnexpectedArgument(arg));
    // The size check above makes arg[1] valid. "--fps" and "-fps" both become "fps"; "---fps"
    // becomes "-fps" and is refused below.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body, value;
    bool hasValue = false;
    // Only the first '=' splits, so "-room=a=b" gives the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const FlagSpec* spec = Find(name);
    if (!spec) {
      if (name == "h" || name == "help") {
        out.Outcome = FlagOutcome::kHelp;
        return out;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like: "-room -h" names the room "-h" and asks for no help.
      value = args[++i];
    }
    if (spec->name == "room") {
      out.Values.Room = value;
    } else if (spec->name == "file") {
      out.Values.File = value;
    } else {
      // Every flag other than room and file lands here, so a new entry in kFlags needs its own
      // branch or it would set Fps.
      std::string_view digits = value;
      // from_chars takes no leading '+', so one is dropped; "+-5" keeps it and fails, instead of
      // being read as -5.
      if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range) return Fail(InvalidValue(value, name, "value out of range"));
      // from_chars stops at the first non-digit without an error: "15x" yields 15, and only the
      // end check refuses it.
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return Fail(InvalidValue(value, name, "parse error"));
      }
      // Zero would divide by zero and a negative rate means nothing; above the maximum the
      // frame duration would round down to zero.
      if (n < 1 || n > kMaxFps) {
        return Fail(InvalidValue(value, name,
                                 "the frame rate must be between 1 and " + std::to_string(kMaxFps)));
      }
      out.Values.Fps = n;
    }
  }
  return out;
}

std::string Usage() {
  std::string out = "Usage of quorvane:\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + " " + std::string(f.type) + "\n";
    out += "    \t" + std::string(f.usage) + " (default " + std::string(f.defaultText) + ")\n";
  }
  return out;
}

}  // namespace quorvane
