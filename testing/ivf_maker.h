// Test media: small VP8 and VP9 IVF files encoded with libvpx from a synthetic moving picture,
// and hand-built IVF bytes for corrupt-file cases.
//
//   auto clip = testmedia::MakeVP8IVF({.Width = 640, .Height = 360, .Frames = 30}).value();
//   testmedia::WriteVP9IVFFile(path, {.Frames = 15});
//
// Lifetime: plain values and files. Threads: any; each call has its own encoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ruzodoz::testmedia {

struct VP8IVFOptions {
  int Width = 320;
  int Height = 240;
  int Fps = 15;
  int Frames = 30;
  int BitrateKbps = 300;
  int KeyframeInterval = 15;  // frames between key frames
};

struct IVFClip {
  std::vector<std::uint8_t> File;                 // the whole IVF file
  std::vector<std::vector<std::uint8_t>> Frames;  // each encoded frame, in file order
  std::vector<std::uint64_t> Timestamps;          // stored timestamps, in 1/Fps units
};

// Encodes opts.Frames frames (timebase 1/Fps, timestamps 0, 1, 2, ...). Every frame differs from
// the one before; the first is a key frame.
core::Result<IVFClip> MakeVP8IVF(const VP8IVFOptions& opts = {});

// The same picture and options through libvpx's VP9 encoder, in a "VP90" file.
core::Result<IVFClip> MakeVP9IVF(const VP8IVFOptions& opts = {});

// MakeVP8IVF (MakeVP9IVF) written to path.
core::Error WriteVP8IVFFile(const std::string& path, const VP8IVFOptions& opts = {});
core::Error WriteVP9IVFFile(const std::string& path, const VP8IVFOptions& opts = {});

// The frames of an IVF file on disk, in file order; as many as parse.
std::vector<std::vector<std::uint8_t>> ReadIVFFrames(const std::string& path);

// The 32-byte IVF file header.
std::vector<std::uint8_t> BuildIVFHeader(std::string_view fourcc, std::uint16_t width,
                                         std::uint16_t height, std::uint32_t timebaseDenominator,
                                         std::uint32_t timebaseNumerator, std::uint32_t frameCount);

// Appends a 12-byte frame header and the frame.
void AppendIVFFrame(std::vector<std::uint8_t>& file, std::span<const std::uint8_t> frame,
                    std::uint64_t timestamp);

}  // namespace ruzodoz::testmedia
