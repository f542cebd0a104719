/*
 * Tests the IVF reader on files assembled byte by byte in memory. LE writes the little-endian
 * fields, Header and Frame build the two kinds of record, and Cat joins them, so that a test can
 * cut or damage a file at an exact byte. A file is opened with NewWith and its frames are drawn
 * with ParseNextFrame or NextTimedFrame. The tests pin down which error ends a stream, how many
 * bytes count as read, where reading resumes after a reset, and how durations follow from
 * timestamps and the timebase.
 */
#include "pkg/media/ivfreader/ivfreader.h"

#include <gtest/gtest.h>

namespace ruzodoz::ivfreader {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::nanoseconds;

// Appends the low n bytes of v, lowest first: LE(b, 320, 2) appends 0x40 0x01.
void LE(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The fields add up to 32 bytes: 4 + 2 + 2 + 4 + 2 + 2 + 4 + 4 + 4 + 4. The denominator is stored
// before the numerator, and the parameters follow that order.
Bytes Header(std::uint32_t den = 15, std::uint32_t num = 1, const char* sig = "DKIF",
             std::uint16_t version = 0, const char* fourcc = "VP80") {
  Bytes b(sig, sig + 4);
  LE(b, version, 2);
  LE(b, 32, 2);
  b.insert(b.end(), fourcc, fourcc + 4);
  LE(b, 320, 2);
  LE(b, 240, 2);
  LE(b, den, 4);
  LE(b, num, 4);
  // The frame count is a fixed 30 whatever a test appends; the reader hands it on and does not use
  // it to stop.
  LE(b, 30, 4);
  LE(b, 0, 4);
  return b;
}

Bytes Frame(std::size_t size, std::uint64_t ts, std::uint8_t fill = 0x5a) {
  Bytes b;
  LE(b, size, 4);
  LE(b, ts, 8);
  b.insert(b.end(), size, fill);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(IVFReader, ParsesTheFileHeader) {
  auto r = NewWith(mediaio::NewMemorySource(Header(30000, 1001, "DKIF", 0, "VP90")));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const IVFFileHeader& h = r->second;
  EXPECT_EQ(h.signature, "DKIF");
  EXPECT_EQ(h.version, 0);
  EXPECT_EQ(h.headerSize, 32);
  EXPECT_EQ(h.FourCC, "VP90");
  EXPECT_EQ(h.Width, 320);
  EXPECT_EQ(h.Height, 240);
  EXPECT_EQ(h.TimebaseDenominator, 30000u);
  EXPECT_EQ(h.TimebaseNumerator, 1001u);
  EXPECT_EQ(h.NumFrames, 30u);
  EXPECT_EQ(r->first.TimebaseNumerator(), 1001u);
  EXPECT_EQ(r->first.TimebaseDenominator(), 30000u);
  EXPECT_EQ(r->first.BytesReadSuccesfully(), 32);
}

TEST(IVFReader, RejectsBadFileHeaders) {
  struct Case {
    const char* name;
    Bytes file;
    const core::Error& err;
    const char* text;
  };
  Bytes h31 = Header();
  h31.pop_back();
  // Where a header has two faults the earlier check wins: version 7 with numerator 0 reports the
  // version.
  const Case cases[] = {
      {"empty source", {}, mediaio::ErrEOF, "EOF"},
      {"31 bytes", h31, errIncompleteFileHeader, "incomplete file header"},
      {"lower-case signature", Header(15, 1, "dkif"), errSignatureMismatch, "IVF signature mismatch"},
      {"version 1", Header(15, 1, "DKIF", 1), errUnknownIVFVersion,
       "IVF version unknown, parser may not parse correctly: expected(0) got(1)"},
      {"version before timebase", Header(15, 0, "DKIF", 7), errUnknownIVFVersion,
       "IVF version unknown, parser may not parse correctly: expected(0) got(7)"},
      {"numerator 0", Header(15, 0), errInvalidMediaTimebase, "invalid media timebase"},
      {"denominator 0", Header(0, 1), errInvalidMediaTimebase, "invalid media timebase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewWith(mediaio::NewMemorySource(c.file, 5));
    ASSERT_FALSE(r.has_value());
    // Is, not SameAs, because the version error wraps errUnknownIVFVersion in a text with the
    // number found.
    EXPECT_TRUE(core::Is(r.error(), c.err));
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The end of the source is passed up as the very value, so a writer can end quietly on it.
  EXPECT_TRUE(NewWith(mediaio::NewMemorySource({})).error().SameAs(mediaio::ErrEOF));
  auto nil = NewWith(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Text(), "stream is nil");
}

TEST(IVFReader, FramesAndHowTheyEnd) {
  struct Case {
    const char* name;
    Bytes tail;  // after the file header
    std::vector<std::size_t> frames;
    const core::Error& end;
  };
  Bytes cutHeader = Frame(100, 0);
  // Cuts inside the 12-byte header. The 4-byte size at its start is whole, but that must not be
  // enough to begin a frame.
  cutHeader.resize(5);
  Bytes cutData = Frame(100, 1);
  cutData.resize(12 + 40);
  Bytes headerOnly = Frame(100, 1);
  headerOnly.resize(12);
  Bytes huge;
  LE(huge, 0xffffffffu, 4);
  LE(huge, 1, 8);
  Bytes justAbove;
  LE(justAbove, kMaxFrameSize + 1, 4);
  LE(justAbove, 1, 8);
  const Case cases[] = {
      {"ends exactly after a frame", Cat({Frame(100, 0), Frame(7, 1)}), {100, 7}, mediaio::ErrEOF},
      {"empty frame", Cat({Frame(0, 0), Frame(3, 1)}), {0, 3}, mediaio::ErrEOF},
      {"ends 5 bytes into a frame header", Cat({Frame(100, 0), cutHeader}), {100}, errIncompleteFrameHeader},
      {"ends inside the frame data", Cat({Frame(100, 0), cutData}), {100}, errIncompleteFrameData},
      {"ends right after a frame header", Cat({Frame(100, 0), headerOnly}), {100}, errIncompleteFrameData},
      {"size of 4 GiB - 1", Cat({Frame(10, 0), huge}), {10}, ErrFrameTooLarge},
      {"size one above the bound", justAbove, {}, ErrFrameTooLarge},
  };
  for (const auto& c : cases) {
    // With 3 bytes a read, a 12-byte frame header takes at least four reads, and the results must
    // not change.
    for (std::size_t maxRead : {0, 3}) {
      SCOPED_TRACE(std::string(c.name) + (maxRead ? ", short reads" : ""));
      auto r = NewWith(mediaio::NewMemorySource(Cat({Header(), c.tail}), maxRead));
      ASSERT_TRUE(r.has_value());
      IVFReader& reader = r->first;
      std::vector<std::size_t> sizes;
      core::Error end;
      // No case has more than two frames, so ten calls leave room to meet the error without
      // looping forever.
      for (int i = 0; i < 10; ++i) {
        auto f = reader.ParseNextFrame();
        if (!f) {
          end = f.error();
          break;
        }
        EXPECT_EQ(f->Header.FrameSize, f->Data.size());
        sizes.push_back(f->Data.size());
      }
      EXPECT_EQ(sizes, c.frames);
      EXPECT_TRUE(core::Is(end, c.end)) << end.Text();
      // The table holds references, so comparing addresses picks out the cases that end cleanly.
      if (&c.end == &mediaio::ErrEOF) {
        EXPECT_TRUE(end.SameAs(mediaio::ErrEOF));
        // Once the source is used up, every further call says so again.
        EXPECT_TRUE(reader.ParseNextFrame().error().SameAs(mediaio::ErrEOF));
      }
    }
  }
  auto r = NewWith(mediaio::NewMemorySource(Cat({Header(), huge})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.ParseNextFrame().error().Text(),
            "frame size too large: 4294967295 bytes (maximum 67108864)");
}

TEST(IVFReader, CountsCompleteBytesAndResumesAfterReset) {
  // A different fill value in each frame shows which one was read.
  Bytes file = Cat({Header(), Frame(100, 0, 1), Frame(50, 1, 2), Frame(20, 2, 3)});
  // 174 bytes: file header, first frame, then the second frame's header and 18 of its 50 data
  // bytes.
  Bytes cut(file.begin(), file.begin() + 32 + 112 + 30);  // inside the second frame
  auto r = NewWith(mediaio::NewMemorySource(cut));
  ASSERT_TRUE(r.has_value());
  IVFReader& reader = r->first;
  auto first = reader.ParseNextFrame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(reader.BytesReadSuccesfully(), 144);
  auto second = reader.ParseNextFrame();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().SameAs(errIncompleteFrameData));
  EXPECT_EQ(reader.BytesReadSuccesfully(), 144);  // a failed read adds nothing

  std::int64_t askedFrom = -1;
  // Opens the full file at the offset the reader passes in. That is 144, the start of the second
  // frame, so the part of it already consumed is read again.
  reader.ResetReader([&](std::int64_t done) -> mediaio::ByteSourcePtr {
    askedFrom = done;
    auto src = mediaio::NewMemorySource(file);
    (void)src->Seek(done, mediaio::Whence::kStart);
    return src;
  });
  EXPECT_EQ(askedFrom, 144);
  auto again = reader.ParseNextFrame();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Data, Bytes(50, 2));
  EXPECT_EQ(again->Header.Timestamp, 1u);
  auto third = reader.ParseNextFrame();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->Data, Bytes(20, 3));
  // 238 is the length of the whole file; the 30 bytes of the failed attempt are not counted twice.
  EXPECT_EQ(reader.BytesReadSuccesfully(), 32 + 112 + 62 + 32);
}

TEST(IVFReader, FrameDurationsFollowTheTimebase) {
  struct Case {
    const char* name;
    std::uint32_t den, num;
    std::vector<std::uint64_t> ts;
    std::vector<std::int64_t> durations;
  };
  // Each duration is the step from that frame's timestamp to the next. The last frame repeats the
  // latest positive value: in the millisecond case 33, 34, 33 ms and then 33 again. With no
  // earlier value it gets one tick, 1/25 s = 40 ms. For timestamps 0, 1, 0, 1 the second step goes
  // back, so it repeats too. A gap of 2^40 ticks is capped at 10 s, and the single tick after it
  // is measured afresh.
  const Case cases[] = {
      // What vpxenc and ffmpeg write for 15 fps: timebase 1/15, timestamps count frames.
      {"15 fps counting frames", 15, 1, {0, 1, 2, 3}, {66666666, 66666666, 66666666, 66666666}},
      {"30000/1001 fps", 30000, 1001, {0, 1, 2}, {33366666, 33366666, 33366666}},
      {"millisecond timebase", 1000, 1, {0, 33, 67, 100}, {33000000, 34000000, 33000000, 33000000}},
      {"90 kHz timebase", 90000, 1, {0, 3000, 6000}, {33333333, 33333333, 33333333}},
      // A file cut from a longer stream: no wait for the span before its first frame.
      {"first timestamp far from 0", 15, 1, {900, 901, 902}, {66666666, 66666666, 66666666}},
      {"timestamp going back", 15, 1, {0, 1, 0, 1}, {66666666, 66666666, 66666666, 66666666}},
      {"equal timestamps", 15, 1, {0, 1, 1, 2}, {66666666, 0, 66666666, 66666666}},
      {"a gap far too long", 15, 1, {0, 1ull << 40, (1ull << 40) + 1}, {10000000000, 66666666, 66666666}},
      {"a single frame lasts one tick", 25, 1, {7}, {40000000}},
      {"largest timestamps", 1, 0xffffffffu, {0, ~0ull}, {10000000000, 10000000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = Header(c.den, c.num);
    // Frame i holds i + 1 bytes, so its size identifies it below.
    for (std::size_t i = 0; i < c.ts.size(); ++i) file = Cat({file, Frame(i + 1, c.ts[i])});
    auto r = NewWith(mediaio::NewMemorySource(file));
    ASSERT_TRUE(r.has_value());
    std::vector<std::int64_t> got;
    for (std::size_t i = 0; i < c.ts.size(); ++i) {
      auto f = r->first.NextTimedFrame();
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      EXPECT_EQ(f->Data.size(), i + 1);  // frames come in order, none lost to the read-ahead
      EXPECT_EQ(f->Header.Timestamp, c.ts[i]);
      got.push_back(f->Duration.count());
    }
    EXPECT_EQ(got, c.durations);
    EXPECT_TRUE(r->first.NextTimedFrame().error().SameAs(mediaio::ErrEOF));
  }
}

TEST(IVFReader, ReadAheadErrorComesAfterTheLastGoodFrame) {
  Bytes cut = Frame(100, 2);
  cut.resize(60);
  Bytes file = Cat({Header(), Frame(10, 0), Frame(20, 1), cut});
  auto r = NewWith(mediaio::NewMemorySource(file));
  ASSERT_TRUE(r.has_value());
  auto a = r->first.NextTimedFrame();
  // This call meets the cut frame while reading ahead. The second frame is still returned, with
  // the first frame's duration because it has no usable successor.
  auto b = r->first.NextTimedFrame();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Data.size(), 10u);
  EXPECT_EQ(b->Data.size(), 20u);
  EXPECT_EQ(b->Duration, nanoseconds(66666666));
  // The source is not read here: the error kept by the call before is returned.
  auto c = r->first.NextTimedFrame();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().SameAs(errIncompleteFrameData));
}

TEST(IVFReader, TimebaseToDuration) {
  EXPECT_EQ(TimebaseToDuration(1, 1, 15), nanoseconds(66666666));
  EXPECT_EQ(TimebaseToDuration(0, 1, 15), nanoseconds(0));
  EXPECT_EQ(TimebaseToDuration(3, 1, 0), nanoseconds(0));
  // The product comes close to 2^126, far beyond 64 bits, and still has to end at the cap.
  EXPECT_EQ(TimebaseToDuration(~0ull, 0xffffffffu, 1), kMaxFrameDuration);
}

}  // namespace
}  // namespace ruzodoz::ivfreader
