/*
 * Walks the chunks of a RIFF/WAVE file until the audio starts, then serves that audio in frames.
 * The header pass accepts only mono 8-bit G.711 at 8000 Hz, skips chunks it does not need and
 * stops right behind the data chunk's header, so the source's position is what links parsing to
 * reading. The reader takes over the source and counts the bytes it has delivered against the
 * declared data size. Whichever comes first, the end of that size or of the source, ends the audio
 * with ErrEOF.
 */
#include "pkg/media/wavreader/wavreader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

namespace ruzodoz::wavreader {

const core::Error errNilStream = core::Error::New("stream is nil");
const core::Error ErrNotRIFF = core::Error::New("not a RIFF file");
const core::Error ErrNotWAVE = core::Error::New("not a WAVE file");
const core::Error ErrDataChunkNotFound = core::Error::New("data chunk not found");
const core::Error ErrFmtChunkNotFound = core::Error::New("fmt chunk not found");
const core::Error ErrFmtChunkNotFoundBeforeData = core::Error::New("fmt chunk not found before data");
const core::Error ErrUnsupportedFormat = core::Error::New("unsupported WAV format code");
const core::Error ErrFmtChunkTooSmall = core::Error::New("fmt chunk too small");
const core::Error ErrUnsupportedChannels =
    core::Error::New("only mono (1 channel) WAV files are supported");
const core::Error ErrUnsupportedSampleRate =
    core::Error::New("expected 8000 Hz sample rate for G.711");
const core::Error ErrUnsupportedBitsPerSample =
    core::Error::New("expected 8 bits per sample for G.711");

namespace {

// RIFF numbers are little-endian: the bytes 0x40 0x1f give 0x1f40, which is 8000.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift, as a promoted int shifted by 24 could reach
  // the sign bit.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char buf[160];
  // snprintf cuts the text at 159 characters plus the terminator, so a longer message would lose
  // its end but not overrun the buffer.
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

core::Error UnsupportedFormat(std::uint16_t code) {
  // Wrapping takes the finished text as it is and keeps the identity for core::Is, whereas Wrap
  // puts its text and a colon before the text of the cause.
  return core::Error::Wrapping(
      Format("unsupported WAV format code: 0x%04x (expected PCMU 0x0007 or PCMA 0x0006)",
             static_cast<unsigned>(code)),
      ErrUnsupportedFormat);
}

// Chunk IDs go into error texts; keep those texts printable.
std::string ChunkName(const std::uint8_t* id) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += (id[i] >= 0x20 && id[i] < 0x7f) ? static_cast<char>(id[i]) : '?';
  return s;
}

// True for an end before the first byte as well as for one in the middle, so a chunk header cut
// short counts as the end of the chunks.
bool IsEnd(const core::Error& err) {
  return core::Is(err, mediaio::ErrEOF) || core::Is(err, mediaio::ErrUnexpectedEOF);
}

}  // namespace

core::Result<WavReader> newWavReader(mediaio::ByteSourcePtr src) {
  if (!src) return core::Fail(errNilStream);
  // Refers to the source itself and not to the pointer, so it stays valid until src is moved into
  // the reader on success.
  mediaio::ByteSource& in = *src;

  std::array<std::uint8_t, 12> riff;
  if (auto err = mediaio::ReadFull(in, riff)) {
    return core::Fail(core::Error::Wrap("failed to read RIFF header", err));
  }
  // Bytes 4 to 7, the RIFF size, are not checked; the chunks themselves tell where the file ends.
  if (!std::equal(riff.begin(), riff.begin() + 4, "RIFF")) return core::Fail(ErrNotRIFF);
  if (!std::equal(riff.begin() + 8, riff.end(), "WAVE")) return core::Fail(ErrNotWAVE);

  bool haveFmt = false;
  std::uint16_t formatCode = 0;
  for (;;) {
    std::array<std::uint8_t, 8> hdr;
    if (auto err = mediaio::ReadFull(in, hdr)) {
      // Which chunk is reported missing depends on how far the walk got: after a good fmt it is
      // the data chunk. A source failure that is not an end keeps its own error.
      if (IsEnd(err)) return core::Fail(haveFmt ? ErrDataChunkNotFound : ErrFmtChunkNotFound);
      return core::Fail(core::Error::Wrap("failed to read chunk header", err));
    }
    const std::uint32_t size = U32(hdr.data() + 4);

    if (std::equal(hdr.begin(), hdr.begin() + 4, "data")) {
      if (!haveFmt) return core::Fail(ErrFmtChunkNotFoundBeforeData);
      if (formatCode != kFormatALaw && formatCode != kFormatMuLaw)
        return core::Fail(UnsupportedFormat(formatCode));
      // Returns before the padding step, leaving the source on the first audio byte. The size is
      // widened to 64 bits, so even 0xffffffff, as a streaming writer may leave it, stays
      // positive.
      return WavReader(std::move(src), static_cast<std::int64_t>(size), formatCode);
    }

    if (std::equal(hdr.begin(), hdr.begin() + 4, "fmt ")) {
      if (size < 16) {
        return core::Fail(core::Error::Wrapping(
            Format("fmt chunk too small: %u bytes (minimum 16)", static_cast<unsigned>(size)),
            ErrFmtChunkTooSmall));
      }
      std::array<std::uint8_t, 16> fmt;
      if (auto err = mediaio::ReadFull(in, fmt))
        return core::Fail(core::Error::Wrap("failed to read fmt chunk", err));
      const std::uint16_t code = U16(fmt.data());
      const std::uint16_t channels = U16(fmt.data() + 2);
      const std::uint32_t rate = U32(fmt.data() + 4);
      // The fields at offsets 8 to 13, byte rate and block align, are not looked at.
      const std::uint16_t bits = U16(fmt.data() + 14);
      if (code != kFormatALaw && code != kFormatMuLaw) return core::Fail(UnsupportedFormat(code));
      if (channels != 1) {
        return core::Fail(core::Error::Wrapping(
            Format("only mono (1 channel) WAV files are supported, got %u channels",
                   static_cast<unsigned>(channels)),
            ErrUnsupportedChannels));
      }
      if (rate != 8000) {
        return core::Fail(core::Error::Wrapping(
            Format("expected 8000 Hz sample rate for G.711, got %u", static_cast<unsigned>(rate)),
            ErrUnsupportedSampleRate));
      }
      if (bits != 8) {
        return core::Fail(core::Error::Wrapping(
            Format("expected 8 bits per sample for G.711, got %u", static_cast<unsigned>(bits)),
            ErrUnsupportedBitsPerSample));
      }
      // The first 16 bytes are already read. A fmt chunk of 18 bytes leaves 2 to skip, and without
      // this step the next chunk header would be read from inside the extension.
      if (size > 16) {
        if (auto err = mediaio::Skip(in, size - 16))
          return core::Fail(core::Error::Wrap("failed to read fmt chunk extension", err));
      }
      // Set only after all checks have passed. A later fmt chunk goes through the same checks and
      // replaces the format code.
      haveFmt = true;
      formatCode = code;
    } else {
      if (auto err = mediaio::Skip(in, size)) {
        return core::Fail(
            core::Error::Wrap("failed to skip " + ChunkName(hdr.data()) + " chunk", err));
      }
    }

    // Chunks start at even offsets, and the padding byte is not counted in the size: a 5-byte
    // chunk takes up 6 bytes after its header.
    if (size % 2 == 1) {
      std::array<std::uint8_t, 1> pad;
      if (auto err = mediaio::ReadFull(in, pad))
        return core::Fail(core::Error::Wrap("failed to read padding byte", err));
    }
  }
}

core::Result<std::pair<WavReader, std::string>> detectWavFormat(mediaio::ByteSourcePtr src) {
  auto r = newWavReader(std::move(src));
  if (!r) return core::Fail(r.error());
  // Copied into a string before the reader is moved out of the result.
  std::string mime(r->MimeType());
  return std::pair<WavReader, std::string>(std::move(*r), std::move(mime));
}

core::Result<std::vector<std::uint8_t>> WavReader::readFrame() {
  const std::int64_t remaining = dataSize_ - bytesRead_;
  if (remaining <= 0) return core::Fail(mediaio::ErrEOF);
  // With 400 bytes of data the frames are 160, 160 and 80. The declared size limits the request,
  // so chunks behind the audio are not read as sound.
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(std::min(remaining, samplesPerFrame_)));
  auto n = mediaio::ReadUpTo(*reader_, frame);
  // On failure the frame is dropped with whatever had arrived, and bytesRead_ does not change.
  if (!n) return core::Fail(n.error());
  // A source that ends before the declared size gives a shorter frame here, and ErrEOF on the next
  // call.
  frame.resize(*n);
  bytesRead_ += static_cast<std::int64_t>(*n);
  return frame;
}

}  // namespace ruzodoz::wavreader
