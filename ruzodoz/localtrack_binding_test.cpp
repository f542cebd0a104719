// A local track across the ends of its bindings: closed before its first bind.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fuse.h"
#include "core/log.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/localtrack_testutil.h"
#include "ruzodoz/readersampleprovider.h"
#include "testing/ivf_maker.h"

namespace ruzodoz {
namespace {

using namespace localtrack_testing;
namespace fs = std::filesystem;

size_t OpenFDs() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A file track closed (or unpublished, which closes it) before the stack first binds it lets go
// of its file at once, and no later bind starts its writer.
TEST(LocalTrackBindingTest, TrackClosedBeforeItsFirstBindClosesItsSourceAndNeverStarts) {
  auto clip = testmedia::MakeVP8IVF({.Frames = 10});
  ASSERT_TRUE(clip.has_value());
  const auto path = fs::temp_directory_path() / ("ltrack-unbound-" + guid::New("") + ".ivf");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(clip->File.data(), 1, clip->File.size(), f), clip->File.size());
    std::fclose(f);
  }
  struct Case {
    const char* name;
    bool file;  // else a reader track over memory
  };
  for (const Case c : {Case{"file track", true}, Case{"reader track", false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> writers{0};
    auto counting = [&writers](ReaderSampleProvider& p) { p.OnWriteComplete = [&writers] { ++writers; }; };
    const size_t fdsBefore = OpenFDs();
    auto memory = mediaio::NewMemorySource(clip->File);
    auto track = c.file ? NewLocalFileTrack(path.string(), {ReaderTrackWithFrameDuration(1ms), counting})
                        : NewLocalReaderTrack(memory, "video/VP8", {ReaderTrackWithFrameDuration(1ms), counting});
    ASSERT_TRUE(track.has_value()) << track.error().Text();
    auto t = *track;
    auto sink = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
    t->SetLogger(core::Logger(sink));
    if (c.file) EXPECT_EQ(OpenFDs(), fdsBefore + 1);

    EXPECT_FALSE(t->Close());
    if (c.file) {
      EXPECT_EQ(OpenFDs(), fdsBefore) << "the file is closed while the track is still held";
    } else {
      EXPECT_TRUE(memory->Closed());
    }

    auto ctx = MakeContext(t->Codec());
    ASSERT_TRUE(t->Bind(ctx));
    auto other = std::make_shared<ScriptedProvider>(Repeat(3, 0ns));
    EXPECT_TRUE(core::Is(t->StartWrite(other, nullptr), ErrTrackClosed));
    // The bind hook runs on a task of its own; give it time to do what it should not.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ctx->writer->Count(), 0u);
    EXPECT_EQ(writers.load(), 0);
    EXPECT_EQ(other->binds.load(), 0);
    EXPECT_TRUE(sink->Find("Could not start writing").empty());
    EXPECT_TRUE(sink->Find("could not get sample from provider").empty());
    ASSERT_FALSE(t->Unbind(ctx));
  }
  fs::remove(path);
}

}  // namespace
}  // namespace ruzodoz
