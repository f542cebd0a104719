// Stream writers without a network: the chunking rules and a writer over a recording stand-in
// for the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/log.h"
#include "ruzodoz/streams_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::RecordingStreamTransport;

// Polls `f` every 5 ms. The condition is tested before the deadline, so one that already holds
// returns at once, and running out of time gives false rather than a failure, leaving the
// assertion to the caller.
template <typename F>
bool eventually(F f, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<size_t> sizes(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

TEST(StreamChunks, BytesAndTextAreCutAsSpecified) {
  // The second byte, 0xa9, is a continuation byte by chunkText's test (0xa9 & 0xc0 is 0x80); 0xc3
  // is not.
  const std::string two = "\xc3\xa9";  // é
  // 14999 + 2 + 4999 = 20000 bytes, with the character at offsets 14999 and 15000. A byte cut at
  // 15000 splits it; chunkText finds the continuation byte there and steps back to 14999, leaving
  // 5001 for the next chunk.
  std::string cutInside = std::string(14999, 'a') + two + std::string(20000 - 15001, 'b');
  struct Case {
    std::string name;
    std::string data;
    bool text;
    std::vector<size_t> want;
  };
  // In the last case no byte can start a character, so chunkText's search reaches 0 and falls back
  // to a full 15000-byte cut. That happens at 30001 and again at 15001 bytes left, and the final
  // byte goes out as the rest.
  const std::vector<Case> cases = {
      {"bytes: one full chunk", std::string(15000, 'x'), false, {15000}},
      {"bytes: one over", std::string(15001, 'x'), false, {15000, 1}},
      {"bytes: empty", "", false, {}},
      {"bytes: a cut inside a character stays", cutInside, false, {15000, 5000}},
      {"text: a character across byte 15000 goes whole to the next chunk", cutInside, true, {14999, 5001}},
      {"text: exactly the chunk size", std::string(15000, 'x'), true, {15000}},
      {"text: not UTF-8 still makes progress", std::string(30001, '\x80'), true, {15000, 15000, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = c.text ? chunkText(c.data) : chunkBytes(c.data);
    EXPECT_EQ(sizes(chunks), c.want);
    // Sizes alone would not show bytes lost, repeated or reordered at a cut.
    std::string joined;
    for (const auto& ch : chunks) joined += ch;
    EXPECT_EQ(joined, c.data);
  }
}

class StreamWriterTest : public ::testing::Test {
 protected:
  // A `totalSize` of 0 becomes no declared size, and then `progress` is never called. The header
  // is published on the calling thread before the writer's task starts, so it precedes every
  // chunk.
  std::shared_ptr<ByteStreamWriter> Open(uint64_t totalSize = 0, StreamProgressFunc progress = nullptr) {
    pb::DataStream::Header header;
    header.set_stream_id("S");
    auto s = newBaseStreamWriter(transport, header, {}, totalSize ? std::optional(totalSize) : std::nullopt,
                                 std::move(progress), core::Logger(log));
    // Held weakly so that the fixture does not keep the state alive: it expires once both the
    // writer and its task have let go.
    state = s;
    return std::make_shared<ByteStreamWriter>(s, ByteStreamInfo{});
  }
  // The packets in sending order, a chunk shown by its index and the others by kind, so one
  // comparison checks order, numbering and the trailer's place.
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& p : transport->Packets()) out.push_back(p.kind == "chunk" ? std::to_string(p.index) : p.kind);
    return out;
  }

  std::shared_ptr<core::MemoryLogSink> log = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<RecordingStreamTransport> transport = std::make_shared<RecordingStreamTransport>();
  std::weak_ptr<streamWriterState> state;  // of the last writer opened
};

TEST_F(StreamWriterTest, WritesAreNumberedInOneSequenceAndTheTrailerComesLast) {
  auto w = Open();
  w->Write(std::string(20000, 'a'));
  // One task takes the writes in order, so the second write's onDone implies that the first
  // write's chunks went out too.
  std::promise<void> done;
  w->Write(std::string(20000, 'b'), [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  w->Close();
  w->Close();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"header", "0", "1", "2", "3", "trailer"}));
  auto p = transport->Packets();
  EXPECT_EQ(p[1].content.size(), 15000u);
  EXPECT_EQ(p[2].content.size(), 5000u);
  EXPECT_EQ(p[4].content, std::string(5000, 'b'));

  bool ran = false;
  // The closed flag makes this Write return on the calling thread without a hand-over, so `ran`
  // needs no synchronization.
  w->Write("late", [&] { ran = true; });
  EXPECT_EQ(transport->Count("chunk"), 4u) << "a write after Close sends nothing";
  EXPECT_FALSE(ran) << "and its onDone never runs";
}

// Once Write has returned, its data go out before the trailer, however soon Close follows.
TEST_F(StreamWriterTest, ACloseRightAfterAWriteSendsTheWriteFirst) {
  // Repeated because the outcome depends on timing: the writer's task must hold `sendMu` before it
  // counts the write as taken, or Close could slip its trailer in between.
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    transport = std::make_shared<RecordingStreamTransport>();
    auto w = Open();
    w->Write("data");
    w->Close();
    ASSERT_EQ(Kinds(), (std::vector<std::string>{"header", "0", "trailer"}));
  }
}

TEST_F(StreamWriterTest, EmptyWriteSendsNoChunkButRunsOnDone) {
  auto w = Open();
  std::promise<void> done;
  // The hand-over slot is filled even with an empty chunk list, so the task still takes the write,
  // sends nothing and runs onDone.
  w->Write("", [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  w->Close();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"header", "trailer"}));
}

TEST_F(StreamWriterTest, CloseDuringABatchWaitsForItsChunks) {
  auto w = Open();
  std::promise<void> first;
  std::atomic<int> chunks{0};
  // The sleep stretches the batch to at least 50 ms, so that Close arrives while the task still
  // holds `sendMu`.
  transport->OnChunk([&] {
    if (++chunks == 1) first.set_value();
    std::this_thread::sleep_for(5ms);
  });
  std::thread writer([&] { w->Write(std::string(10 * STREAM_CHUNK_SIZE, 'x')); });
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  w->Close();
  writer.join();
  auto kinds = Kinds();
  // Header, ten chunks and trailer; the header takes position 0, so chunk 9 is at position 10.
  ASSERT_EQ(kinds.size(), 12u);
  EXPECT_EQ(kinds.back(), "trailer");
  EXPECT_EQ(kinds[10], "9");
}

// A channel that stops draining (a dead association not yet closed) ends the batch at its first
// failed wait, so Close waits one bound, not a bound per chunk left.
TEST_F(StreamWriterTest, CloseIsBoundedWhenTheChannelStopsDraining) {
  auto w = Open();
  std::promise<void> first;
  std::atomic<int> chunks{0};
  transport->OnChunk([&] {
    if (++chunks == 1) {
      // Stalled before the promise is set, so the channel has already stopped draining when Close
      // is called.
      transport->Stall(true);
      first.set_value();
    }
  });
  std::thread writer([&] { w->Write(std::string(50 * STREAM_CHUNK_SIZE, 'x')); });
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  w->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_LT(took, 5s) << "50 chunks at a 300 ms bound each would take 15 s";
  EXPECT_EQ(transport->Count("chunk"), 1u);
  EXPECT_EQ(transport->Count("trailer"), 1u);
  EXPECT_EQ(Kinds().back(), "trailer");
  ASSERT_EQ(log->Find("stream chunks not sent: data channel did not drain").size(), 1u);
  // The wait before the second chunk fails at i = 1, and 50 - 1 chunks are reported in one
  // warning.
  EXPECT_EQ(log->Find("stream chunks not sent: data channel did not drain")[0].Field("chunks"), "49");
}

// Chunks that a drain failure left out are not renumbered away: a later chunk shows the gap,
// so that the receiver does not take the stream for whole.
TEST_F(StreamWriterTest, ChunksLeftOutLeaveAGapInTheNumbers) {
  auto w = Open();
  // Chunk 0 goes out and stalls the channel, so the wait for chunk 1 fails. The two chunks left
  // out advance the index from 1 to 3, the number the later write then carries.
  transport->OnChunk([&] { transport->Stall(true); });
  std::promise<void> first;
  // onDone also runs after a batch that was cut short, so it marks the batch's end, not its full
  // delivery.
  w->Write(std::string(3 * STREAM_CHUNK_SIZE, 'x'), [&] { first.set_value(); });
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  // Removed first, or the next chunk would stall the channel again.
  transport->OnChunk(nullptr);
  transport->Stall(false);
  std::promise<void> second;
  w->Write("late", [&] { second.set_value(); });
  ASSERT_EQ(second.get_future().wait_for(10s), std::future_status::ready);
  w->Close();
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"header", "0", "3", "trailer"}));
}

// A writer the application lets go without Close ends its stream as Close would: the trailer
// after every chunk handed over, then its task ends. The caller that drops it does not wait for
// a batch in flight.
TEST_F(StreamWriterTest, ADroppedWriterEndsItsStreamAndItsTask) {
  struct Case {
    std::string name;
    size_t chunks;      // written before the drop
    bool midBatch;      // dropped while the writer's task is held in the batch's first chunk
    bool lastInOnDone;  // the last reference goes with onDone, on the writer's task
  };
  const std::vector<Case> cases = {
      {"never written", 0, false, false},
      {"after a write", 2, false, false},
      {"while a batch is being sent", 3, true, false},
      {"by the write's own onDone", 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<RecordingStreamTransport>();
    auto w = Open();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<int> sent{0};
    if (c.midBatch) {
      transport->OnChunk([&] {
        // Only the first chunk is held; setting `entered` a second time would throw.
        if (sent++ > 0) return;
        entered.set_value();
        released.wait();
      });
    }
    if (c.chunks > 0) {
      std::function<void()> onDone;
      // The callback does nothing but own the writer. When the task discards it, the destructor
      // can run on the writer's own task, where abandon just sets a flag that the next pass of the
      // loop acts on.
      if (c.lastInOnDone) onDone = [w] {};
      w->Write(std::string(c.chunks * STREAM_CHUNK_SIZE, 'x'), std::move(onDone));
    }
    if (c.midBatch) {
      ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    }
    // Dropped on another thread, so that a destructor that waited for the batch shows up as a
    // timeout here. The held chunk is released only afterwards, so such a wait on this thread
    // would never end.
    auto dropped = std::async(std::launch::async, [w = std::move(w)]() mutable { w.reset(); });
    EXPECT_EQ(dropped.wait_for(5s), std::future_status::ready) << "the drop waited for the batch";
    if (c.midBatch) release.set_value();
    dropped.wait();
    ASSERT_TRUE(transport->WaitFor("trailer", 1, 5s)) << "the stream stays open";
    std::vector<std::string> want = {"header"};
    for (size_t i = 0; i < c.chunks; ++i) want.push_back(std::to_string(i));
    want.push_back("trailer");
    EXPECT_EQ(Kinds(), want);
    // Polled, because the trailer is recorded before run() returns and the task gives up its
    // reference.
    EXPECT_TRUE(eventually([&] { return state.expired(); })) << "the writer's task still holds it";
    transport->OnChunk(nullptr);
  }
}

TEST_F(StreamWriterTest, ProgressCallbacksMayCloseOrWriteTheirOwnWriter) {
  std::vector<double> fractions;
  // Declared before Open because the callback captures it by reference; no callback can run until
  // the first Write below, when it is set.
  std::shared_ptr<ByteStreamWriter> w;
  std::promise<void> closed;
  w = Open(30000, [&](double f) {
    fractions.push_back(f);
    // Size 1 holds only in the first call. The nested Write re-enters the recursive `sendMu`,
    // sends "tail" as chunk 1 and calls back with 15004 / 30000; then the outer batch goes on with
    // chunk 2.
    if (fractions.size() == 1) w->Write("tail");  // sent at once, on this task
    if (f >= 1.0) {
      w->Close();
      closed.set_value();
    }
  });
  // Leaves 4 bytes for "tail": 15000 + 4 + 14996 = 30000, so the last chunk brings the fraction to
  // exactly 1.0 and triggers the Close.
  w->Write(std::string(30000 - 4, 'x'));
  ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_DOUBLE_EQ(fractions[0], 15000.0 / 30000);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_EQ(transport->Count("trailer"), 1u);
  EXPECT_EQ(Kinds().back(), "trailer") << "no chunk follows the trailer";
}

}  // namespace
}  // namespace ruzodoz
