// A local track across the ends of its bindings: closed before its first bind, and a sample that
// an unbind catches on its way.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fuse.h"
#include "core/log.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/localtrack_testutil.h"
#include "ruzodoz/readersampleprovider.h"
#include "testing/ivf_maker.h"
#include "webrtc/codec/depacketizers.h"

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
    if (c.file) {
      EXPECT_EQ(OpenFDs(), fdsBefore + 1);
    }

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

// Samples numbered from 0, each `size` bytes of its number; `at` runs inside NextSample before
// the sample of its index is returned.
class NumberedProvider : public SampleProvider {
 public:
  NumberedProvider(size_t count, size_t size, std::chrono::nanoseconds duration)
      : count_(count), size_(size), duration_(duration) {}
  core::Error Close() override { return {}; }
  core::Result<webrtc::media::Sample> NextSample(const core::Context&) override {
    const size_t i = next_++;
    if (i >= count_) return core::Fail(mediaio::ErrEOF);
    if (auto it = at.find(i); it != at.end()) it->second();
    webrtc::media::Sample s;
    s.Data.assign(size_, static_cast<uint8_t>(i));
    s.Duration = duration_;
    return s;
  }
  core::Error OnBind() override { return {}; }
  core::Error OnUnbind() override { return {}; }

  std::map<size_t, std::function<void()>> at;

 private:
  std::atomic<size_t> next_{0};
  size_t count_, size_;
  std::chrono::nanoseconds duration_;
};

// Runs `onPacket` after recording each packet, on the writer's task.
class HookedWriter : public RecordingWriter {
 public:
  core::Result<size_t> WriteRTP(const webrtc::rtp::Header& h, std::span<const uint8_t> payload) override {
    auto r = RecordingWriter::WriteRTP(h, payload);
    if (onPacket) onPacket(payload);
    return r;
  }
  std::function<void(std::span<const uint8_t>)> onPacket;
};

struct Frame {
  int index;
  core::SteadyTime at;
};

// The whole frames written to a binding, by number, with the arrival of each last packet.
std::vector<Frame> FramesOf(const FakeContext& ctx) {
  webrtc::codec::VP8FrameAssembler assembler;
  std::vector<Frame> out;
  for (const auto& w : ctx.writer->Snapshot()) {
    if (auto f = assembler.Push(w.packet)) out.push_back({f->data.empty() ? -1 : f->data[0], w.at});
  }
  return out;
}

std::vector<int> Indexes(const std::vector<Frame>& frames) {
  std::vector<int> out;
  for (const auto& f : frames) out.push_back(f.index);
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// When a binding ends while a sample is on its way to it (read from the provider, or partly
// written), the sample is not lost with the binding: the next binding gets it first, then the
// rest. A sample the old binding got whole is not sent again.
TEST(LocalTrackBindingTest, SampleCaughtByAnUnbindGoesFirstToTheNextBinding) {
  constexpr size_t kSamples = 12, kCut = 4;
  struct Case {
    const char* name;
    bool midFrame;  // else while the provider reads it
  };
  for (const Case c : {Case{"unbound while the sample is read", false},
                       Case{"unbound between the packets of the sample", true}}) {
    SCOPED_TRACE(c.name);
    auto t = MustTrack(Cap("video/VP8", 90000));
    // Three packets a sample: the cut between packets leaves a part with the old binding.
    auto provider = std::make_shared<NumberedProvider>(kSamples, 3000, 20ms);
    auto ctx1 = MakeContext(t->Codec(), 0x1111);
    auto hooked = std::make_shared<HookedWriter>();
    ctx1->writer = hooked;
    if (c.midFrame) {
      hooked->onPacket = [&, cut = std::make_shared<std::atomic<bool>>(false)](std::span<const uint8_t> payload) {
        if (!payload.empty() && payload.back() == kCut && !cut->exchange(true)) (void)t->Unbind(ctx1);
      };
    } else {
      provider->at[kCut] = [&] { (void)t->Unbind(ctx1); };
    }
    core::Channel<int> ended(4);
    ASSERT_FALSE(t->StartWrite(provider, [&ended] { ended.TrySend(1); }));
    ASSERT_TRUE(t->Bind(ctx1));
    ASSERT_TRUE(ended.ReceiveFor(kWait).has_value());
    EXPECT_FALSE(t->IsBound());
    EXPECT_EQ(Indexes(FramesOf(*ctx1)), Range(0, kCut));

    auto ctx2 = MakeContext(t->Codec(), 0x2222);
    ASSERT_TRUE(t->Bind(ctx2));
    ASSERT_TRUE(ended.ReceiveFor(kWait).has_value());
    EXPECT_EQ(Indexes(FramesOf(*ctx2)), Range(kCut, kSamples)) << "the caught sample first, then the rest";
  }
}

// Samples due while the track is unbound wait for the next bind, and the pacing starts again
// there: the caught sample goes at once, the rest one duration apart, with no burst to catch up
// with the time spent unbound.
TEST(LocalTrackBindingTest, PacingStartsAgainAtTheNextBind) {
  constexpr auto kDuration = 100ms;
  auto t = MustTrack(Cap("video/VP8", 90000));
  auto provider = std::make_shared<NumberedProvider>(8, 100, kDuration);
  auto ctx1 = MakeContext(t->Codec(), 0x1111);
  provider->at[2] = [&] { (void)t->Unbind(ctx1); };
  core::Channel<int> ended(4);
  ASSERT_FALSE(t->StartWrite(provider, [&ended] { ended.TrySend(1); }));
  ASSERT_TRUE(t->Bind(ctx1));
  ASSERT_TRUE(ended.ReceiveFor(kWait).has_value());
  // Six durations unbound: a writer that kept the old schedule would send six samples at once.
  std::this_thread::sleep_for(6 * kDuration);
  auto ctx2 = MakeContext(t->Codec(), 0x2222);
  ASSERT_TRUE(t->Bind(ctx2));
  ASSERT_TRUE(ended.ReceiveFor(kWait).has_value());
  auto frames = FramesOf(*ctx2);
  ASSERT_EQ(Indexes(frames), Range(2, 8));
  // Three durations by the schedule; a loaded machine only makes it longer.
  EXPECT_GE(frames[3].at - frames[0].at, 2 * kDuration);
}

}  // namespace
}  // namespace ruzodoz
