// G.711 (A-law, mu-law) RIFF/WAVE reader: parses the header up to the data chunk and then hands out
// the audio in frames of 160 bytes (20 ms at 8000 Hz).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pkg/media/mediaio/byte_source.h"

namespace ruzodoz::wavreader {

extern const core::Error errNilStream;                   // "stream is nil"
extern const core::Error ErrNotRIFF;                     // "not a RIFF file"
extern const core::Error ErrNotWAVE;                     // "not a WAVE file"
extern const core::Error ErrDataChunkNotFound;           // "data chunk not found"
extern const core::Error ErrFmtChunkNotFound;            // "fmt chunk not found"
extern const core::Error ErrFmtChunkNotFoundBeforeData;  // "fmt chunk not found before data"
// Identities of the errors whose text carries a number; Is() matches them.
extern const core::Error ErrUnsupportedFormat;      // "unsupported WAV format code: 0x0001 (...)"
extern const core::Error ErrFmtChunkTooSmall;       // "fmt chunk too small: 14 bytes (minimum 16)"
extern const core::Error ErrUnsupportedChannels;    // "only mono (1 channel) ... got 2 channels"
extern const core::Error ErrUnsupportedSampleRate;  // "expected 8000 Hz ... got 16000"
extern const core::Error ErrUnsupportedBitsPerSample;  // "expected 8 bits ... got 16"

inline constexpr std::uint16_t kFormatALaw = 0x0006;   // PCMA
inline constexpr std::uint16_t kFormatMuLaw = 0x0007;  // PCMU
inline constexpr std::string_view kMimePCMA = "audio/PCMA";
inline constexpr std::string_view kMimePCMU = "audio/PCMU";
inline constexpr std::int64_t kSamplesPerFrame = 160;

class WavReader {
 public:
  // The next frame: up to 160 bytes, fewer only for the last piece of the data chunk or at an early
  // end of the source. mediaio::ErrEOF when the data chunk is used up or the source ends before
  // any byte; other failures of the source are returned as they are.
  core::Result<std::vector<std::uint8_t>> readFrame();

  std::uint16_t FormatCode() const { return formatCode_; }
  // "audio/PCMA" or "audio/PCMU".
  std::string_view MimeType() const { return formatCode_ == kFormatALaw ? kMimePCMA : kMimePCMU; }
  std::int64_t DataSize() const { return dataSize_; }
  std::int64_t SamplesPerFrame() const { return samplesPerFrame_; }
  std::int64_t BytesRead() const { return bytesRead_; }

 private:
  friend core::Result<WavReader> newWavReader(mediaio::ByteSourcePtr src);
  WavReader(mediaio::ByteSourcePtr src, std::int64_t dataSize, std::uint16_t formatCode)
      : reader_(std::move(src)), dataSize_(dataSize), formatCode_(formatCode) {}

  mediaio::ByteSourcePtr reader_;
  std::int64_t dataSize_;
  std::int64_t samplesPerFrame_ = kSamplesPerFrame;
  std::int64_t bytesRead_ = 0;
  std::uint16_t formatCode_;
};

// Parses the header from the source's current position; on success the source is at the first
// byte of audio data.
core::Result<WavReader> newWavReader(mediaio::ByteSourcePtr src);

// newWavReader, with the MIME type the header gives.
core::Result<std::pair<WavReader, std::string>> detectWavFormat(mediaio::ByteSourcePtr src);

}  // namespace ruzodoz::wavreader
