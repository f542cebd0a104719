// Test media: a small Ogg Opus file (RFC 7845) built by hand, for tests that publish audio.
//
//   auto file = testmedia::MakeOggOpus({.Packets = 50});   // 1 s of 20 ms packets
//
// Lifetime: plain values. Threads: any.
#pragma once

#include <cstdint>
#include <vector>

namespace ruzodoz::testmedia {

struct OggOpusOptions {
  int Packets = 50;        // each a 20 ms CELT frame of silence
  int PacketsPerPage = 10;
};

// The identification and comment header pages, then the audio pages, each with its checksum.
std::vector<std::uint8_t> MakeOggOpus(const OggOpusOptions& opts = {});

}  // namespace ruzodoz::testmedia
