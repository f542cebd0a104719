/*
 * Exercises AnnexBScanner against in-memory streams, from hand-written edge cases to generated
 * ones. ReadAll drains a scanner and gives back both the units and the error that ended the run,
 * so a test can check the two together. The read size is varied because start codes that straddle
 * two reads are the delicate case. FlakySource adds a failure in mid-stream, to show that the
 * scanner keeps its partial unit.
 */
#include "pkg/media/mediaio/annexb.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/build_scale.h"

namespace ruzodoz::mediaio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One stream and the units expected from it, in order; name goes into the trace of a failed check.
struct SplitCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> units;
};

std::vector<Bytes> ReadAll(std::shared_ptr<ByteSource> src, core::Error* end,
                           std::size_t max = kMaxNALUnitSize) {
  AnnexBScanner scanner(std::move(src), max);
  std::vector<Bytes> out;
  // The bound turns a scanner that keeps returning units into a failed check on the end error
  // instead of a test that hangs.
  for (int guard = 0; guard < 100000; ++guard) {
    auto u = scanner.Next();
    if (!u) {
      *end = u.error();
      return out;
    }
    out.push_back(*u);
  }
  *end = core::Error::New("scanner did not stop");
  return out;
}

TEST(AnnexBScanner, SplitsUnits) {
  // In the emulation prevention case the 01 follows a 03, so the look back at two zeros fails and
  // the bytes stay in one unit. In the last case the unit after the start code is empty and the
  // scanner goes straight to ErrEOF.
  const SplitCase cases[] = {
      {"three- and four-byte start codes",
       {0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68, 0xbb, 0, 0, 0, 1, 0x65, 0xcc, 0xdd},
       {{0x67, 0xaa}, {0x68, 0xbb}, {0x65, 0xcc, 0xdd}}},
      {"leading zero bytes", {0, 0, 0, 0, 0, 1, 0x09, 0xf0}, {{0x09, 0xf0}}},
      {"empty units are skipped", {0, 0, 1, 0, 0, 1, 0x41, 0x9a, 0, 0, 1}, {{0x41, 0x9a}}},
      {"trailing zero padding", {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 0}, {{0x41, 0x9a}}},
      {"a lone zero inside a unit stays", {0, 0, 1, 0x41, 0, 0x9a, 0, 0, 1, 0x01}, {{0x41, 0, 0x9a}, {0x01}}},
      {"emulation prevention is kept", {0, 0, 1, 0x06, 0, 0, 3, 1, 0x80}, {{0x06, 0, 0, 3, 1, 0x80}}},
      {"empty stream", {}, {}},
      {"only zeros", {0, 0, 0, 0, 0, 0}, {}},
      {"a start code and nothing else", {0, 0, 0, 1}, {}},
  };
  for (const auto& c : cases) {
    // 0 leaves reads uncapped, so the whole stream arrives at once. With 1, every start code is
    // spread over several reads and must be found through the two-byte step back.
    for (std::size_t maxRead : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of at most " + std::to_string(maxRead));
      core::Error end;
      auto units = ReadAll(NewMemorySource(c.stream, maxRead), &end);
      EXPECT_EQ(units, c.units);
      EXPECT_TRUE(end.SameAs(ErrEOF)) << end.Text();
    }
  }
}

TEST(AnnexBScanner, RejectsWhatIsNotAnnexB) {
  // A length-prefixed stream given as Annex-B: "00 00 00 19 ..." has no start code.
  for (Bytes stream : {Bytes{0x12, 0x34, 0, 0, 1, 0x41}, Bytes{0, 0, 0, 0x19, 0x67, 0x42, 0, 0x1e},
                       Bytes(100000, 0x55)}) {
    // Reads of 7 show that rejection needs no complete stream: the second case is refused with 00
    // 00 00 19 67 42 00 buffered, since 19 lies before the last two bytes.
    AnnexBScanner scanner(NewMemorySource(stream, 7));
    auto u = scanner.Next();
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(u.error().SameAs(ErrNotAnnexB)) << u.error().Text();
    auto again = scanner.Next();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().SameAs(ErrNotAnnexB));
  }
}

// Checks a limit of 64 from both sides: 64 bytes after the start code pass, 65 do not.
TEST(AnnexBScanner, BoundsUnitSize) {
  Bytes ok = {0, 0, 1};
  ok.insert(ok.end(), 64, 0x11);
  Bytes big = ok;
  big.push_back(0x11);  // 65 bytes
  Bytes followed = big;
  followed.insert(followed.end(), {0, 0, 1, 0x41});
  Bytes endless = {0, 0, 1};
  endless.insert(endless.end(), 1 << 20, 0x22);

  core::Error end;
  EXPECT_EQ(ReadAll(NewMemorySource(ok), &end, 64).size(), 1u);
  EXPECT_TRUE(end.SameAs(ErrEOF));
  // The three streams reach the size error by different ways: big at the end of the source,
  // followed when the next start code closes the unit, and endless after its first read, with 997
  // bytes pending against a bound of 67.
  for (const Bytes& s : {big, followed, endless}) {
    auto units = ReadAll(NewMemorySource(s, 1000), &end, 64);
    EXPECT_TRUE(units.empty());
    EXPECT_TRUE(end.SameAs(ErrNALTooLarge)) << end.Text();
  }
}

// Fails once with its own error after `failAt` bytes, then goes on.
class FlakySource : public ByteSource {
 public:
  FlakySource(Bytes data, std::size_t failAt) : data_(std::move(data)), failAt_(failAt) {}
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Tested before a read, so the failure comes at the first read that starts at or after failAt.
    // Setting failed_ first makes it happen once.
    if (!failed_ && pos_ >= failAt_) {
      failed_ = true;
      return core::Fail(err);
    }
    if (pos_ >= data_.size()) return core::Fail(ErrEOF);
    // Three bytes at most per read, so that the error lands between small pieces of a unit.
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{3}});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  const core::Error err = core::Error::New("disk on fire");

 private:
  Bytes data_;
  std::size_t failAt_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

TEST(AnnexBScanner, SourceErrorIsPassedUpAndReadingCanGoOn) {
  Bytes stream = {0, 0, 1, 0x67, 1, 2, 3, 0, 0, 1, 0x68, 4, 5, 6, 7, 8, 0, 0, 1, 0x65, 9};
  // Reads of three reach position 12 exactly. By then the first unit is complete and 68 04 of the
  // second is buffered; the error comes next, and the third call must still return the second unit
  // with those two bytes in front.
  auto src = std::make_shared<FlakySource>(stream, 12);
  AnnexBScanner scanner(src);
  auto a = scanner.Next();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (Bytes{0x67, 1, 2, 3}));
  auto b = scanner.Next();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().SameAs(src->err));
  auto c = scanner.Next();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (Bytes{0x68, 4, 5, 6, 7, 8}));
  auto d = scanner.Next();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (Bytes{0x65, 9}));
}

TEST(AnnexBScanner, RandomStreamsRoundTrip) {
  // A fixed seed makes every run generate the same sequence of random numbers, so a failing round
  // can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < ruzodoz::testing::ScaledRounds(40); ++round) {
    std::vector<Bytes> units;
    Bytes stream;
    int count = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      // Units as an encoder emits them: never 00 00 0x inside, never a zero at the end.
      std::size_t len = 1 + rng() % (i % 7 == 0 ? 90000 : 300);
      Bytes u(len);
      for (auto& b : u) b = static_cast<std::uint8_t>(1 + rng() % 255);
      // The step of at least 2 keeps zeros apart, and k + 1 < len spares the last byte. Without
      // this a unit could contain a start code or lose its final zero, and the comparison would
      // fail.
      for (std::size_t k = 1; k + 1 < len; k += 2 + rng() % 50) u[k] = 0;
      units.push_back(u);
      if (rng() % 2) stream.push_back(0);
      stream.insert(stream.end(), {0, 0, 1});
      stream.insert(stream.end(), u.begin(), u.end());
    }
    // Trailing padding, which must not show up in the last unit.
    if (rng() % 2) stream.insert(stream.end(), {0, 0});
    // A third of the draws give tiny reads of 1 to 5 bytes; the rest go up to 99999, where 0 means
    // no cap.
    std::size_t maxRead = rng() % 3 == 0 ? 1 + rng() % 5 : rng() % 100000;
    SCOPED_TRACE("round " + std::to_string(round));
    core::Error end;
    auto got = ReadAll(NewMemorySource(stream, maxRead), &end);
    ASSERT_EQ(got.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) ASSERT_TRUE(got[i] == units[i]) << "unit " << i;
    EXPECT_TRUE(end.SameAs(ErrEOF)) << end.Text();
  }
}

}  // namespace
}  // namespace ruzodoz::mediaio
