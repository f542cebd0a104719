// IVF container reader: a 32-byte file header, then frames of a 12-byte header (size, timestamp)
// and the encoded bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pkg/media/mediaio/byte_source.h"

namespace ruzodoz::ivfreader {

extern const core::Error errNilStream;              // "stream is nil"
extern const core::Error errIncompleteFileHeader;   // "incomplete file header"
extern const core::Error errSignatureMismatch;      // "IVF signature mismatch"
extern const core::Error errUnknownIVFVersion;      // "IVF version unknown, parser may not parse correctly"
extern const core::Error errInvalidMediaTimebase;   // "invalid media timebase"
extern const core::Error errIncompleteFrameHeader;  // "incomplete frame header"
extern const core::Error errIncompleteFrameData;    // "incomplete frame data"
// "frame size too large": wrapped by "frame size too large: N bytes (maximum M)".
extern const core::Error ErrFrameTooLarge;

inline constexpr std::uint32_t kFileHeaderSize = 32;
inline constexpr std::uint32_t kFrameHeaderSize = 12;
// Far above any encoded video frame; a size beyond it means a damaged file.
inline constexpr std::uint32_t kMaxFrameSize = 64u << 20;
// Longest duration given to one frame, whatever its timestamps say.
inline constexpr std::chrono::nanoseconds kMaxFrameDuration = std::chrono::seconds(10);

struct IVFFileHeader {
  std::string signature;  // "DKIF"
  std::uint16_t version = 0;
  std::uint16_t headerSize = 0;
  std::string FourCC;  // e.g. "VP80", "VP90", "AV01"
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  std::uint32_t TimebaseDenominator = 0;  // e.g. 15 for a 15 fps file
  std::uint32_t TimebaseNumerator = 0;    // e.g. 1
  std::uint32_t NumFrames = 0;
  std::uint32_t unused = 0;
};

struct IVFFrameHeader {
  std::uint32_t FrameSize = 0;
  // The stored timestamp, in units of the file's timebase: Timestamp * numerator / denominator
  // seconds.
  std::uint64_t Timestamp = 0;
};

struct IVFFrame {
  std::vector<std::uint8_t> Data;
  IVFFrameHeader Header;
};

// A frame with the time it lasts: until the next frame's timestamp.
struct TimedFrame {
  std::vector<std::uint8_t> Data;
  IVFFrameHeader Header;
  std::chrono::nanoseconds Duration{0};
};

// `ticks` units of the timebase numerator/denominator in nanoseconds, capped at
// kMaxFrameDuration. A zero denominator gives 0.
std::chrono::nanoseconds TimebaseToDuration(std::uint64_t ticks, std::uint32_t numerator,
                                            std::uint32_t denominator);

class IVFReader {
 public:
  IVFReader(IVFReader&&) = default;
  IVFReader& operator=(IVFReader&&) = default;

  // The next frame. mediaio::ErrEOF at a clean end (the source ends where a frame header would
  // start); "incomplete frame header" or "incomplete frame data" for a frame cut short;
  // ErrFrameTooLarge for a size above kMaxFrameSize; other failures of the source as they are.
  core::Result<IVFFrame> ParseNextFrame();

  // Like ParseNextFrame, and also the frame's duration: the distance to the next frame's timestamp
  // in the file's timebase. The reader reads one frame ahead for this; an error met while reading
  // ahead is returned by the following call. The last frame, and a frame whose successor goes back
  // in time, last as long as the frame before (one timebase tick when there is none).
  core::Result<TimedFrame> NextTimedFrame();

  // Continues on the source returned by reset, which receives the count of bytes of complete
  // headers and frames read so far (a frame held for NextTimedFrame counts as read).
  void ResetReader(const std::function<mediaio::ByteSourcePtr(std::int64_t)>& reset);

  std::int64_t BytesReadSuccesfully() const { return bytesReadSuccesfully_; }
  std::uint32_t TimebaseNumerator() const { return timebaseNumerator_; }
  std::uint32_t TimebaseDenominator() const { return timebaseDenominator_; }

 private:
  friend core::Result<std::pair<IVFReader, IVFFileHeader>> NewWith(mediaio::ByteSourcePtr stream);
  explicit IVFReader(mediaio::ByteSourcePtr stream) : stream_(std::move(stream)) {}
  core::Result<IVFFileHeader> parseFileHeader();
  core::Result<IVFFrame> readFrame();

  mediaio::ByteSourcePtr stream_;
  std::int64_t bytesReadSuccesfully_ = 0;
  std::uint32_t timebaseDenominator_ = 0;
  std::uint32_t timebaseNumerator_ = 0;

  // Read-ahead of NextTimedFrame.
  std::optional<IVFFrame> ahead_;
  core::Error aheadErr_;
  std::optional<std::chrono::nanoseconds> lastDuration_;
};

// Makes a reader over the stream and parses the file header. An absent stream gives
// "stream is nil"; an empty stream mediaio::ErrEOF; then the header errors in the order
// signature, version ("IVF version unknown, ...: expected(0) got(N)"), timebase.
core::Result<std::pair<IVFReader, IVFFileHeader>> NewWith(mediaio::ByteSourcePtr stream);

}  // namespace ruzodoz::ivfreader
