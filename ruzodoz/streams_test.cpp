// The receiving side of data streams without a network: readers, handlers, senders and bounds,
// and what a writer sends as a receiver reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/log.h"
#include "ruzodoz/stream_receiver.h"
#include "ruzodoz/streams_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::RecordingStreamTransport;

pb::DataStream::Header TextHeader(const std::string& id, const std::string& topic = "t",
                                  std::optional<uint64_t> length = std::nullopt) {
  pb::DataStream::Header h;
  h.set_stream_id(id);
  h.set_topic(topic);
  h.set_mime_type("text/plain");
  if (length) h.set_total_length(*length);
  h.mutable_text_header();
  return h;
}

pb::DataStream::Chunk Chunk(const std::string& id, const std::string& content, uint64_t index) {
  pb::DataStream::Chunk c;
  c.set_stream_id(id);
  c.set_chunk_index(index);
  c.set_content(content);
  return c;
}

pb::DataStream::Trailer Trailer(const std::string& id, StreamAttributes attrs = {}) {
  pb::DataStream::Trailer t;
  t.set_stream_id(id);
  for (const auto& [k, v] : attrs) (*t.mutable_attributes())[k] = v;
  return t;
}

class StreamReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(receiver.RegisterTextStreamHandler("t", [this](auto r, const std::string& from) {
      std::lock_guard lock(mu);
      readers.push_back({r, from});
    }));
  }
  // The header handled and its handler run on this task; the reader it got.
  std::shared_ptr<TextStreamReader> Open(const pb::DataStream::Header& h, const std::string& from = "alice") {
    next[{from, h.stream_id()}] = 0;
    auto run = receiver.handleHeader(h, from);
    if (!run) return nullptr;
    run();
    std::lock_guard lock(mu);
    return readers.back().first;
  }

  // The next chunk of stream `id` from `from`, numbered as a writer numbers them.
  void Feed(const std::string& id, const std::string& content, const std::string& from) {
    receiver.handleChunk(Chunk(id, content, next[{from, id}]++), from);
  }

  std::shared_ptr<core::MemoryLogSink> log = std::make_shared<core::MemoryLogSink>();
  streamReceiver receiver{[this] { return core::Logger(log); }};
  std::map<std::pair<std::string, std::string>, uint64_t> next;  // by sender and stream ID
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<TextStreamReader>, std::string>> readers;
};

TEST_F(StreamReceiverTest, ReadsReturnWhatHasArrivedThenTheEnd) {
  auto r = Open(TextHeader("S", "t", 10));
  ASSERT_TRUE(r);
  std::vector<double> progress;
  r->OnProgress([&](double f) { progress.push_back(f); });
  Feed("S", "0123", "alice");
  Feed("S", "456789", "alice");
  char buf[4];
  std::vector<size_t> got;
  for (int i = 0; i < 3; ++i) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n);
    got.push_back(*n);
  }
  EXPECT_EQ(got, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0}));

  auto fourth = std::async(std::launch::async, [&] { return r->Read(buf); });
  EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout) << "an open stream's read waits";
  receiver.handleTrailer(Trailer("S"), "alice");
  auto end = fourth.get();
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), ErrStreamEOF));
  EXPECT_FALSE(r->ReadByte());
  EXPECT_EQ(progress.size(), 3u) << "a read at the end counts nothing";
  EXPECT_EQ(receiver.openStreams(), 0u);
}

TEST_F(StreamReceiverTest, DelimitedReadsAndCharacters) {
  auto r = Open(TextHeader("S"));
  Feed("S", "ab\ncd", "alice");
  EXPECT_EQ(r->ReadString('\n').value(), "ab\n");
  EXPECT_EQ(r->ReadString('\n').value(), "cd") << "an open stream returns what it has, without error";
  // A character split between chunks is waited for, not replaced.
  Feed("S", "\xe2\x82", "alice");
  auto rune = std::async(std::launch::async, [&] { return r->ReadRune(); });
  EXPECT_EQ(rune.wait_for(100ms), std::future_status::timeout);
  Feed("S", "\xac\xff", "alice");
  EXPECT_EQ(rune.get().value(), (std::pair<char32_t, size_t>{0x20ac, 3}));
  EXPECT_EQ(r->ReadRune().value(), (std::pair<char32_t, size_t>{0xfffd, 1})) << "not a character";
  Feed("S", "x\xc3", "alice");
  receiver.handleTrailer(Trailer("S"), "alice");
  EXPECT_EQ(r->ReadByte().value(), 'x');
  EXPECT_EQ(r->ReadRune().value(), (std::pair<char32_t, size_t>{0xfffd, 1})) << "cut by the end";
  EXPECT_TRUE(core::Is(r->ReadRune().error(), ErrStreamEOF));
}

TEST_F(StreamReceiverTest, ReadAllWaitsForTheEndAndConsumesNothing) {
  auto r = Open(TextHeader("S"));
  auto all = std::async(std::launch::async, [&] { return r->ReadAll(); });
  Feed("S", "hello ", "alice");
  EXPECT_EQ(all.wait_for(100ms), std::future_status::timeout);
  Feed("S", "world", "alice");
  receiver.handleTrailer(Trailer("S"), "alice");
  EXPECT_EQ(all.get().value(), "hello world");
  EXPECT_EQ(r->ReadAll().value(), "hello world");
}

// Another participant that learnt the stream ID (headers to everyone reveal it) can neither add
// to the stream nor end it.
TEST_F(StreamReceiverTest, ChunksAndTrailersCountOnlyFromTheStreamsSender) {
  auto r = Open(TextHeader("S"));
  Feed("S", "real ", "alice");
  Feed("S", "forged", "mallory");
  receiver.handleTrailer(Trailer("S", {{"k", "forged"}}), "mallory");
  EXPECT_EQ(receiver.openStreams(), 1u);
  Feed("S", "end", "alice");
  receiver.handleTrailer(Trailer("S"), "alice");
  EXPECT_EQ(r->ReadAll().value(), "real end");
  EXPECT_TRUE(r->Info().Attributes.empty());

  // The same ID from two senders is two streams.
  auto a = Open(TextHeader("X"), "alice");
  auto m = Open(TextHeader("X"), "mallory");
  Feed("X", "A", "alice");
  Feed("X", "M", "mallory");
  receiver.handleTrailer(Trailer("X"), "alice");
  receiver.handleTrailer(Trailer("X"), "mallory");
  EXPECT_EQ(a->ReadAll().value(), "A");
  EXPECT_EQ(m->ReadAll().value(), "M");
}

// The handler may read the description while the trailer merges into it.
TEST_F(StreamReceiverTest, TrailerAttributesMergeWhileTheHandlerReadsThem) {
  auto h = TextHeader("S");
  (*h.mutable_attributes())["a"] = "1";
  auto r = Open(h);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)r->Info().Attributes.size();
  });
  receiver.handleTrailer(Trailer("S", {{"a", "2"}, {"b", "3"}}), "alice");
  stop = true;
  reader.join();
  EXPECT_EQ(r->Info().Attributes, (StreamAttributes{{"a", "2"}, {"b", "3"}}));

  auto bare = Open(TextHeader("T"));
  receiver.handleTrailer(Trailer("T", {{"k", "v"}}), "alice");
  EXPECT_EQ(bare->Info().Attributes, (StreamAttributes{{"k", "v"}}));
}

TEST_F(StreamReceiverTest, HandlersAreOnePerTopicAndKind) {
  EXPECT_EQ(receiver.RegisterTextStreamHandler("t", [](auto, auto&) {}).Text(),
            "text stream handler already registered for topic: t");
  EXPECT_FALSE(receiver.RegisterByteStreamHandler("t", [](auto, auto&) {}));
  EXPECT_EQ(receiver.RegisterByteStreamHandler("t", [](auto, auto&) {}).Text(),
            "byte stream handler already registered for topic: t");
  EXPECT_TRUE(Open(TextHeader("S"))) << "the first text handler stays";

  EXPECT_FALSE(Open(TextHeader("U", "nobody")));
  auto lines = log->Find("ignoring incoming text stream due to no handler for topic");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Field("topic"), "nobody");
  Feed("U", "x", "alice");
  receiver.handleTrailer(Trailer("U"), "alice");
  EXPECT_EQ(receiver.openStreams(), 1u);

  receiver.UnregisterTextStreamHandler("t");
  EXPECT_FALSE(Open(TextHeader("V")));
  pb::DataStream::Header none;
  none.set_stream_id("W");
  none.set_topic("t");
  EXPECT_FALSE(receiver.handleHeader(none, "alice")) << "no content header: ignored";
}

// A sender chooses every text of its headers and can send as many as it likes: the lines they
// cause repeat a bounded piece of each, a few times a window per sender.
TEST_F(StreamReceiverTest, LinesAboutAStreamRepeatABoundedPieceOfItsValuesAFewTimes) {
  const std::string topic(100000, 't');
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(Open(TextHeader("S" + std::to_string(i), topic), "mallory"));
  EXPECT_FALSE(Open(TextHeader("A", "nobody"), "alice"));
  auto lines = log->Find("ignoring incoming text stream due to no handler for topic");
  ASSERT_EQ(lines.size(), static_cast<size_t>(core::LogThrottle::kBurst) + 1);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].Field("topic") == core::BoundWireValue(topic)) << lines[i].Field("topic").size() << " bytes";
  }
  EXPECT_EQ(lines.back().Field("topic"), "nobody") << "another sender is not held back";
}

// A stream reads as finished only when it arrived whole: chunks numbered from 0 without a gap
// and, when the header declared a length, adding up to it. Anything else ends the reader with
// an error that says why, and one line.
TEST_F(StreamReceiverTest, AStreamEndsWholeOrWithAnErrorThatSaysWhy) {
  struct Piece {
    uint64_t index;
    std::string content;
  };
  struct Case {
    std::string name;
    std::optional<uint64_t> length;
    std::vector<Piece> chunks;
    core::Error want;     // empty: read whole
    std::string content;  // what was added; ReadAll's result when whole
    std::string line;     // the line logged, if any
    std::vector<std::pair<std::string, std::string>> fields;
    std::string reason;  // the trailer's
  };
  const std::string e = "\xc3\xa9";  // two bytes, one character
  const char* kSeq = "dropping incoming stream: chunk out of sequence";
  const char* kLen = "dropping incoming stream: length differs from the declared total";
  const char* kCut = "dropping incoming stream: its sender ended it incomplete";
  const std::vector<Case> cases = {
      {"numbered from 0, no length declared", std::nullopt, {{0, "ab"}, {1, "cd"}}, {}, "abcd"},
      {"the declared length", 4, {{0, "ab"}, {1, "cd"}}, {}, "abcd"},
      {"an empty chunk takes its index", std::nullopt, {{0, "ab"}, {1, ""}, {2, "cd"}}, {}, "abcd"},
      {"a text's length counts bytes", 5, {{0, e + "abc"}}, {}, e + "abc"},
      {"declared empty, sent empty", 0, {}, {}, ""},
      {"a lost chunk", std::nullopt, {{0, "ab"}, {2, "ef"}}, ErrStreamChunkSequence, "ab", kSeq,
       {{"chunkIndex", "2"}, {"expected", "1"}}},
      {"the first chunk is not 0", std::nullopt, {{1, "ab"}}, ErrStreamChunkSequence, "", kSeq,
       {{"chunkIndex", "1"}, {"expected", "0"}}},
      {"a chunk sent twice", std::nullopt, {{0, "ab"}, {0, "ab"}}, ErrStreamChunkSequence, "ab", kSeq,
       {{"chunkIndex", "0"}, {"expected", "1"}}},
      {"short of the declared length", 6, {{0, "ab"}, {1, "cd"}}, ErrStreamLength, "abcd", kLen,
       {{"received", "4"}, {"declared", "6"}}},
      {"past the declared length", 3, {{0, "ab"}, {1, "cd"}}, ErrStreamLength, "ab", kLen,
       {{"received", "4"}, {"declared", "3"}}},
      {"a text declared in characters", 4, {{0, e + "abc"}}, ErrStreamLength, "", kLen,
       {{"received", "5"}, {"declared", "4"}}},
      {"the trailer says the sender left chunks out", std::nullopt, {{0, "ab"}}, ErrStreamCut, "ab", kCut,
       {{"reason", "lost"}}, "lost"},
      {"so it says though the declared length adds up", 2, {{0, "ab"}}, ErrStreamCut, "ab", kCut,
       {{"reason", "lost"}}, "lost"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "S" + std::to_string(i);
    const size_t before = log->Entries().size();
    auto r = Open(TextHeader(id, "t", c.length));
    ASSERT_TRUE(r);
    for (const auto& p : c.chunks) receiver.handleChunk(Chunk(id, p.content, p.index), "alice");
    auto trailer = Trailer(id, {{"k", "v"}});
    trailer.set_reason(c.reason);
    receiver.handleTrailer(trailer, "alice");
    // What comes after the end changes nothing.
    receiver.handleChunk(Chunk(id, "late", c.chunks.size()), "alice");
    receiver.handleTrailer(Trailer(id), "alice");
    EXPECT_EQ(receiver.openStreams(), 0u);

    auto all = r->ReadAll();
    const auto lines = log->Entries();
    if (!c.want) {
      ASSERT_TRUE(all) << all.error().Text();
      EXPECT_EQ(*all, c.content);
      EXPECT_EQ(r->Info().Attributes, (StreamAttributes{{"k", "v"}}));
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_FALSE(all);
    EXPECT_TRUE(core::Is(all.error(), c.want)) << all.error().Text();
    EXPECT_TRUE(core::Is(all.error(), ErrStreamIncomplete));
    auto rest = r->ReadString('\n');
    if (c.content.empty()) {
      EXPECT_TRUE(!rest && core::Is(rest.error(), c.want));
    } else {
      EXPECT_EQ(rest.value_or("<error>"), c.content) << "what came before stays readable";
    }
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().msg, c.line);
    EXPECT_EQ(lines.back().level, core::LogLevel::kWarn);
    EXPECT_EQ(lines.back().Field("participant"), "alice");
    EXPECT_EQ(lines.back().Field("streamId"), id);
    for (const auto& [k, v] : c.fields) EXPECT_EQ(lines.back().Field(k), v) << k;
  }
}

// What a writer sends, handed to a receiver, reads whole only when every chunk went out. Chunks
// the writer left out (the channel did not drain) show as a gap when later ones follow, and in
// the trailer when none do, whether or not the length was declared.
TEST_F(StreamReceiverTest, AWritersStreamReadsWholeOnlyWhenEveryChunkWentOut) {
  struct Case {
    std::string name;
    std::optional<uint64_t> length;
    int sentBeforeStall;  // chunks of the three sent before the channel stops draining; 0: it never does
    bool writeAfter;      // a second write once the channel drains again
    core::Error want;     // empty: whole
  };
  const uint64_t kData = 3 * STREAM_CHUNK_SIZE;
  const std::vector<Case> cases = {
      {"all sent, no length declared", std::nullopt, 0, false, {}},
      {"all sent, the length declared", kData, 0, false, {}},
      {"the last chunks left out, no length declared", std::nullopt, 1, false, ErrStreamCut},
      {"the last chunks left out, the length declared", kData, 1, false, ErrStreamCut},
      {"chunks left out before others", std::nullopt, 1, true, ErrStreamChunkSequence},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "W" + std::to_string(i);
    auto transport = std::make_shared<RecordingStreamTransport>(50ms);
    {
      TextStreamWriter w(newBaseStreamWriter(transport, TextHeader(id, "t", c.length), {}, c.length, nullptr,
                                             core::Logger(log)),
                         TextStreamInfo{});
      std::atomic<int> n{0};
      transport->OnChunk([&] {
        if (++n == c.sentBeforeStall) transport->Stall(true);
      });
      std::promise<void> sent;
      w.Write(std::string(kData, 'x'), [&] { sent.set_value(); });
      ASSERT_EQ(sent.get_future().wait_for(10s), std::future_status::ready);
      transport->OnChunk(nullptr);
      transport->Stall(false);
      if (c.writeAfter) {
        std::promise<void> late;
        w.Write("late", [&] { late.set_value(); });
        ASSERT_EQ(late.get_future().wait_for(10s), std::future_status::ready);
      }
      w.Close();
    }
    std::shared_ptr<TextStreamReader> r;
    for (const auto& p : transport->Packets()) {
      if (p.kind == "header") r = Open(p.header);
      if (p.kind == "chunk") receiver.handleChunk(Chunk(id, p.content, p.index), "alice");
      if (p.kind == "trailer") {
        auto t = Trailer(id);
        t.set_reason(p.content);
        receiver.handleTrailer(t, "alice");
      }
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(receiver.openStreams(), 0u) << "the trailer did not end it";
    auto all = r->ReadAll();
    if (!c.want) {
      ASSERT_TRUE(all) << all.error().Text();
      EXPECT_EQ(all->size(), kData);
      continue;
    }
    ASSERT_FALSE(all) << "read as whole";
    EXPECT_TRUE(core::Is(all.error(), c.want)) << all.error().Text();
    EXPECT_TRUE(core::Is(all.error(), ErrStreamIncomplete));
  }
}

TEST_F(StreamReceiverTest, StreamsThatCannotEndNormallyEndWithAnError) {
  struct Case {
    std::string name;
    std::function<void(streamReceiver&)> cut;
    core::Error want;
    std::string keeps;  // what reads still drain
  };
  const std::vector<Case> cases = {
      {"sender left", [](auto& r) { r.abortFrom("alice", ErrStreamSenderLeft); }, ErrStreamSenderLeft, "part"},
      {"room torn down", [](auto& r) { r.closeAll(ErrStreamRoomClosed); }, ErrStreamRoomClosed, "part"},
      {"same ID opened again", [](auto& r) { (void)r.handleHeader(TextHeader("S"), "alice"); }, ErrStreamReplaced,
       "part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)receiver.RegisterTextStreamHandler("t", [this](auto r, const std::string& from) {
      std::lock_guard lock(mu);
      readers.push_back({r, from});
    });
    auto r = Open(TextHeader("S"));
    ASSERT_TRUE(r);
    Feed("S", "part", "alice");
    auto all = std::async(std::launch::async, [&] { return r->ReadAll(); });
    c.cut(receiver);
    auto got = all.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), c.want));
    EXPECT_TRUE(core::Is(got.error(), ErrStreamIncomplete));
    EXPECT_EQ(r->ReadString('\n').value(), c.keeps);
    EXPECT_TRUE(core::Is(r->ReadByte().error(), c.want));
    receiver.closeAll(ErrStreamRoomClosed);
  }
}

TEST_F(StreamReceiverTest, BoundsHoldAgainstAHostileSender) {
  receiver.SetLimits({.MaxOpenStreamsPerSender = 3, .MaxBufferedBytesPerStream = 64 * 1024});
  for (int i = 0; i < 10; ++i) (void)Open(TextHeader("many-" + std::to_string(i)), "mallory");
  EXPECT_EQ(readers.size(), 3u);
  EXPECT_EQ(receiver.openStreams(), 3u);
  auto dropped = log->Find("dropping incoming stream: too many open streams from participant");
  ASSERT_EQ(dropped.size(), static_cast<size_t>(core::LogThrottle::kBurst)) << "7 dropped, the lines throttled";
  EXPECT_EQ(dropped[0].Field("participant"), "mallory");
  EXPECT_EQ(dropped[0].Field("limit"), "3");
  EXPECT_TRUE(Open(TextHeader("fine"), "alice")) << "other senders are not held back";

  // An endless stream nobody reads is dropped at the bound; its memory goes with it.
  receiver.handleTrailer(Trailer("many-0"), "mallory");
  auto endless = Open(TextHeader("endless"), "mallory");
  ASSERT_TRUE(endless);
  const std::string chunk(STREAM_CHUNK_SIZE, 'x');
  for (int i = 0; i < 100; ++i) {
    Feed("endless", chunk, "mallory");
    EXPECT_LE(StreamReaderTestAccess::Buffered(*endless), 64u * 1024);
  }
  EXPECT_EQ(StreamReaderTestAccess::Buffered(*endless), 0u);
  EXPECT_TRUE(core::Is(endless->ReadAll().error(), ErrStreamBufferLimit));
  ASSERT_EQ(log->Find("dropping incoming stream: too many unread bytes").size(), 1u);

  // One that is read as it comes is not.
  receiver.handleTrailer(Trailer("many-1"), "mallory");
  auto read = Open(TextHeader("read"), "mallory");
  std::string buf(STREAM_CHUNK_SIZE, '\0');
  for (int i = 0; i < 100; ++i) {
    Feed("read", chunk, "mallory");
    ASSERT_EQ(read->Read(buf).value(), STREAM_CHUNK_SIZE);
  }
  EXPECT_EQ(log->Find("dropping incoming stream: too many unread bytes").size(), 1u);
}

// One sender's streams, open or ended, hold at most a quarter of the total: while it holds all
// it may, another sender's stream still finds room, and the sender's own stream that would pass
// its share is the one dropped.
TEST_F(StreamReceiverTest, OneSenderHoldsAtMostAShareOfTheTotal) {
  const size_t kShare = 2 * STREAM_CHUNK_SIZE;
  // Four streams of four chunks a sender would be twice the total.
  receiver.SetLimits({.MaxOpenStreamsPerSender = 4, .MaxBufferedBytesPerStream = 4 * STREAM_CHUNK_SIZE,
                      .MaxBufferedBytesTotal = 4 * kShare});
  const std::string chunk(STREAM_CHUNK_SIZE, 'x');
  std::vector<std::shared_ptr<TextStreamReader>> m;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "M" + std::to_string(i);
    m.push_back(Open(TextHeader(id), "mallory"));
    ASSERT_TRUE(m.back());
    for (int k = 0; k < 2; ++k) Feed(id, chunk, "mallory");
  }
  receiver.handleTrailer(Trailer("M0"), "mallory");  // ended, unread: still held
  EXPECT_EQ(receiver.bufferedBytes(), kShare);

  auto text = Open(TextHeader("A"), "alice");
  Feed("A", "hello!", "alice");
  receiver.handleTrailer(Trailer("A"), "alice");
  auto got = text->ReadAll();
  ASSERT_TRUE(got) << "another sender is shut out: " << got.error().Text();
  EXPECT_EQ(*got, "hello!");
  EXPECT_EQ(text->ReadString('\n').value(), "hello!");  // read: no longer held
  auto more = Open(TextHeader("B"), "alice");
  for (int k = 0; k < 2; ++k) Feed("B", chunk, "alice");
  EXPECT_EQ(StreamReaderTestAccess::Buffered(*more), kShare) << "and has a share of its own";

  EXPECT_EQ(receiver.openStreams(), 1u) << "alice's B; mallory's past her share were dropped";
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto err = m[i]->ReadAll().error();
    EXPECT_TRUE(core::Is(err, ErrStreamSenderLimit)) << err.Text();
    EXPECT_TRUE(core::Is(err, ErrStreamBufferLimit));
    EXPECT_EQ(StreamReaderTestAccess::Buffered(*m[i]), 0u) << "its memory went with it";
  }
  auto lines = log->Find("dropping incoming stream: too many unread bytes from participant");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Field("participant"), "mallory");
  EXPECT_EQ(lines[0].Field("streamId"), "M1");
  EXPECT_EQ(lines[0].Field("limit"), std::to_string(kShare));
  EXPECT_TRUE(log->Find("dropping incoming stream: too many unread bytes in all streams").empty());

  // Leaving and coming back gives no new share while what she sent is held; reading it does.
  receiver.abortFrom("mallory", ErrStreamSenderLeft);
  auto back = Open(TextHeader("N"), "mallory");
  Feed("N", chunk, "mallory");
  ASSERT_EQ(receiver.openStreams(), 1u) << "a new share for the same sender";
  EXPECT_TRUE(core::Is(back->ReadAll().error(), ErrStreamSenderLimit));
  std::string buf(kShare, '\0');
  ASSERT_EQ(m[0]->Read(buf).value(), kShare);
  auto again = Open(TextHeader("P"), "mallory");
  for (int k = 0; k < 2; ++k) Feed("P", chunk, "mallory");
  EXPECT_EQ(StreamReaderTestAccess::Buffered(*again), kShare);
  receiver.closeAll(ErrStreamRoomClosed);
}

// Each sender keeps within its own bounds, yet together they must not make the application
// hold more than the total: the stream whose chunk would pass it is dropped and its memory
// freed. Unread bytes count until they are read or their reader is gone, also after the
// stream's end.
TEST_F(StreamReceiverTest, TheUnreadBytesOfAllSendersHaveABoundInTotal) {
  const size_t kTotal = 8 * STREAM_CHUNK_SIZE;  // two chunks a sender
  receiver.SetLimits({.MaxOpenStreamsPerSender = 4, .MaxBufferedBytesPerStream = 4 * STREAM_CHUNK_SIZE,
                      .MaxBufferedBytesTotal = kTotal});
  const std::string chunk(STREAM_CHUNK_SIZE, 'x');
  auto a = Open(TextHeader("A"), "a"), b = Open(TextHeader("B"), "b"), c = Open(TextHeader("C"), "c");
  auto d = Open(TextHeader("D"), "d"), e = Open(TextHeader("E"), "e");
  ASSERT_TRUE(a && b && c && d && e);
  for (int i = 0; i < 2; ++i) {
    Feed("A", chunk, "a");
    Feed("B", chunk, "b");
    Feed("C", chunk, "c");
  }
  receiver.handleTrailer(Trailer("B"), "b");  // ended, unread: still held
  EXPECT_EQ(receiver.bufferedBytes(), 6 * STREAM_CHUNK_SIZE);
  Feed("D", chunk, "d");
  Feed("E", chunk, "e");
  EXPECT_EQ(receiver.bufferedBytes(), kTotal);
  Feed("E", chunk, "e");  // within e's share, one past the total
  EXPECT_EQ(receiver.bufferedBytes(), 7 * STREAM_CHUNK_SIZE) << "the dropped stream's bytes are freed";
  ASSERT_EQ(receiver.openStreams(), 3u) << "E was dropped";
  EXPECT_TRUE(core::Is(e->ReadAll().error(), ErrStreamTotalLimit));
  EXPECT_TRUE(core::Is(e->ReadAll().error(), ErrStreamBufferLimit)) << "a buffer bound as the per-stream one";
  auto lines = log->Find("dropping incoming stream: too many unread bytes in all streams");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Field("participant"), "e");
  EXPECT_EQ(lines[0].Field("streamId"), "E");
  EXPECT_EQ(lines[0].Field("limit"), std::to_string(kTotal));

  // Reading gives room back; so does letting an ended reader go.
  std::string buf(STREAM_CHUNK_SIZE, '\0');
  ASSERT_EQ(a->Read(buf).value(), STREAM_CHUNK_SIZE);
  auto f = Open(TextHeader("F"), "f");
  Feed("F", chunk, "f");
  Feed("F", chunk, "f");
  EXPECT_EQ(receiver.bufferedBytes(), kTotal);
  EXPECT_EQ(f->Info().Id, "F");
  {
    std::lock_guard lock(mu);
    readers.clear();
  }
  b.reset();
  EXPECT_EQ(receiver.bufferedBytes(), 6 * STREAM_CHUNK_SIZE);
  receiver.closeAll(ErrStreamRoomClosed);
  a.reset();
  c.reset();
  d.reset();
  e.reset();
  f.reset();
  EXPECT_EQ(receiver.bufferedBytes(), 0u);
}

}  // namespace
}  // namespace ruzodoz
