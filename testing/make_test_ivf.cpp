// make_test_ivf OUT [--frames N] [--fps F] [--width W --height H] [--bitrate KBPS]
// Writes a small VP8 IVF file for tests and demos.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/ivf_maker.h"

namespace {

// Turns the command line into options for a single WriteVP8IVFFile call, made only after the whole
// line has parsed. Exit status is 0 for success or help, 1 when writing fails and 2 for a usage
// error.
int Usage() {
  std::fprintf(stderr,
               "usage: make_test_ivf OUT [--frames N] [--fps F] [--width W --height H] "
               "[--bitrate KBPS]\n");
  return 2;
}

bool ParseInt(const char* s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // Rejects text without digits ("abc") and trailing characters ("12x"); strtol clamps on
  // overflow, so huge numbers fail the range test too, and the cast to int cannot lose bits.
  if (end == s || *end != '\0' || v < 0 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ruzodoz::testmedia::VP8IVFOptions opts;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advances i past the value so the loop does not read it as an argument; the bounds test comes
    // first, so a trailing "--fps" yields false.
    auto value = [&](int& dst) { return i + 1 < argc && ParseInt(argv[++i], dst); };
    if (a == "--frames") {
      if (!value(opts.Frames)) return Usage();
    } else if (a == "--fps") {
      if (!value(opts.Fps)) return Usage();
    } else if (a == "--width") {
      if (!value(opts.Width)) return Usage();
    } else if (a == "--height") {
      if (!value(opts.Height)) return Usage();
    } else if (a == "--bitrate") {
      if (!value(opts.BitrateKbps)) return Usage();
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (out.empty()) {
      out = a;
    } else {
      return Usage();
    }
  }
  if (out.empty()) return Usage();
  if (auto err = ruzodoz::testmedia::WriteVP8IVFFile(out, opts)) {
    std::fprintf(stderr, "make_test_ivf: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
