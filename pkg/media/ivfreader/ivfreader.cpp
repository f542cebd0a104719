/*
 * Parses an IVF stream from a byte source. NewWith has to succeed first: it reads the file header
 * and stores the timebase that durations depend on. readFrame then takes one frame from the
 * source, and both public read calls go through it. NextTimedFrame needs the following timestamp,
 * so it reads one frame further and parks the frame in ahead_ or the error in aheadErr_, where
 * ParseNextFrame looks before it touches the source. The byte count moves only past complete
 * headers and frames, which lets ResetReader resume at a boundary.
 */
#include "pkg/media/ivfreader/ivfreader.h"

#include <array>
#include <cstdio>

namespace ruzodoz::ivfreader {

const core::Error errNilStream = core::Error::New("stream is nil");
const core::Error errIncompleteFileHeader = core::Error::New("incomplete file header");
const core::Error errSignatureMismatch = core::Error::New("IVF signature mismatch");
const core::Error errUnknownIVFVersion =
    core::Error::New("IVF version unknown, parser may not parse correctly");
const core::Error errInvalidMediaTimebase = core::Error::New("invalid media timebase");
const core::Error errIncompleteFrameHeader = core::Error::New("incomplete frame header");
const core::Error errIncompleteFrameData = core::Error::New("incomplete frame data");
const core::Error ErrFrameTooLarge = core::Error::New("frame size too large");

namespace {

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift: p[3] << 24 on a plain int could reach the sign bit.
std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t U64(const std::uint8_t* p) {
  return std::uint64_t{U32(p)} | (std::uint64_t{U32(p + 4)} << 32);
}

}  // namespace

std::chrono::nanoseconds TimebaseToDuration(std::uint64_t ticks, std::uint32_t numerator,
                                            std::uint32_t denominator) {
  if (denominator == 0) return std::chrono::nanoseconds(0);
  // ticks < 2^64, numerator < 2^32, 10^9 < 2^30: the product fits in 128 bits.
  unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * numerator * 1000000000u;
  // Rounds down: one tick of 1/15 s is 1000000000 / 15 = 66666666 ns.
  ns /= denominator;
  const auto max = static_cast<unsigned __int128>(kMaxFrameDuration.count());
  // Capped while still 128 bits wide, because the narrowing to int64 below would otherwise cut
  // large values.
  if (ns > max) ns = max;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

core::Result<std::pair<IVFReader, IVFFileHeader>> NewWith(mediaio::ByteSourcePtr stream) {
  if (!stream) return core::Fail(errNilStream);
  IVFReader reader(std::move(stream));
  auto header = reader.parseFileHeader();
  if (!header) return core::Fail(header.error());
  // Either zero would turn every duration into 0.
  if (header->TimebaseDenominator == 0 || header->TimebaseNumerator == 0)
    return core::Fail(errInvalidMediaTimebase);
  reader.timebaseDenominator_ = header->TimebaseDenominator;
  reader.timebaseNumerator_ = header->TimebaseNumerator;
  return std::pair<IVFReader, IVFFileHeader>(std::move(reader), std::move(*header));
}

core::Result<IVFFileHeader> IVFReader::parseFileHeader() {
  std::array<std::uint8_t, kFileHeaderSize> b;
  if (auto err = mediaio::ReadFull(*stream_, b)) {
    // Only a partly read header is renamed. An empty source keeps its ErrEOF, which callers can
    // tell from a damaged file.
    if (core::Is(err, mediaio::ErrUnexpectedEOF)) return core::Fail(errIncompleteFileHeader);
    return core::Fail(err);
  }
  IVFFileHeader h;
  h.signature.assign(reinterpret_cast<const char*>(b.data()), 4);
  h.version = U16(b.data() + 4);
  h.headerSize = U16(b.data() + 6);
  h.FourCC.assign(reinterpret_cast<const char*>(b.data() + 8), 4);
  h.Width = U16(b.data() + 12);
  h.Height = U16(b.data() + 14);
  h.TimebaseDenominator = U32(b.data() + 16);
  h.TimebaseNumerator = U32(b.data() + 20);
  h.NumFrames = U32(b.data() + 24);
  h.unused = U32(b.data() + 28);

  if (h.signature != "DKIF") return core::Fail(errSignatureMismatch);
  if (h.version != 0) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: expected(0) got(%u)", errUnknownIVFVersion.Text().c_str(),
                  static_cast<unsigned>(h.version));
    return core::Fail(core::Error::Wrapping(text, errUnknownIVFVersion));
  }
  bytesReadSuccesfully_ += kFileHeaderSize;
  return h;
}

core::Result<IVFFrame> IVFReader::readFrame() {
  if (!stream_) return core::Fail(errNilStream);
  std::array<std::uint8_t, kFrameHeaderSize> b;
  if (auto err = mediaio::ReadFull(*stream_, b)) {
    if (core::Is(err, mediaio::ErrUnexpectedEOF)) return core::Fail(errIncompleteFrameHeader);
    return core::Fail(err);
  }
  IVFFrame frame;
  frame.Header.FrameSize = U32(b.data());
  frame.Header.Timestamp = U64(b.data() + 4);
  // Checked before the body is read, so a damaged size cannot ask for up to 4 GiB of data.
  if (frame.Header.FrameSize > kMaxFrameSize) {
    char text[160];
    std::snprintf(text, sizeof text, "frame size too large: %u bytes (maximum %u)",
                  static_cast<unsigned>(frame.Header.FrameSize), static_cast<unsigned>(kMaxFrameSize));
    return core::Fail(core::Error::Wrapping(text, ErrFrameTooLarge));
  }
  auto data = mediaio::ReadExactly(*stream_, frame.Header.FrameSize);
  if (!data) {
    // With the header read whole, a missing body is a cut frame too, not a clean end.
    if (core::Is(data.error(), mediaio::ErrUnexpectedEOF) || core::Is(data.error(), mediaio::ErrEOF))
      return core::Fail(errIncompleteFrameData);
    return core::Fail(data.error());
  }
  frame.Data = std::move(*data);
  // Counted after the body has arrived; a frame cut short leaves the count at its start. A
  // 100-byte frame adds 112.
  bytesReadSuccesfully_ += kFrameHeaderSize + static_cast<std::int64_t>(frame.Header.FrameSize);
  return frame;
}

core::Result<IVFFrame> IVFReader::ParseNextFrame() {
  if (ahead_) {
    IVFFrame f = std::move(*ahead_);
    ahead_.reset();
    return f;
  }
  // The exchange clears the error, so it is reported once and the next call reads the source
  // again.
  if (aheadErr_) return core::Fail(std::exchange(aheadErr_, core::Error()));
  return readFrame();
}

core::Result<TimedFrame> IVFReader::NextTimedFrame() {
  auto cur = ParseNextFrame();
  if (!cur) return core::Fail(cur.error());

  auto fallback = [&] {
    return lastDuration_ ? *lastDuration_
                         : TimebaseToDuration(1, timebaseNumerator_, timebaseDenominator_);
  };
  std::chrono::nanoseconds duration;
  auto next = readFrame();
  if (next) {
    const std::uint64_t from = cur->Header.Timestamp, to = next->Header.Timestamp;
    // The values are unsigned, so a step back would wrap to a huge distance; it takes the fallback
    // instead.
    if (to >= from) {
      duration = TimebaseToDuration(to - from, timebaseNumerator_, timebaseDenominator_);
      // Zero is not remembered: after two equal timestamps the fallback still has a usable length.
      if (duration.count() > 0) lastDuration_ = duration;
    } else {
      duration = fallback();
    }
    // ahead_ is free here, since ParseNextFrame above took whatever it held.
    ahead_ = std::move(*next);
  } else {
    aheadErr_ = next.error();
    duration = fallback();
  }
  return TimedFrame{std::move(cur->Data), cur->Header, duration};
}

void IVFReader::ResetReader(const std::function<mediaio::ByteSourcePtr(std::int64_t)>& reset) {
  stream_ = reset(bytesReadSuccesfully_);
  // The error belongs to the old source. A frame in ahead_ stays, because its bytes are already in
  // the count passed to reset.
  aheadErr_ = {};
}

}  // namespace ruzodoz::ivfreader
