/*
 * Pins down what the byte sources and their read helpers promise: how much a call delivers, which
 * end value it gives and what a closed source answers. The helper tests run on in-memory sources
 * that can hand out data in small pieces, so the helpers have to keep reading. The file tests
 * share a fixture that gives each test a directory of its own. A source with nothing left gives
 * ErrEOF and a partly filled request gives ErrUnexpectedEOF, but ReadUpTo returns a short count
 * and ReadAt gives ErrEOF for a partial range.
 */
#include "pkg/media/mediaio/byte_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ruzodoz::mediaio {
namespace {

// Byte i is i * 7 + 1 modulo 256, so index 8 holds 57. As 7 is odd, the sequence repeats only
// after 256 bytes, and data read from an offset that is wrong by less than that does not match.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

struct FullReadCase {
  const char* name;
  std::size_t have;
  std::size_t want;
  // Goes to NewMemorySource as the limit on a single Read; the cases that do not split reads pass
  // 0.
  std::size_t maxRead;
  const core::Error* err;  // nullptr: success
};

TEST(ReadFull, OutcomesByWhatTheSourceHolds) {
  const FullReadCase cases[] = {
      {"exact", 10, 10, 0, nullptr},
      {"exact in 1-byte reads", 10, 10, 1, nullptr},
      {"more than needed", 20, 10, 3, nullptr},
      {"empty source", 0, 4, 0, &ErrEOF},
      {"part of it", 3, 4, 0, &ErrUnexpectedEOF},
      {"part of it in 1-byte reads", 3, 4, 1, &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = NewMemorySource(Pattern(c.have), c.maxRead);
    std::vector<std::uint8_t> buf(c.want);
    core::Error err = ReadFull(*src, buf);
    if (!c.err) {
      ASSERT_FALSE(err) << err.Text();
      auto expect = Pattern(c.have);
      // When the source holds more than was asked, as with 20 bytes for a request of 10, the
      // buffer must equal the first 10.
      EXPECT_EQ(buf, std::vector<std::uint8_t>(expect.begin(), expect.begin() + static_cast<std::ptrdiff_t>(c.want)));
    } else {
      // The end values are returned themselves, not wrapped, so callers may compare identities.
      EXPECT_TRUE(err.SameAs(*c.err)) << err.Text();
    }
  }
}

TEST(ReadUpTo, ShortOnlyAtTheEnd) {
  // Reads of 7 bytes do not divide 160 evenly (22 * 7 + 6), so ReadUpTo must join many short reads
  // and trim the last one. 250 bytes then give 160, 90 and at last ErrEOF: a short count is still
  // a success, and the end shows only on the call that gets nothing.
  auto src = NewMemorySource(Pattern(250), 7);
  std::vector<std::uint8_t> buf(160);
  auto n = ReadUpTo(*src, buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 160u);
  n = ReadUpTo(*src, buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 90u);
  n = ReadUpTo(*src, buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().SameAs(ErrEOF));
}

TEST(ReadExactly, SizeFromADamagedHeaderCostsOnlyWhatIsThere) {
  // 3 GiB asked of a 100-byte source: the buffer grows only with the bytes that arrive.
  auto src = NewMemorySource(Pattern(100));
  // The shift is done in std::size_t because 3 << 30 does not fit in a 32-bit int.
  auto r = ReadExactly(*src, std::size_t{3} << 30);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrUnexpectedEOF));

  // 3 MiB in reads of 1000 bytes takes 3146 reads, the last of 728 bytes, so the result is put
  // together from many pieces and compared whole.
  auto src2 = NewMemorySource(Pattern(3 << 20), 1000);
  auto whole = ReadExactly(*src2, 3 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, Pattern(3 << 20));

  auto empty = NewMemorySource({});
  auto e = ReadExactly(*empty, 5);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().SameAs(ErrEOF));
}

// Skip reports like ReadFull: a false error on success, ErrUnexpectedEOF when some bytes were
// there, ErrEOF when none were.
TEST(Skip, DiscardsAndReportsShortfall) {
  auto src = NewMemorySource(Pattern(10000), 100);
  ASSERT_FALSE(Skip(*src, 9990));
  std::vector<std::uint8_t> rest(10);
  ASSERT_FALSE(ReadFull(*src, rest));
  // After skipping 9990 bytes the next one must be that of index 9990, which shows that Skip took
  // neither a byte too many nor one too few.
  EXPECT_EQ(rest.front(), Pattern(10000)[9990]);

  auto small = NewMemorySource(Pattern(10));
  // The largest 32-bit count, which a chunk size field can hold, must end at the 10 bytes present.
  EXPECT_TRUE(Skip(*small, 0xFFFFFFFFull).SameAs(ErrUnexpectedEOF));
  auto none = NewMemorySource({});
  EXPECT_TRUE(Skip(*none, 1).SameAs(ErrEOF));
}

TEST(MemorySource, ReadAtSeekAndClose) {
  auto src = NewMemorySource(Pattern(32));
  std::array<std::uint8_t, 4> four;
  ASSERT_FALSE(src->ReadAt(four, 8));
  EXPECT_EQ(four[0], Pattern(32)[8]);
  EXPECT_EQ(src->Position(), 0);  // ReadAt leaves the position alone
  // Offsets 30 to 33 are asked of 32 bytes. Two of them exist, yet ReadAt answers ErrEOF and not
  // ErrUnexpectedEOF as ReadFull would.
  EXPECT_TRUE(src->ReadAt(four, 30).SameAs(ErrEOF));
  EXPECT_TRUE(src->ReadAt(four, -1).SameAs(ErrInvalidArgument));

  auto pos = src->Seek(-4, Whence::kEnd);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, 28);
  ASSERT_FALSE(ReadFull(*src, four));
  EXPECT_EQ(four[3], Pattern(32)[31]);
  EXPECT_FALSE(src->Seek(-1, Whence::kStart).has_value());

  EXPECT_FALSE(src->Close());
  // Only the first Close succeeds; a second one, and a Read after it, give ErrClosed.
  EXPECT_TRUE(src->Close().SameAs(ErrClosed));
  auto r = src->Read(four);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrClosed));
}

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time in separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("mediaio_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs after a failed ASSERT too, so the directory does not outlive the test.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& data) {
    auto path = (dir_ / name).string();
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(FileSourceTest, MissingFile) {
  auto path = (dir_ / "nope.ivf").string();
  auto f = FileSource::Open(path);
  ASSERT_FALSE(f.has_value());
  // The text names the operation and the path, while core::Is finds ErrNotExist beneath it;
  // callers can show the one and test the other.
  EXPECT_EQ(f.error().Text(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(core::Is(f.error(), ErrNotExist));
  core::Error st = StatFile(path);
  EXPECT_EQ(st.Text(), "stat " + path + ": no such file or directory");
  EXPECT_TRUE(core::Is(st, ErrNotExist));
}

// What is not a regular file is refused before anything is read, and a FIFO without a writer
// is refused at once rather than holding the open until a writer comes.
TEST_F(FileSourceTest, OpenRegularRefusesWhatIsNotARegularFile) {
  auto link = (dir_ / "link.bin").string();
  std::filesystem::create_symlink(Write("target.bin", Pattern(10)), link);
  auto fifo = (dir_ / "pipe.ivf").string();
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto sub = (dir_ / "sub.ivf").string();
  std::filesystem::create_directories(sub);
  auto missing = (dir_ / "nope.ivf").string();
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // empty: opens
    const core::Error* is;
  };
  const std::string tail = ", not a regular file: media is read from regular files only";
  const Case cases[] = {
      {"a regular file", Write("a.bin", Pattern(10)), "", nullptr},
      {"a symbolic link to one", link, "", nullptr},
      {"nothing there", missing, "stat " + missing + ": no such file or directory", &ErrNotExist},
      {"a FIFO", fifo, fifo + " is a named pipe (FIFO)" + tail, &ErrNotRegularFile},
      {"a directory", sub, sub + " is a directory" + tail, &ErrNotRegularFile},
      {"a character device", "/dev/null", "/dev/null is a character device" + tail, &ErrNotRegularFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FileSource::OpenRegular(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      std::array<std::uint8_t, 10> buf;
      ASSERT_FALSE(ReadFull(**f, buf));
      EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.end()), Pattern(10));
      // Cases that open have a null identity, so they must not reach the checks below, which
      // dereference it.
      continue;
    }
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Text(), c.want);
    EXPECT_TRUE(core::Is(f.error(), *c.is));
  }
}

TEST_F(FileSourceTest, ReadsSeeksAndCloses) {
  auto path = Write("a.bin", Pattern(5000));
  EXPECT_FALSE(StatFile(path));
  auto f = FileSource::Open(path);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  auto& src = **f;
  std::array<std::uint8_t, 4> four;
  ASSERT_FALSE(src.ReadAt(four, 8));
  EXPECT_EQ(four[0], Pattern(5000)[8]);
  // Only 2 of the 4 bytes exist at offset 4998 of 5000, and the file source gives ErrEOF just as
  // the memory source does.
  EXPECT_TRUE(src.ReadAt(four, 4998).SameAs(ErrEOF));

  auto all = ReadExactly(src, 5000);  // still from the start: ReadAt did not move it
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, Pattern(5000));
  auto end = src.Read(four);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().SameAs(ErrEOF));

  auto pos = src.Seek(0, Whence::kStart);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, 0);
  ASSERT_FALSE(ReadFull(src, four));
  EXPECT_EQ(four[0], Pattern(5000)[0]);

  EXPECT_FALSE(src.Close());
  EXPECT_TRUE(src.Close().SameAs(ErrClosed));
  auto after = src.Read(four);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().SameAs(ErrClosed));
}

// Close must succeed while another thread is inside its read loop, and that thread must then see
// ErrClosed rather than some other failure.
TEST_F(FileSourceTest, CloseWhileAnotherTaskReads) {
  auto path = Write("big.bin", Pattern(1 << 20));
  auto f = FileSource::Open(path);
  ASSERT_TRUE(f.has_value());
  std::shared_ptr<FileSource> src = *f;
  std::atomic<bool> sawClosed{false};
  // The lambda copies the shared pointer, so the source lives as long as the thread does. The flag
  // is captured by reference, which holds because join comes before the flag is read and goes out
  // of scope.
  std::thread reader([src, &sawClosed] {
    std::vector<std::uint8_t> buf(512);
    // One pass over the 1 MiB file takes 2048 reads of 512 bytes, so the loop rewinds to be still
    // reading when Close comes. The bound lets the thread end even if no error ever arrives.
    for (int i = 0; i < 1000000; ++i) {
      auto n = src->Read(buf);
      if (n) continue;
      // Close may fall between this Read and the Seek. The result of Seek is dropped because the
      // next Read reports the closed source anyway.
      if (n.error().SameAs(ErrEOF)) {
        (void)src->Seek(0, Whence::kStart);
        continue;
      }
      sawClosed = n.error().SameAs(ErrClosed);
      return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(src->Close());
  reader.join();
  EXPECT_TRUE(sawClosed.load());
}

}  // namespace
}  // namespace ruzodoz::mediaio
