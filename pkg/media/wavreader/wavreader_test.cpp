/*
 * Builds WAV files in memory and checks which of them the reader accepts, how it cuts their audio
 * into frames and which error the others give. Chunk bodies are made first, then wrapped with an
 * ID and a size and joined behind the RIFF header; switches allow a false size or a left-out
 * padding byte. Accepted and rejected layouts stand in tables, each run by one loop. A source with
 * an error of its own shows how failures other than an end of data come through.
 */
#include "pkg/media/wavreader/wavreader.h"

#include <gtest/gtest.h>

#include <string>

namespace ruzodoz::wavreader {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the n lowest bytes of v, least significant first: 8000 in 4 bytes becomes 0x40 0x1f 0 0.
void LE(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A given size replaces the true one in the header and nothing else, which makes files whose
// chunks claim more than they hold. Padding follows the real body length, not the claimed size.
Bytes Chunk(const char* id, const Bytes& body, bool pad = true, std::optional<std::uint32_t> size = {}) {
  Bytes b(id, id + 4);
  LE(b, size.value_or(static_cast<std::uint32_t>(body.size())), 4);
  b.insert(b.end(), body.begin(), body.end());
  if (pad && body.size() % 2 == 1) b.push_back(0);
  return b;
}

// The defaults make a valid mu-law chunk of 16 bytes, so a test names only what it changes. extra
// adds zero bytes at the end, as in the 18-byte form.
Bytes Fmt(std::uint16_t code = kFormatMuLaw, std::uint16_t channels = 1, std::uint32_t rate = 8000,
          std::uint16_t bits = 8, std::size_t extra = 0) {
  Bytes b;
  LE(b, code, 2);
  LE(b, channels, 2);
  LE(b, rate, 4);
  // Byte rate and block align follow from the other fields, 8000 and 1 with the defaults, so a
  // rejected case differs from a valid file only in the field it is about.
  LE(b, rate * channels * bits / 8, 4);
  LE(b, channels * bits / 8, 2);
  LE(b, bits, 2);
  for (std::size_t i = 0; i < extra; ++i) b.push_back(0);
  return b;
}

Bytes Audio(std::size_t n) {
  Bytes b(n);
  // Counts up from 0x80 and wraps after 256 bytes. Neighbouring frames of 160 bytes therefore
  // differ, and a lost, repeated or swapped frame shows in the comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x80 + i);
  return b;
}

Bytes Wav(const std::vector<Bytes>& chunks, const char* riff = "RIFF", const char* wave = "WAVE") {
  Bytes b(riff, riff + 4);
  LE(b, 0, 4);  // not looked at
  b.insert(b.end(), wave, wave + 4);
  for (const auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
  return b;
}

// Reads frames until the first error, which goes to end, and collects the bytes if all is given.
std::vector<std::size_t> FrameSizes(WavReader& r, core::Error* end, Bytes* all = nullptr) {
  std::vector<std::size_t> sizes;
  // The bound stops a reader that never reports an end; end then keeps the value the caller gave
  // it, and the check for ErrEOF fails.
  for (int i = 0; i < 100000; ++i) {
    auto f = r.readFrame();
    if (!f) {
      *end = f.error();
      break;
    }
    sizes.push_back(f->size());
    if (all) all->insert(all->end(), f->begin(), f->end());
  }
  return sizes;
}

// Each file must yield the right MIME type, the listed frame sizes, the audio bytes unchanged and
// then ErrEOF. The layouts vary what stands before the data chunk, the parity of the chunk sizes,
// the declared data size and the length of single reads.
TEST(WavReader, AcceptedLayouts) {
  struct Case {
    const char* name;
    Bytes file;
    std::string mime;
    std::vector<std::size_t> frames;
    // Only the last case sets this. Its reads of 7 bytes must still give full frames of 160, so a
    // short read is not taken for the end of the audio.
    std::size_t maxRead = 0;
  };
  const Case cases[] = {
      {"mu-law, 18-byte fmt, fact and LIST chunks, 400 bytes",
       Wav({Chunk("fmt ", Fmt(kFormatMuLaw, 1, 8000, 8, 2)), Chunk("fact", {0x40, 0x1f, 0, 0}),
            Chunk("LIST", Bytes(26, 'x')), Chunk("data", Audio(400))}),
       "audio/PCMU", {160, 160, 80}},
      {"a-law, 16-byte fmt", Wav({Chunk("fmt ", Fmt(kFormatALaw)), Chunk("data", Audio(320))}),
       "audio/PCMA", {160, 160}},
      {"17-byte fmt with its padding byte",
       Wav({Chunk("fmt ", Fmt(kFormatALaw, 1, 8000, 8, 1)), Chunk("data", Audio(200))}), "audio/PCMA",
       {160, 40}},
      {"odd-sized chunk before fmt",
       Wav({Chunk("junk", Bytes(5, 'j')), Chunk("fmt ", Fmt()), Chunk("data", Audio(160))}),
       "audio/PCMU", {160}},
      {"a later fmt replaces the format code",
       Wav({Chunk("fmt ", Fmt(kFormatMuLaw)), Chunk("fmt ", Fmt(kFormatALaw)), Chunk("data", Audio(10))}),
       "audio/PCMA", {10}},
      {"data chunk larger than the file (streamed writer)",
       Wav({Chunk("fmt ", Fmt()), Chunk("data", Audio(200), false, 0xffffffffu)}), "audio/PCMU",
       {160, 40}},
      {"empty data chunk", Wav({Chunk("fmt ", Fmt()), Chunk("data", {})}), "audio/PCMU", {}},
      {"short reads", Wav({Chunk("fmt ", Fmt()), Chunk("data", Audio(400))}), "audio/PCMU",
       {160, 160, 80}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = detectWavFormat(mediaio::NewMemorySource(c.file, c.maxRead));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto& [reader, mime] = *r;
    EXPECT_EQ(mime, c.mime);
    EXPECT_EQ(reader.SamplesPerFrame(), 160);
    core::Error end;
    Bytes all;
    EXPECT_EQ(FrameSizes(reader, &end, &all), c.frames);
    EXPECT_TRUE(end.SameAs(mediaio::ErrEOF)) << end.Text();
    // The expected byte count is the sum of the listed frames and not the declared size: the
    // streamed file claims 0xffffffff bytes but holds 200.
    std::size_t total = 0;
    for (auto n : c.frames) total += n;
    EXPECT_EQ(all, Audio(total));  // exactly the data bytes, in order
    EXPECT_EQ(reader.BytesRead(), static_cast<std::int64_t>(total));
  }
}

// Of 170 bytes the second frame gets the remaining 10, though the source has more. The third call
// finds the declared size used up and reports the end without reading on.
TEST(WavReader, DataChunkSizeBoundsTheFrames) {
  // Bytes after the data chunk (a trailing LIST chunk) are not audio.
  Bytes file = Wav({Chunk("fmt ", Fmt()), Chunk("data", Audio(170)), Chunk("LIST", Bytes(30, 'z'))});
  auto r = newWavReader(mediaio::NewMemorySource(file));
  ASSERT_TRUE(r.has_value());
  core::Error end;
  EXPECT_EQ(FrameSizes(*r, &end), (std::vector<std::size_t>{160, 10}));
  EXPECT_TRUE(end.SameAs(mediaio::ErrEOF));
}

// Both the exact text and the identity are checked, since a message that carries a number must
// still match its constant through core::Is.
TEST(WavReader, RejectedFiles) {
  struct Case {
    const char* name;
    Bytes file;
    std::string text;
    const core::Error* is;  // identity the error must carry
  };
  Bytes fmtOnly = Wav({Chunk("fmt ", Fmt())});
  Bytes halfHeader = fmtOnly;
  // Three of the eight header bytes: a cut inside a chunk header reads as the end of the chunks,
  // so the missing data chunk is what gets reported.
  halfHeader.insert(halfHeader.end(), {'d', 'a', 't'});
  Bytes cutFmt = Wav({});
  // Declares 16 bytes and holds 4, so the fixed part of fmt ends early.
  cutFmt.insert(cutFmt.end(), {'f', 'm', 't', ' ', 16, 0, 0, 0, 7, 0, 1, 0});
  // The body has 17 bytes but claims 20. After the fixed 16 the reader has 4 to skip and finds 1,
  // which gives the unexpected EOF; with none left it would be a plain EOF.
  Bytes cutExtension = Wav({Chunk("fmt ", Fmt(kFormatMuLaw, 1, 8000, 8, 1), false, 20)});
  // A 3-byte chunk with its padding byte left out. The read of that one byte finds nothing at all,
  // hence EOF in the expected text.
  Bytes noPad = Wav({Chunk("fmt ", Fmt()), Chunk("LIST", Bytes(3, 'l'), false)});
  const Case cases[] = {
      {"empty", {}, "failed to read RIFF header: EOF", &mediaio::ErrEOF},
      {"5 bytes", {'R', 'I', 'F', 'F', 0}, "failed to read RIFF header: unexpected EOF",
       &mediaio::ErrUnexpectedEOF},
      {"RIFX", Wav({}, "RIFX"), "not a RIFF file", &ErrNotRIFF},
      {"WAVX", Wav({}, "RIFF", "WAVX"), "not a WAVE file", &ErrNotWAVE},
      {"no chunks", Wav({}), "fmt chunk not found", &ErrFmtChunkNotFound},
      {"no fmt chunk", Wav({Chunk("LIST", Bytes(4, 'l'))}), "fmt chunk not found", &ErrFmtChunkNotFound},
      {"no data chunk", fmtOnly, "data chunk not found", &ErrDataChunkNotFound},
      {"chunk header cut short", halfHeader, "data chunk not found", &ErrDataChunkNotFound},
      {"data before fmt", Wav({Chunk("data", Audio(10)), Chunk("fmt ", Fmt())}),
       "fmt chunk not found before data", &ErrFmtChunkNotFoundBeforeData},
      {"fmt of 14 bytes", Wav({Chunk("fmt ", Bytes(14, 0))}), "fmt chunk too small: 14 bytes (minimum 16)",
       &ErrFmtChunkTooSmall},
      {"16-bit PCM", Wav({Chunk("fmt ", Fmt(1, 1, 8000, 16)), Chunk("data", Audio(4))}),
       "unsupported WAV format code: 0x0001 (expected PCMU 0x0007 or PCMA 0x0006)", &ErrUnsupportedFormat},
      {"extensible", Wav({Chunk("fmt ", Fmt(0xfffe, 1, 8000, 8, 24))}),
       "unsupported WAV format code: 0xfffe (expected PCMU 0x0007 or PCMA 0x0006)", &ErrUnsupportedFormat},
      {"stereo", Wav({Chunk("fmt ", Fmt(kFormatMuLaw, 2))}),
       "only mono (1 channel) WAV files are supported, got 2 channels", &ErrUnsupportedChannels},
      {"16 kHz", Wav({Chunk("fmt ", Fmt(kFormatALaw, 1, 16000))}),
       "expected 8000 Hz sample rate for G.711, got 16000", &ErrUnsupportedSampleRate},
      {"16 bits with code 7", Wav({Chunk("fmt ", Fmt(kFormatMuLaw, 1, 8000, 16))}),
       "expected 8 bits per sample for G.711, got 16", &ErrUnsupportedBitsPerSample},
      {"fmt cut short", cutFmt, "failed to read fmt chunk: unexpected EOF", &mediaio::ErrUnexpectedEOF},
      {"fmt extension cut short", cutExtension, "failed to read fmt chunk extension: unexpected EOF",
       &mediaio::ErrUnexpectedEOF},
      {"chunk longer than the file", Wav({Chunk("fmt ", Fmt()), Chunk("LIST", Bytes(10, 'l'), false, 0xfffffff0u)}),
       "failed to skip LIST chunk: unexpected EOF", &mediaio::ErrUnexpectedEOF},
      {"unprintable chunk ID", Wav({Chunk("\x01\x02zz", Bytes(2, 'l'), false, 9)}),
       "failed to skip ??zz chunk: unexpected EOF", &mediaio::ErrUnexpectedEOF},
      {"padding byte missing", noPad, "failed to read padding byte: EOF", &mediaio::ErrEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newWavReader(mediaio::NewMemorySource(c.file));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(core::Is(r.error(), *c.is));
  }
  // A null source is refused before anything is read, and the error is returned itself, without
  // wrapping.
  auto nil = newWavReader(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_TRUE(nil.error().SameAs(errNilStream));
}

// A source that fails with its own error after the header.
class BrokenSource : public mediaio::ByteSource {
 public:
  explicit BrokenSource(Bytes data) : data_(std::move(data)) {}
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // The failure comes only on a call that finds no data left. A read that reaches the last bytes
    // still succeeds, so the caller gets them first.
    if (pos_ >= data_.size()) return core::Fail(err);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // Public, so that a test can check that the very same error came back. It is not an end value,
  // so the header walk cannot mistake it for the end of the file.
  const core::Error err = core::Error::New("input/output error");

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

TEST(WavReader, SourceErrorsAreWrappedOrPassedUp) {
  // The source ends right behind the fmt chunk, so the failure hits the read of the next chunk
  // header. The reader must name that step and not report a missing data chunk.
  Bytes head = Wav({Chunk("fmt ", Fmt())});
  auto src = std::make_shared<BrokenSource>(head);
  auto r = newWavReader(src);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to read chunk header: input/output error");
  EXPECT_TRUE(core::Is(r.error(), src->err));

  Bytes withData = Wav({Chunk("fmt ", Fmt())});
  // Claims 100 bytes of audio and supplies 3, so the header parses and the failure is left for the
  // first frame.
  withData.insert(withData.end(), {'d', 'a', 't', 'a', 100, 0, 0, 0, 1, 2, 3});
  auto src2 = std::make_shared<BrokenSource>(withData);
  auto r2 = newWavReader(src2);
  ASSERT_TRUE(r2.has_value());
  // The 3 bytes are not handed out as a short frame: only an end of the source shortens a frame,
  // and any other error comes back unwrapped.
  auto f = r2->readFrame();  // 3 bytes, then the failure
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().SameAs(src2->err));
}

}  // namespace
}  // namespace ruzodoz::wavreader
