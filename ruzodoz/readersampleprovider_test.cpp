/*
 * Feeds small hand-built IVF, WAV, Ogg Opus, H.264 and H.265 streams to a ReaderSampleProvider and
 * checks the samples, durations and errors that come out. The builder functions turn a short
 * description into bytes, Open binds a provider to them in memory, and Drain pulls samples until
 * the end of the stream for comparison with a table. The file opener is tested through real files
 * in a temporary directory instead. A provider must be bound before it gives samples, and several
 * tests check what happens when that order is broken or the bind fails. The tests share only
 * constants, so they can run in any order.
 */
#include "ruzodoz/readersampleprovider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "pkg/media/mediaio/annexb.h"
#include "pkg/media/mediaio/byte_source.h"
#include "pkg/oggreader/oggreader.h"
#include "ruzodoz/packet_trailer.h"
#include "ruzodoz/readersampleprovider_internal.h"
#include "testing/ivf_maker.h"
#include "utils/guid/guid.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const core::Context kCtx = core::Background();

// ---------------------------------------------------------------------------------------------
// Media built in the test

void LE(Bytes& b, uint64_t v, int n) {
  // Lowest byte first: LE(b, 312, 2) appends 0x38, 0x01. With n at most 8 the shift stays below
  // the 64 bits of v.
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// The defaults describe 50 ms of mono mu-law: 400 bytes at 8000 one-byte samples a second. Format
// 7 is opened as PCMU and 6 as PCMA, so a test names only the fields it varies.
struct WavSpec {
  uint16_t format = 7;
  uint16_t channels = 1;
  uint32_t rate = 8000;
  uint16_t bits = 8;
  uint32_t fmtSize = 16;
  size_t dataSize = 400;
  bool oddChunkFirst = false;
};

// The RIFF size is left 0 while the chunk sizes are real, so these files open only as long as the
// reader goes by the chunks and not by the outer size.
Bytes Wav(const WavSpec& s) {
  Bytes b;
  Append(b, "RIFF");
  LE(b, 0, 4);
  Append(b, "WAVE");
  // The chunk declares 3 bytes but takes 4, since RIFF pads odd chunks to an even length without
  // counting the pad. A reader that skips only 3 would look for the next chunk one byte early.
  if (s.oddChunkFirst) {
    Append(b, "junk");
    LE(b, 3, 4);
    b.insert(b.end(), {1, 2, 3, 0});
  }
  Append(b, "fmt ");
  LE(b, s.fmtSize, 4);
  LE(b, s.format, 2);
  LE(b, s.channels, 2);
  LE(b, s.rate, 4);
  // The byte rate and the block size after it assume one byte per sample, which holds for G.711. A
  // spec with other bits would need both lines changed.
  LE(b, s.rate * s.channels, 4);
  LE(b, s.channels, 2);
  LE(b, s.bits, 2);
  // Sizes above 16 get a zero-filled extension. With fmtSize 17 this adds one byte and the next
  // line adds one uncounted pad byte; with 18 it adds two and no pad is needed.
  for (uint32_t i = 16; i < s.fmtSize; ++i) b.push_back(0);
  if (s.fmtSize % 2) b.push_back(0);
  Append(b, "data");
  LE(b, s.dataSize, 4);
  for (size_t i = 0; i < s.dataSize; ++i) b.push_back(static_cast<uint8_t>(0x80 + i));
  return b;
}

// Ogg's checksum takes the highest bit first, starts from 0 and has no final inversion, so the
// common zlib CRC-32 cannot stand in for it.
uint32_t OggCRC(const Bytes& data) {
  uint32_t crc = 0;
  for (uint8_t v : data) {
    crc ^= uint32_t{v} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// Builds a page that holds whole packets, each described by one size byte. The position field is 0
// on all pages, so no expected duration can come from it.
Bytes OggPage(uint8_t type, uint32_t seq, const std::vector<Bytes>& packets) {
  Bytes b;
  Append(b, "OggS");
  b.push_back(0);
  b.push_back(type);
  LE(b, 0, 8);
  LE(b, 0x5151, 4);
  LE(b, seq, 4);
  LE(b, 0, 4);
  b.push_back(static_cast<uint8_t>(packets.size()));
  // A size byte of 255 would say that the packet goes on in the next segment, and larger sizes
  // would wrap in the cast. Longer packets therefore need several size bytes, which this builder
  // does not write.
  for (const auto& p : packets) b.push_back(static_cast<uint8_t>(p.size()));  // each below 255
  for (const auto& p : packets) b.insert(b.end(), p.begin(), p.end());
  // The sum is taken while its own four bytes are still 0, as Ogg requires, and only then stored.
  // They start at offset 22: 4 for the signature, 1 + 1 for version and type, 8 for the position,
  // 4 for the serial and 4 for the sequence number.
  const uint32_t crc = OggCRC(b);
  for (int i = 0; i < 4; ++i) b[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return b;
}

// Header, tags and audio go on three pages numbered 0, 1 and 2; type 0x02 marks the first page of
// the stream and 0x04 the last. With no packets the audio page is still written, as a bare 27-byte
// page header.
Bytes Ogg(const std::vector<Bytes>& packets) {
  Bytes head;
  Append(head, "OpusHead");
  head.push_back(1);
  head.push_back(1);
  LE(head, 312, 2);
  LE(head, 48000, 4);
  LE(head, 0, 2);
  head.push_back(0);
  Bytes tags;
  Append(tags, "OpusTags");
  LE(tags, 0, 4);
  LE(tags, 0, 4);
  Bytes out = OggPage(0x02, 0, {head});
  Bytes t = OggPage(0, 1, {tags});
  out.insert(out.end(), t.begin(), t.end());
  Bytes d = OggPage(0x04, 2, packets);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Serves for input and for expected output alike, because a sample made of several units carries a
// four-byte start code before each, while a sample of one unit carries none.
Bytes AnnexB(const std::vector<Bytes>& units) {
  Bytes b;
  for (const auto& u : units) {
    b.insert(b.end(), {0, 0, 0, 1});
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}

// The length is four bytes with the highest first, the reverse of LE, and does not count itself: a
// 5-byte unit starts with 0, 0, 0, 5.
Bytes LengthPrefixed(const std::vector<Bytes>& units) {
  Bytes b;
  for (const auto& u : units) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}

// H.264 units: the byte after the header starts first_mb_in_slice (bit 7 set: 0, a new picture).
const Bytes kSPS = {0x67, 0x42, 0xC0, 0x1E, 0x11};
const Bytes kPPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x21, 0x99};
// 0x40 has bit 7 clear, so this slice does not start at macroblock 0 and belongs to the picture of
// the slice before it.
const Bytes kIDRPart2 = {0x65, 0x40, 0x11, 0x22};
// 0x9A has bit 7 set, so this slice starts a new picture and closes the sample collected before
// it.
const Bytes kNonIDR = {0x41, 0x9A, 0x12, 0x34};

// H.265 units: 2-byte header, then bit 7 of the third byte is first_slice_segment_in_pic_flag.
const Bytes kVPS = {0x40, 0x01, 0x0C, 0x11};
const Bytes kHSPS = {0x42, 0x01, 0x01, 0x22};
const Bytes kHPPS = {0x44, 0x01, 0xC1, 0x33};
// The unit type is bits 1 to 6 of the first byte: 0x46 gives 35, an access unit delimiter.
const Bytes kAUD = {0x46, 0x01, 0x50};
const Bytes kSliceFirst = {0x26, 0x01, 0xAF, 0x10};
// 0x11 has bit 7 clear, so the slice continues the current picture; 0xAF in kSliceFirst and 0xD0
// in kTrailFirst have it set and start one.
const Bytes kSliceMore = {0x26, 0x01, 0x11, 0x20};
const Bytes kTrailFirst = {0x02, 0x01, 0xD0, 0x30};
// 0x50 gives type 40, an SEI that follows the slices it describes, unlike the prefix kind that
// comes before them.
const Bytes kSuffixSEI = {0x50, 0x01, 0x05, 0x01, 0x80};

// Frame i, counted from 0, is 11 + i bytes long and filled with the value i + 1, so a lost,
// repeated or swapped frame shows in both size and content. One timestamp tick lasts num/den
// seconds, by default 1/15 s.
Bytes IVF(std::string_view fourcc, const std::vector<uint64_t>& timestamps, uint32_t den = 15, uint32_t num = 1) {
  Bytes f = testmedia::BuildIVFHeader(fourcc, 320, 240, den, num, static_cast<uint32_t>(timestamps.size()));
  uint8_t seed = 1;
  for (uint64_t ts : timestamps) {
    Bytes frame(10 + seed, seed);
    testmedia::AppendIVFFrame(f, frame, ts);
    ++seed;
  }
  return f;
}

// A failed bind is recorded with EXPECT because ASSERT returns without a value and cannot be used
// in a function that returns one. The test then goes on with a provider that gives errors.
std::shared_ptr<ReaderSampleProvider> Open(Bytes data, const std::string& mime,
                                           std::vector<ReaderSampleProviderOption> opts = {}) {
  auto p = NewReaderSampleProvider(mediaio::NewMemorySource(std::move(data)), mime, std::move(opts));
  EXPECT_FALSE(p->OnBind()) << mime;
  return p;
}

struct Got {
  Bytes data;
  std::chrono::nanoseconds duration;
};

// Every sample up to the end of the stream, which must come within `limit` calls.
std::vector<Got> Drain(ReaderSampleProvider& p, size_t limit = 1000) {
  std::vector<Got> out;
  for (size_t i = 0; i < limit; ++i) {
    auto s = p.NextSample(kCtx);
    if (!s) {
      // Any other error would also end the loop, so it is checked here; otherwise a stream broken
      // halfway would pass for a short one.
      EXPECT_TRUE(s.error().SameAs(mediaio::ErrEOF)) << s.error().Text();
      return out;
    }
    out.push_back({std::move(s->Data), s->Duration});
  }
  // Reached only when `limit` calls all gave samples, so an endless stream becomes a failed test
  // and not a hang.
  ADD_FAILURE() << "no end of stream";
  return out;
}

// The count includes the descriptor the directory iterator itself holds. That is the same in every
// call, so compare two results and do not rely on a single one. Needs Linux's /proc.
size_t OpenFDs() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The unique name keeps runs in parallel apart, and the destructor removes the whole tree even
// when an ASSERT leaves the test early. Do not copy an object: the first copy destroyed would
// delete the files of the other.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("rsp-" + guid::New(""))) { fs::create_directories(path_); }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const Bytes& data) const {
    const fs::path p = path_ / name;
    // A name may hold directories, as "dir.ivf/file" does, and fopen does not create them.
    fs::create_directories(p.parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f) {
      // An empty vector may have a null data pointer, so the write is skipped; the fopen alone has
      // already made the empty file.
      if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    return p.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------------------------

TEST(ReaderSampleProviderTest, FileTrackChoosesReaderByExtension) {
  // Each case is written to disk and opened with NewLocalFileTrack. A case with a wanted MIME type
  // must give a track with that codec; one without must fail with the given error, the exact text,
  // and no descriptor left open.
  TempDir dir;
  struct Case {
    std::string name;
    Bytes content;
    std::string wantMime;  // empty: failure
    uint32_t wantClock = 0;
    core::Error wantErr;
    std::string wantText;
  };
  const std::string kUnknown = "cannot determine mimetype from file extension ";
  const std::string kSupported = "; supported: .ivf, .h264, .h265, .ogg, .wav";
  auto clip = IVF("VP80", {0, 1, 2});
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  Bytes random(100);
  // The seed is fixed and the generator's output is set by the C++ standard, so the file is the
  // same on every run and platform.
  std::mt19937 rng(7);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  random[0] = 'x';  // whatever else it holds, no signature and no start code
  Bytes badHead;
  Append(badHead, "OpusHexd");
  // 19 bytes is the length of the real header that Ogg builds, so the wrong signature, not a short
  // packet, decides the failure.
  badHead.resize(19, 1);
  Bytes oggNoAudio = Ogg({});
  // A page without packets is 27 bytes, its header alone, so the cut leaves exactly the header and
  // tags pages.
  oggNoAudio.resize(oggNoAudio.size() - 27);  // without the empty audio page
  // The extension picks the reader, not the content: H.264 data named .ivf fails as a bad IVF.
  // Only the last path element counts, so "dir.ivf/file" has no extension. The cut sizes add up a
  // 32-byte file header, 12-byte frame headers and frame data: 32 + 12 + 11 + 12 + 3 = 70 bytes
  // leaves one whole frame and 3 of the second's 12 bytes, which still opens.
  const std::vector<Case> cases = {
      {"clip.ivf", clip, "video/VP8", 90000},
      {"any4th.ivf", IVF("VP8x", {0}), "video/VP8", 90000},
      {"clip9.ivf", IVF("VP90", {0}), "video/VP9", 90000},
      {"av1.ivf", IVF("AV01", {0}), "video/AV1", 90000},
      {"a.h264", AnnexB({kSPS}), "video/H264", 90000},
      {"a.h265", AnnexB({kVPS, kHSPS, kHPPS, kSliceFirst}), "video/H265", 90000},
      {"parameter sets only.h265", AnnexB({kVPS, kHSPS}), "", 0, ErrNoFrames, "file has no frames"},
      {"a.ogg", Ogg({{0xF8, 1}}), "audio/opus", 48000},
      {"mu.wav", Wav({}), "audio/PCMU", 8000},
      {"a.wav", Wav({.format = 6}), "audio/PCMA", 8000},
      // Extensions match in any case.
      {"UPPER.IVF", clip, "video/VP8", 90000},
      {"Mixed.Ogg", Ogg({{0xF8, 1}}), "audio/opus", 48000},
      {"CAPS.H264", AnnexB({kSPS}), "video/H264", 90000},
      {"LOUD.WAV", Wav({}), "audio/PCMU", 8000},
      // Damage after the first frame shows only when the track gets there.
      {"cut in the second frame.ivf", cut(clip, 32 + 12 + 11 + 12 + 3), "video/VP8", 90000},

      {"a.mp4", Bytes(40, 0), "", 0, ErrCannotDetermineMime, kUnknown + "\".mp4\"" + kSupported},
      {"noextension", Bytes(40, 0), "", 0, ErrCannotDetermineMime, kUnknown + "(none)" + kSupported},
      {"dir.ivf/file", clip, "", 0, ErrCannotDetermineMime, kUnknown + "(none)" + kSupported},
      {"vp7.ivf", IVF("VP70", {0}), "", 0, ErrCannotDetermineMime,
       "unsupported IVF codec \"VP70\"; supported: VP8, VP9, AV1"},
      {"stereo.wav", Wav({.channels = 2}), "", 0, ErrCannotDetermineMime,
       "unsupported WAV file: only mono (1 channel) WAV files are supported, got 2 channels"},
      {"notriff.wav", Bytes(40, 'x'), "", 0, ErrCannotDetermineMime, "unsupported WAV file: not a RIFF file"},

      {"empty.ivf", {}, "", 0, ErrEmptyFile, "empty file"},
      {"empty.ogg", {}, "", 0, ErrEmptyFile, "empty file"},
      {"empty.h264", {}, "", 0, ErrEmptyFile, "empty file"},
      {"random.ivf", random, "", 0, ivfreader::errSignatureMismatch, "not an IVF file: bad signature"},
      {"h264 stream.ivf", AnnexB({kSPS, kPPS, kIDR}), "", 0, ivfreader::errSignatureMismatch,
       "not an IVF file: bad signature"},
      {"three bytes.ivf", Bytes{'D', 'K', 'X'}, "", 0, ivfreader::errSignatureMismatch,
       "not an IVF file: bad signature"},
      {"short.ivf", Bytes{'D', 'K', 'I', 'F', 0, 0}, "", 0, ivfreader::errIncompleteFileHeader,
       "incomplete file header"},
      {"cut in the header.ivf", cut(clip, 20), "", 0, ivfreader::errIncompleteFileHeader, "incomplete file header"},
      {"header only.ivf", IVF("VP80", {}), "", 0, ErrNoFrames, "file has no frames"},
      {"cut in the first frame header.ivf", cut(clip, 32 + 5), "", 0, ivfreader::errIncompleteFrameHeader,
       "incomplete frame header"},
      {"cut in the first frame.ivf", cut(clip, 32 + 12 + 4), "", 0, ivfreader::errIncompleteFrameData,
       "incomplete frame data"},
      {"no timebase.ivf", IVF("VP80", {0}, 0, 1), "", 0, ivfreader::errInvalidMediaTimebase, "invalid media timebase"},
      {"random.ogg", random, "", 0, oggreader::errBadIDPageSignature, "not an Ogg file: bad signature"},
      {"not opus.ogg", OggPage(0x02, 0, {badHead}), "", 0, oggreader::errBadIDPagePayloadSignature,
       "not an Ogg Opus file: bad payload signature"},
      {"cut in the first page.ogg", cut(Ogg({{0xF8, 1}}), 30), "", 0, mediaio::ErrUnexpectedEOF,
       "Ogg file cut short: unexpected EOF"},
      {"no audio.ogg", oggNoAudio, "", 0, ErrNoFrames, "file has no frames"},
      {"random.h264", random, "", 0, mediaio::ErrNotAnnexB, "data is not an Annex-B byte stream"},
      {"zeros.h265", Bytes(64, 0), "", 0, ErrNoFrames, "file has no frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.content);
    // Taken after the file is written and closed, so that a higher count later can only come from
    // the opener.
    const size_t fds = OpenFDs();
    auto track = NewLocalFileTrack(path);
    if (c.wantMime.empty()) {
      ASSERT_FALSE(track.has_value());
      EXPECT_TRUE(core::Is(track.error(), c.wantErr)) << track.error().Text();
      EXPECT_EQ(track.error().Text(), c.wantText);
      EXPECT_EQ(OpenFDs(), fds) << "the file must be closed on failure";
      continue;
    }
    ASSERT_TRUE(track.has_value()) << track.error().Text();
    const auto codec = (*track)->Codec();
    EXPECT_EQ(codec.MimeType, c.wantMime);
    EXPECT_EQ(codec.ClockRate, c.wantClock);
    // The track sets just the MIME type and the clock rate; the channel count stays 0 even for
    // Opus and WAV, where the file states one.
    EXPECT_EQ(codec.Channels, 0);
    EXPECT_EQ(codec.SDPFmtpLine, "");
    EXPECT_TRUE(codec.RTCPFeedback.empty());
  }

  auto missing = NewLocalFileTrack(dir.Path("missing.ivf"));
  ASSERT_FALSE(missing.has_value());
  // The text names the failed call and the path, yet callers can still test for ErrNotExist with
  // core::Is.
  EXPECT_TRUE(core::Is(missing.error(), mediaio::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "stat " + dir.Path("missing.ivf") + ": no such file or directory");
}

// The trial read of a file track leaves every sample, the first included, to the track.
TEST(ReaderSampleProviderTest, ProbeLeavesEverySampleToTheTrack) {
  struct Case {
    std::string mime;
    Bytes data;
    std::vector<ReaderSampleProviderOption> opts;
  };
  // Each case would show a different loss. In the H.265 one the first sample ends only when
  // kTrailFirst has been read, so the probe must put back a unit it has already taken. In the VP8
  // one the timestamps are unevenly spaced, so a skipped frame also changes the durations.
  const std::vector<Case> cases = {
      {"video/VP8", IVF("VP80", {0, 1, 3})},
      {"audio/opus", Ogg({{0xF8, 1}, {0x00, 2}})},
      {"video/H264", AnnexB({kSPS, kPPS, kIDR, kIDRPart2, kNonIDR})},
      {"video/H264", LengthPrefixed({kSPS, kIDR, kNonIDR}),
       {ReaderTrackWithH26xStreamingFormat(H26xStreamingFormat::LengthPrefixed)}},
      {"video/H265", AnnexB({kVPS, kHSPS, kHPPS, kSliceFirst, kSliceMore, kTrailFirst})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    // The reference comes from a provider that was never probed. The temporary provider lives
    // until the end of this full expression, so Drain can use it safely.
    auto want = Drain(*Open(c.data, c.mime, c.opts));
    ASSERT_GE(want.size(), 2u);
    auto p = NewReaderSampleProvider(mediaio::NewMemorySource(c.data), c.mime, c.opts);
    ASSERT_FALSE(ReaderSampleProviderAccess::Probe(*p));
    ASSERT_FALSE(p->OnBind());
    auto got = Drain(*p);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, want[i].data) << "sample " << i;
      EXPECT_EQ(got[i].duration, want[i].duration) << "sample " << i;
    }
  }
}

// An unknown type is refused before the source is touched, so it stays open and still belongs to
// the caller. Names match by exact case: "video/vp8" fails where "video/VP8" is accepted.
TEST(ReaderSampleProviderTest, ReaderTrackRejectsUnknownMimeWithoutClosing) {
  for (const std::string mime : {"video/theora", "audio/G722", "video/vp8", ""}) {
    SCOPED_TRACE(mime);
    auto src = mediaio::NewMemorySource(Bytes(16, 0));
    auto track = NewLocalReaderTrack(src, mime);
    ASSERT_FALSE(track.has_value());
    EXPECT_EQ(track.error().Text(), "ReaderSampleProvider does not support this mime type");
    EXPECT_TRUE(core::Is(track.error(), ErrUnsupportedFileType));
    EXPECT_FALSE(src->Closed());
  }
}

// Once OnBind has been tried, a failure closes the source, unlike the refusal in
// NewLocalReaderTrack. An unsupported type is no exception: the provider is created without
// complaint and fails only when bound.
TEST(ReaderSampleProviderTest, FailedOpenClosesSource) {
  struct Case {
    std::string name;
    std::string mime;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"bad IVF signature", "video/VP8", Bytes(32, 'x')},
      {"empty IVF", "video/VP8", {}},
      {"WAV without fmt", "audio/PCMU", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
      {"Ogg with a bad page", "audio/opus", Bytes(64, 'o')},
      {"not a supported mime", "video/x-unknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = mediaio::NewMemorySource(c.data);
    auto p = NewReaderSampleProvider(src, c.mime);
    EXPECT_TRUE(p->OnBind());
    EXPECT_TRUE(src->Closed());
    // A provider that did not open gives errors, never samples (nor a crash).
    EXPECT_FALSE(p->NextSample(kCtx).has_value());
  }
}

TEST(ReaderSampleProviderTest, NextSampleBeforeOpenFails) {
  auto p = NewReaderSampleProvider(mediaio::NewMemorySource(IVF("VP80", {0})), "video/VP8");
  auto s = p->NextSample(kCtx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(core::Is(s.error(), ErrProviderNotOpen));
  // The level has a fixed answer even with nothing open, and unbinding a provider that was never
  // bound is not an error.
  EXPECT_EQ(p->CurrentAudioLevel(), 15);
  EXPECT_FALSE(p->OnUnbind());
}

// A frame lasts until the timestamp of the next one, which the provider must read ahead to know;
// the last frame has no successor and repeats the duration before it. A frame duration of 0 means
// the option is not in force.
TEST(ReaderSampleProviderTest, IVFDurations) {
  struct Case {
    std::string name;
    std::vector<uint64_t> timestamps;
    uint32_t den, num;
    std::chrono::nanoseconds frameDuration;
    std::vector<std::chrono::nanoseconds> want;
  };
  // At 1/15 s a tick, timestamps 0, 5, 7 give 5/15 s = 333333333 ns and 2/15 s = 133333333 ns,
  // fractions dropped, and the last repeats 133333333 ns. Only differences count: a start at 9000
  // must not become a wait of 9000/15 = 600 s.
  const std::vector<Case> cases = {
      {"15 fps timebase", {0, 1, 2}, 15, 1, 0ns, {66666666ns, 66666666ns, 66666666ns}},
      {"gaps follow the timestamps", {0, 5, 7}, 15, 1, 0ns, {333333333ns, 133333333ns, 133333333ns}},
      {"millisecond timebase", {0, 40, 80}, 1000, 1, 0ns, {40ms, 40ms, 40ms}},
      {"a cut clip does not stall on its first frame", {9000, 9001}, 15, 1, 0ns, {66666666ns, 66666666ns}},
      {"frame duration wins", {0, 5, 7}, 15, 1, 66666666ns, {66666666ns, 66666666ns, 66666666ns}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = IVF("VP80", c.timestamps, c.den, c.num);
    auto p = Open(file, "video/VP8", {ReaderTrackWithFrameDuration(c.frameDuration)});
    auto got = Drain(*p);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].duration, c.want[i]) << i;
      EXPECT_EQ(got[i].data, Bytes(11 + i, static_cast<uint8_t>(i + 1))) << i;
    }
  }
}

// Unbinding neither closes nor rewinds the source, and binding again does not read the file header
// anew, so the 12-byte second frame follows the 11-byte first.
TEST(ReaderSampleProviderTest, RebindContinuesAndCloseEndsReads) {
  auto p = Open(IVF("VP80", {0, 1, 2, 3}), "video/VP8");
  auto s0 = p->NextSample(kCtx);
  ASSERT_TRUE(s0.has_value());
  EXPECT_EQ(s0->Data.size(), 11u);
  ASSERT_FALSE(p->OnUnbind());
  ASSERT_FALSE(p->OnBind());
  auto s1 = p->NextSample(kCtx);
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(s1->Data.size(), 12u) << "a second bind continues with the next frame";

  ASSERT_FALSE(p->Close());
  // A frame already read ahead for its duration may still come; then the closed source shows.
  core::Error err;
  // Two frames are left at this point, so a provider that ignored Close would give both and then
  // an end of stream on the third call, which fails the check below.
  for (int i = 0; i < 3 && !err; ++i) {
    auto next = p->NextSample(kCtx);
    if (!next) err = next.error();
  }
  EXPECT_TRUE(core::Is(err, mediaio::ErrClosed)) << err.Text();
}

// The owner hears when the source cannot be read on, and only then: not at its end, not for a
// read that Close ended, not for the trial read of the file opener.
TEST(ReaderSampleProviderTest, ReadErrorsReachTheOwnerOnce) {
  Bytes cut = IVF("VP80", {0, 1});
  cut.resize(cut.size() - 3);  // inside the second frame's data
  struct Case {
    std::string name;
    Bytes data;
    bool bindFails;
    bool closeFirst;
    std::vector<std::string> want;  // the errors reported, in order
    size_t samples;
  };
  // The cut file still delivers its whole first frame, though the read ahead for its duration
  // meets the damage; the error waits for the next call. The header error here is the reader's own
  // text, not the "bad signature" wording that NewLocalFileTrack returns.
  const std::vector<Case> cases = {
      {"a whole file", IVF("VP80", {0, 1, 2}), false, false, {}, 3},
      {"a file cut inside a frame", cut, false, false, {"incomplete frame data"}, 1},
      {"a header that does not open", Bytes(32, 'x'), true, false, {"IVF signature mismatch"}, 0},
      {"a source closed while it is read", IVF("VP80", {0, 1, 2}), false, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the provider because the callback keeps a reference to it; locals are
    // destroyed in reverse order, so it outlives the provider.
    std::vector<std::string> got;
    // An option is any callable that takes the provider, so the test can set OnReadError directly.
    // It has to be in place before OnBind, where the header error is reported.
    auto p = NewReaderSampleProvider(mediaio::NewMemorySource(c.data), "video/VP8",
                                     {[&got](ReaderSampleProvider& rp) {
                                       rp.OnReadError = [&got](const core::Error& e) { got.push_back(e.Text()); };
                                     }});
    ASSERT_EQ(static_cast<bool>(p->OnBind()), c.bindFails);
    if (c.closeFirst) {
      ASSERT_FALSE(p->Close());
    }
    size_t samples = 0;
    for (int i = 0; i < 10; ++i) {
      auto s = p->NextSample(kCtx);
      if (!s) break;
      ++samples;
    }
    EXPECT_EQ(samples, c.samples);
    // Compares the number of reports as well as their texts. In the case that fails to bind,
    // NextSample fails again afterwards and must not add a second report.
    EXPECT_EQ(got, c.want);
  }

  TempDir dir;
  Bytes cutFirst = IVF("VP80", {0});
  // Leaves 9 of the 11 bytes of the only frame, so the failure falls in the opener's trial read.
  cutFirst.resize(cutFirst.size() - 2);
  int reports = 0;
  auto track = NewLocalFileTrack(dir.Write("cut.ivf", cutFirst), {[&reports](ReaderSampleProvider& rp) {
                                   rp.OnReadError = [&reports](const core::Error&) { ++reports; };
                                 }});
  EXPECT_FALSE(track) << "the opener refuses a file cut in its first frame";
  EXPECT_EQ(reports, 0) << "the opener's own error is returned, not reported";
}

TEST(ReaderSampleProviderTest, G711Frames) {
  struct Case {
    std::string name;
    WavSpec wav;
    std::chrono::nanoseconds frameDuration;
    std::vector<std::pair<size_t, std::chrono::nanoseconds>> want;
  };
  // G.711 has 8 one-byte samples a millisecond, so 160 bytes last 20 ms and 400 bytes split into
  // 160, 160 and 80. The remainder gets its true length: 80 / 8 = 10 ms, and 10 / 8 = 1.25 ms. A
  // set frame duration replaces all of these, the short last piece included.
  const std::vector<Case> cases = {
      {"400 bytes", {.dataSize = 400}, 0ns, {{160, 20ms}, {160, 20ms}, {80, 10ms}}},
      {"A-law, 17-byte fmt with padding", {.format = 6, .fmtSize = 17, .dataSize = 170}, 0ns,
       {{160, 20ms}, {10, 1250000ns}}},
      {"odd chunk before fmt", {.fmtSize = 18, .dataSize = 160, .oddChunkFirst = true}, 0ns, {{160, 20ms}}},
      {"frame duration applies to audio too", {.dataSize = 400}, 66666666ns,
       {{160, 66666666ns}, {160, 66666666ns}, {80, 66666666ns}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Open(Wav(c.wav), c.wav.format == 6 ? "audio/PCMA" : "audio/PCMU",
                  {ReaderTrackWithFrameDuration(c.frameDuration)});
    auto got = Drain(*p);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data.size(), c.want[i].first) << i;
      EXPECT_EQ(got[i].duration, c.want[i].second) << i;
    }
  }
}

// Durations come from the packet's first byte: its upper five bits give the length of a frame and
// its lowest two how the frames are counted. 0xF8 and 0xF9 share the 20 ms setting, but 0xF9 ends
// in code 1, two frames, hence 40 ms.
TEST(ReaderSampleProviderTest, OpusPackets) {
  Bytes p20(12, 0x11);
  p20[0] = 0xF8;  // CELT full band, 20 ms, one frame
  Bytes p10(7, 0x22);
  p10[0] = 0x00;  // SILK narrow band, 10 ms
  Bytes p40 = {0xF9, 0x33, 0x44};  // two 20 ms frames
  auto p = Open(Ogg({p20, p10, p40}), "audio/opus");
  auto got = Drain(*p);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, p20);
  EXPECT_EQ(got[0].duration, 20ms);
  EXPECT_EQ(got[1].duration, 10ms);
  EXPECT_EQ(got[2].duration, 40ms);

  // A code-3 packet without its frame count.
  auto bad = Open(Ogg({Bytes{0xFB}}), "audio/opus");
  // The bind inside Open succeeded, since it reads no audio packet. The damage shows here, and as
  // its own error, not as an end of stream.
  auto s = bad->NextSample(kCtx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(core::Is(s.error(), oggreader::ErrInvalidPacket)) << s.error().Text();
}

TEST(ReaderSampleProviderTest, H264Samples) {
  FrameMetadata meta{0x0102030405060708ull, 42};
  const Bytes sei = makeH264SEIPacketTrailer(meta);
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<ReaderSampleProviderOption> opts;
    std::vector<Got> want;
  };
  // An SEI unit yields an empty sample of zero duration, and its metadata is used up by the next
  // frame: kNonIDR, one later, has no trailer. Parameter sets take no time either, so only samples
  // with slices move the clock, by 33 ms unless a frame duration is set. Length-prefixed input
  // comes out in the same form as Annex-B input.
  const std::vector<Case> cases = {
      {"parameter sets go alone, the slice gets 33 ms",
       AnnexB({kSPS, kPPS, kIDR}), {}, {{kSPS, 0ns}, {kPPS, 0ns}, {kIDR, 33ms}}},
      {"frame duration replaces only the slice's",
       AnnexB({kSPS, kPPS, kIDR}), {ReaderTrackWithFrameDuration(50ms)}, {{kSPS, 0ns}, {kPPS, 0ns}, {kIDR, 50ms}}},
      {"slices of one picture share a sample",
       AnnexB({kIDR, kIDRPart2, kNonIDR}), {},
       {{AnnexB({kIDR, kIDRPart2}), 33ms}, {kNonIDR, 33ms}}},
      {"SEI metadata is carried to the next frame as a trailer",
       AnnexB({sei, kIDR, kNonIDR}), {ReaderTrackWithPacketTrailer(true)},
       {{{}, 0ns}, {appendPacketTrailer(kIDR, meta), 33ms}, {kNonIDR, 33ms}}},
      {"without the option SEI is dropped and frames stay as they are",
       AnnexB({sei, kIDR}), {}, {{{}, 0ns}, {kIDR, 33ms}}},
      {"length-prefixed units",
       LengthPrefixed({kSPS, kIDR, kIDRPart2}), {ReaderTrackWithH26xStreamingFormat(H26xStreamingFormat::LengthPrefixed)},
       {{kSPS, 0ns}, {AnnexB({kIDR, kIDRPart2}), 33ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Open(c.stream, "video/H264", c.opts);
    auto got = Drain(*p);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, c.want[i].data) << i;
      EXPECT_EQ(got[i].duration, c.want[i].duration) << i;
    }
  }
  auto trailer = Open(AnnexB({sei, kIDR}), "video/H264", {ReaderTrackWithPacketTrailer(true)});
  // Takes the empty sample that stands for the SEI unit; the frame with the trailer is the second
  // one.
  ASSERT_TRUE(trailer->NextSample(kCtx).has_value());
  auto frame = trailer->NextSample(kCtx);
  ASSERT_TRUE(frame.has_value());
  // The table above builds its expected bytes with appendPacketTrailer itself, so this reads the
  // trailer back to show that both metadata fields survive the trip.
  EXPECT_EQ(parsePacketTrailer(frame->Data), meta);
}

TEST(ReaderSampleProviderTest, LengthPrefixedZeroLengthIsUnexpectedEnd) {
  Bytes stream = LengthPrefixed({kSPS});
  // A unit of length 0 has no header byte to read, so it ends the stream with an error and not
  // with an empty sample or a skip to the next unit.
  stream.insert(stream.end(), {0, 0, 0, 0});
  auto p = Open(stream, "video/H264", {ReaderTrackWithH26xStreamingFormat(H26xStreamingFormat::LengthPrefixed)});
  ASSERT_TRUE(p->NextSample(kCtx).has_value());
  auto s = p->NextSample(kCtx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(core::Is(s.error(), mediaio::ErrUnexpectedEOF)) << s.error().Text();

  // The prefix claims 0xFFFFFFF0, nearly 4 GiB, with one byte behind it. The wanted error is about
  // size, not about the missing data, so the length has to be judged before the unit is read.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xF0, 0x65};
  auto h = Open(huge, "video/H264", {ReaderTrackWithH26xStreamingFormat(H26xStreamingFormat::LengthPrefixed)});
  auto hs = h->NextSample(kCtx);
  ASSERT_FALSE(hs.has_value());
  EXPECT_TRUE(core::Is(hs.error(), mediaio::ErrNALTooLarge)) << hs.error().Text();
}

TEST(ReaderSampleProviderTest, H265AccessUnits) {
  auto countStartCodes = [](const Bytes& b) {
    size_t n = 0;
    // Adding 4 to i, and not subtracting it from the size, keeps the unsigned comparison right for
    // data shorter than a start code.
    for (size_t i = 0; i + 4 <= b.size(); ++i) {
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) ++n;
    }
    return n;
  };
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<Got> want;
  };
  // Unlike H.264, parameter sets wait for the slice and share its sample. A first slice closes the
  // unit before it, and so does a delimiter: the sets ahead of it go out with no slice and
  // therefore with zero duration. A suffix SEI is dropped without ending the unit when a slice is
  // already there, and becomes an empty sample when none is.
  const std::vector<Case> cases = {
      {"parameter sets and two slices make one unit; the next first slice starts another",
       AnnexB({kVPS, kHSPS, kHPPS, kSliceFirst, kSliceMore, kTrailFirst}),
       {{AnnexB({kVPS, kHSPS, kHPPS, kSliceFirst, kSliceMore}), 33ms}, {kTrailFirst, 33ms}}},
      {"a single slice goes without a start code", AnnexB({kSliceFirst}), {{kSliceFirst, 33ms}}},
      {"a delimiter ahead of the slice ends a zero-duration sample",
       AnnexB({kVPS, kHSPS, kHPPS, kAUD, kSliceFirst}),
       {{AnnexB({kVPS, kHSPS, kHPPS, kAUD}), 0ns}, {kSliceFirst, 33ms}}},
      {"a suffix SEI after the slice is skipped", AnnexB({kSliceFirst, kSuffixSEI, kTrailFirst}),
       {{kSliceFirst, 33ms}, {kTrailFirst, 33ms}}},
      {"a suffix SEI before any slice is an empty sample", AnnexB({kSuffixSEI, kSliceFirst}),
       {{{}, 0ns}, {kSliceFirst, 33ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Open(c.stream, "video/H265");
    auto got = Drain(*p);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, c.want[i].data) << i;
      EXPECT_EQ(got[i].duration, c.want[i].duration) << i;
    }
  }
  auto five = Open(AnnexB({kVPS, kHSPS, kHPPS, kSliceFirst, kSliceMore, kTrailFirst}), "video/H265");
  auto s = five->NextSample(kCtx);
  ASSERT_TRUE(s.has_value());
  // Three parameter sets and two slices make five; a sixth would mean that kTrailFirst, which had
  // to be read to find the end, leaked into this sample.
  EXPECT_EQ(countStartCodes(s->Data), 5u);

  FrameMetadata meta{77, 5};
  // Both options act on the slice alone: the SEI unit still gives an empty first sample, and the
  // 40 ms and the trailer go to the second.
  auto withTrailer = Open(AnnexB({makeH265SEIPacketTrailer(meta), kSliceFirst}), "video/H265",
                          {ReaderTrackWithPacketTrailer(true), ReaderTrackWithFrameDuration(40ms)});
  auto got = Drain(*withTrailer);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].data.empty());
  EXPECT_EQ(got[1].data, appendPacketTrailer(kSliceFirst, meta));
  EXPECT_EQ(got[1].duration, 40ms);
}

TEST(ReaderSampleProviderTest, StreamingFormatText) {
  EXPECT_EQ(String(H26xStreamingFormat::AnnexB), "AnnexB");
  EXPECT_EQ(String(H26xStreamingFormat::LengthPrefixed), "LengthPrefixed");
  // Values outside the enum print as signed numbers, so a bad cast or setting can be read from a
  // log.
  EXPECT_EQ(String(static_cast<H26xStreamingFormat>(7)), "Unknown: 7");
  EXPECT_EQ(String(static_cast<H26xStreamingFormat>(-2)), "Unknown: -2");
}

// Damaged input of every kind ends in an error, never a crash, a hang or a huge allocation.
TEST(ReaderSampleProviderTest, DamagedFilesEndCleanly) {
  auto clip = testmedia::MakeVP8IVF({.Frames = 4});
  ASSERT_TRUE(clip.has_value());
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"video/VP8", clip->File},
      {"audio/PCMU", Wav({.dataSize = 500})},
      {"audio/opus", Ogg({{0xF8, 1, 2}, {0x00, 3}})},
      {"video/H264", AnnexB({kSPS, kPPS, kIDR, kIDRPart2, kNonIDR})},
      {"video/H265", AnnexB({kVPS, kHSPS, kHPPS, kAUD, kSliceFirst, kSliceMore, kTrailFirst})},
  };
  // The fixed seed makes a failing round fail again on the next run. All inputs draw from this one
  // generator, so adding or reordering them changes the damage done to those after.
  std::mt19937 rng(1234);
  for (const auto& [mime, good] : inputs) {
    SCOPED_TRACE(mime);
    for (int round = 0; round < 200; ++round) {
      Bytes bad = good;
      // Even rounds cut the file to a length from 0 up to its full size, so both the empty and the
      // whole file can occur. Odd rounds keep the length and overwrite four bytes, which reaches
      // the size and count fields.
      if (round % 2 == 0) {
        bad.resize(rng() % (good.size() + 1));
      } else {
        for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
      }
      auto p = NewReaderSampleProvider(mediaio::NewMemorySource(bad), mime);
      // A refusal to open is as good an ending as an error later on.
      if (p->OnBind()) continue;
      bool ended = false;
      // Any error counts as an end, the normal end of stream included, since light damage may
      // leave a playable file. The cap of 10000 calls is far above what these small inputs can
      // hold, so reaching it means the reader no longer moves forward.
      for (int i = 0; i < 10000 && !ended; ++i) ended = !p->NextSample(kCtx).has_value();
      EXPECT_TRUE(ended);
    }
  }
}

}  // namespace
}  // namespace ruzodoz
