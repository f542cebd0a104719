// Data streams between rooms joined to the development server on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "ruzodoz/room_data_testutil.h"
#include "ruzodoz/streams_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Member;
using testing::RoomDataTest;

// ---- data streams ----

// A handler's readers, one result per stream.
struct StreamInbox {
  // What one handler call saw: the sender, the stream's content or the error that ended it, and
  // its info. The name is set for byte streams only, which tells "no name field" from "an empty
  // name".
  struct Got {
    std::string from;
    core::Result<std::string> data;
    baseStreamInfo info;
    std::optional<std::string> name;
  };
  // Guards got and held, which handlers fill on other threads. Tests read got without it once
  // WaitFor has counted every stream they expect, because no handler appends after that.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  std::vector<std::shared_ptr<baseStreamReader>> held;  // readers kept unread

  // Makes a handler that reads its stream to the end and files the result. It captures this inbox,
  // which therefore has to outlive the handler's calls.
  template <typename Reader>
  std::function<void(std::shared_ptr<Reader>, const std::string&)> ReadAll() {
    return [this](std::shared_ptr<Reader> r, const std::string& from) {
      // Reads before taking the lock, since this blocks until the stream ends and would otherwise
      // keep other handlers from delivering their results.
      auto data = r->ReadAll();
      auto info = r->Info();
      std::optional<std::string> name;
      if constexpr (std::is_same_v<Reader, ByteStreamReader>) name = info.Name;
      std::lock_guard lock(mu);
      got.push_back({from, std::move(data), info, name});
      cv.notify_all();
    };
  }
  // Makes a handler that returns at once and only keeps the reader. What arrives stays unread,
  // which is how the tests fill the receiver's buffers.
  std::function<void(std::shared_ptr<TextStreamReader>, const std::string&)> Hold() {
    return [this](std::shared_ptr<TextStreamReader> r, const std::string&) {
      std::lock_guard lock(mu);
      held.push_back(r);
      cv.notify_all();
    };
  }
  // Counts finished reads only, not held readers. A bound of 0s checks the present state without
  // waiting.
  bool WaitFor(size_t n, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return got.size() >= n; });
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
};

// Tells whether a piece begins and ends on character boundaries. A piece that starts on a
// continuation byte or stops before its last character is complete fails, and an empty one passes.
// It looks at byte lengths only, not at whether the characters are valid code points.
bool validUTF8Piece(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, tested from the largest down: 0xe2 is below 0xf0 but not
    // below 0xe0, so it starts three bytes. What remains, 0x80 to 0xbf, can only continue a
    // character and yields 0.
    const size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      // Continuation bytes have 10 as their top two bits.
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Fixture with two joined rooms, where alice sends and bob receives. Chunks and Header look at the
// packets the server got from a sender, so a test can check the wire format apart from what the
// reader delivers.
class StreamTest : public RoomDataTest {
 protected:
  void SetUp() override {
    RoomDataTest::SetUp();
    alice = Join("alice");
    // A limit of 4 MiB per stream leaves ample room for the largest stream bob is sent here, 1
    // MiB, even if none of it has been read yet.
    bob = Join("bob", {WithStreamReceiveLimits({.MaxOpenStreamsPerSender = 4,
                                                .MaxBufferedBytesPerStream = 4 * 1024 * 1024})});
    ASSERT_TRUE(alice.room && bob.room);
    // Tests send straight away, so the data path has to work before any of them starts.
    WaitDataPath(alice, bob);
  }

  // The chunks of one stream `identity` sent, and whether its trailer came after them.
  std::vector<pb::DataStream::Chunk> Chunks(const std::string& identity, const std::string& streamID,
                                            bool* trailerLast = nullptr) {
    std::vector<pb::DataStream::Chunk> out;
    bool trailer = false, afterTrailer = false;
    for (const auto& p : server_->DataPackets(identity)) {
      if (p.has_stream_chunk() && p.stream_chunk().stream_id() == streamID) {
        out.push_back(p.stream_chunk());
        // Marks a chunk that the server received after the trailer of its own stream.
        afterTrailer |= trailer;
      }
      if (p.has_stream_trailer() && p.stream_trailer().stream_id() == streamID) trailer = true;
    }
    // Also false when there was no trailer at all. Callers that do not care about the trailer pass
    // no pointer.
    if (trailerLast) *trailerLast = trailer && !afterTrailer;
    return out;
  }

  // Returns the first header sent under this stream ID, or nullopt if there was none.
  std::optional<pb::DataStream::Header> Header(const std::string& identity, const std::string& streamID) {
    for (const auto& p : server_->DataPackets(identity)) {
      if (p.has_stream_header() && p.stream_header().stream_id() == streamID) return p.stream_header();
    }
    return std::nullopt;
  }

  Member alice, bob;
  StreamInbox inbox;
};

// Sends 1 MiB through a writer and checks it twice: as the reader delivers it, and chunk by chunk
// as the server saw it.
TEST_F(StreamTest, AByteStreamArrivesWholeInChunksOfTheLimit) {
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("files", inbox.ReadAll<ByteStreamReader>()));
  std::string data(1 << 20, '\0');
  // A fixed seed gives the same bytes on each run, and their irregular pattern makes a lost,
  // repeated or swapped chunk visible.
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::vector<double> progress;
  // The progress callback may run on another thread than the test, so the list is locked on both
  // sides.
  std::mutex progressMu;
  auto w = alice.lp().StreamBytes({.Topic = "files",
                                   .MimeType = "application/octet-stream",
                                   .DestinationIdentities = {"bob"},
                                   .TotalSize = data.size(),
                                   .Attributes = StreamAttributes{{"a", "1"}},
                                   .OnProgress = [&](double f) {
                                     std::lock_guard lock(progressMu);
                                     progress.push_back(f);
                                   }});
  w->Write(data);
  w->Close();
  ASSERT_TRUE(inbox.WaitFor(1, 60s));
  const auto& got = inbox.got[0];
  ASSERT_TRUE(got.data) << got.data.error().Text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(*got.data == data) << "the stream arrived changed: " << got.data->size() << "\n" << alice.log->Dump();
  EXPECT_EQ(got.from, "alice");
  EXPECT_EQ(got.info.Id, w->Info().Id);
  EXPECT_EQ(got.info.Topic, "files");
  EXPECT_EQ(got.info.MimeType, "application/octet-stream");
  EXPECT_EQ(got.info.Size, std::optional<uint64_t>(data.size()));
  EXPECT_EQ(got.info.Attributes, (StreamAttributes{{"a", "1"}}));
  EXPECT_EQ(got.name, std::optional<std::string>("")) << "a byte stream always names, maybe empty";
  {
    std::lock_guard lock(progressMu);
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  }

  bool trailerLast = false;
  auto chunks = Chunks("alice", w->Info().Id, &trailerLast);
  // Rounds up: 1048576 bytes in chunks of 15000 make 69 full ones and a last one of 13576, so 70.
  ASSERT_EQ(chunks.size(), (data.size() + STREAM_CHUNK_SIZE - 1) / STREAM_CHUNK_SIZE);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Indices start at 0 and have no gaps, in the order in which the server received the chunks.
    EXPECT_EQ(chunks[i].chunk_index(), i);
    EXPECT_LE(chunks[i].content().size(), STREAM_CHUNK_SIZE);
    EXPECT_FALSE(chunks[i].content().empty());
  }
  EXPECT_TRUE(trailerLast);
  // A stream that has been read to its end no longer counts as open at the receiver.
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 0u);
}

// Sends text made of characters of two, three and four bytes and checks that no chunk ends in the
// middle of one.
TEST_F(StreamTest, ATextOfManyByteCharactersIsCutOnlyAtCharacterStarts) {
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("chat", inbox.ReadAll<TextStreamReader>()));
  // Nine bytes a round, so that the cuts at 15000 fall inside characters.
  const std::vector<std::string> pieces = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  std::string text;
  // Whole rounds fill 14994 bytes of the first chunk. The next two characters bring it to 14999,
  // and the four bytes after them no longer fit, so a cut at a character start has to come before
  // byte 15000.
  for (size_t i = 0; text.size() < 100 * 1024; ++i) text += pieces[i % pieces.size()];
  auto info = alice.lp().SendText(text, {.Topic = "chat", .Attributes = StreamAttributes{{"lang", "x"}}});
  ASSERT_TRUE(inbox.WaitFor(1, 60s));
  ASSERT_TRUE(inbox.got[0].data) << inbox.got[0].data.error().Text();
  EXPECT_EQ(*inbox.got[0].data, text);
  EXPECT_EQ(inbox.got[0].info.MimeType, "text/plain");
  EXPECT_EQ(inbox.got[0].info.Size, std::optional<uint64_t>(text.size())) << "SendText declares the size";
  EXPECT_EQ(inbox.got[0].info.Attributes, (StreamAttributes{{"lang", "x"}}));

  auto chunks = Chunks("alice", info.Id);
  // A lower bound only, because chunks cut short at a character can raise the number but not
  // reduce it.
  ASSERT_GE(chunks.size(), text.size() / STREAM_CHUNK_SIZE);
  size_t cutInside = 0;
  for (const auto& c : chunks) {
    EXPECT_LE(c.content().size(), STREAM_CHUNK_SIZE);
    EXPECT_TRUE(validUTF8Piece(c.content())) << "chunk " << c.chunk_index() << " splits a character";
    // The last chunk is normally short as well, so the check below asks for more than one to prove
    // a cut made for a character's sake.
    cutInside += c.content().size() < STREAM_CHUNK_SIZE;
  }
  EXPECT_GT(cutInside, 1u) << "the text puts characters across byte 15000";
  auto header = Header("alice", info.Id);
  // Text without attachments still has a text header, but its list of attached streams is empty.
  ASSERT_TRUE(header && header->has_text_header());
  EXPECT_TRUE(header->text_header().attached_stream_ids().empty());
}

// Sends one file that exists and one that does not. The missing one must fail before a header goes
// out.
TEST_F(StreamTest, SendFileSendsAFileOnDiskWithItsType) {
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("files", inbox.ReadAll<ByteStreamReader>()));
  const auto path = (dir_ / "data.png").string();
  std::string contents(40000, '\0');
  // The pattern repeats every 256 bytes, and 15000 is not a multiple of 256, so chunks delivered
  // in the wrong order would change the result.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31);
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is sent.
  std::ofstream(path, std::ios::binary) << contents;

  auto missing = alice.lp().SendFile((dir_ / "missing.bin").string(), {.Topic = "files"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("stat ")) << missing.error().Text();

  auto info = alice.lp().SendFile(path, {.Topic = "files", .DestinationIdentities = {"bob"}});
  ASSERT_TRUE(info) << info.error().Text();
  // The bytes written above are not a PNG image, so the type comes from the file's extension.
  EXPECT_EQ(info->MimeType, "image/png");
  EXPECT_EQ(info->Size, std::optional<uint64_t>(contents.size()));
  ASSERT_TRUE(inbox.WaitFor(1, 30s));
  ASSERT_TRUE(inbox.got[0].data) << inbox.got[0].data.error().Text();
  EXPECT_TRUE(*inbox.got[0].data == contents);
  EXPECT_EQ(inbox.got[0].info.MimeType, "image/png");
  auto header = Header("alice", info->Id);
  ASSERT_TRUE(header && header->has_byte_header());
  EXPECT_EQ(header->byte_header().name(), "") << "only a given file name is sent";
  // Counts the headers of all streams alice sent, not just those of the file that arrived.
  size_t headers = 0;
  for (const auto& p : server_->DataPackets("alice")) headers += p.has_stream_header();
  EXPECT_EQ(headers, 1u) << "the missing file sent nothing";
}

// The text announces every attachment, a missing ID is made up, and the progress of the text
// and its files is reported as one.
TEST_F(StreamTest, SendTextSendsItsAttachmentsAsByteStreams) {
  // The same topic takes one handler for text and one for bytes. Both fill the same inbox, so the
  // text and its files can be counted together.
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("note", inbox.ReadAll<TextStreamReader>()));
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("note", inbox.ReadAll<ByteStreamReader>()));
  const auto first = (dir_ / "first.bin").string(), second = (dir_ / "second.bin").string();
  std::ofstream(first, std::ios::binary) << std::string(20000, 'f');
  std::ofstream(second, std::ios::binary) << std::string(100, 's');
  std::mutex mu;
  std::vector<double> progress;
  // Two files but only one ID: the given ID goes to the first file, and the second gets a
  // generated one.
  auto info = alice.lp().SendText("h\xc3\xa9llo", {.Topic = "note",
                                                  .DestinationIdentities = {"bob"},
                                                  .OnProgress = [&](double f) {
                                                    std::lock_guard lock(mu);
                                                    progress.push_back(f);
                                                  },
                                                  .Attachments = {first, second},
                                                  .AttachedStreamIds = {"given-id"}});
  // Three streams: the text and its two files.
  ASSERT_TRUE(inbox.WaitFor(3, 30s));
  auto header = Header("alice", info.Id);
  ASSERT_TRUE(header && header->has_text_header());
  const auto& ids = header->text_header().attached_stream_ids();
  ASSERT_EQ(ids.size(), 2);
  EXPECT_EQ(ids[0], "given-id");
  EXPECT_EQ(ids[1].size(), 36u) << "a new UUID for the attachment without an ID";
  // Sorted by stream ID, because the three results may be filed in any order.
  std::map<std::string, std::string> got;
  for (const auto& g : inbox.got) {
    ASSERT_TRUE(g.data) << g.data.error().Text();
    got[g.info.Id] = *g.data;
  }
  EXPECT_EQ(got[info.Id], "h\xc3\xa9llo");
  EXPECT_EQ(got["given-id"], std::string(20000, 'f'));
  EXPECT_EQ(got[ids[1]], std::string(100, 's'));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    // Looks for the largest value and not the last, so the check does not depend on the order of
    // the callbacks.
    return !progress.empty() && *std::max_element(progress.begin(), progress.end()) > 0.999;
  })) << "the text and both files were sent whole";
  std::lock_guard lock(mu);
  // The small margin allows for rounding when the fraction is computed in floating point.
  for (double f : progress) EXPECT_LE(f, 1.0 + 1e-9);
}

// The reader must not wait forever for a stream whose sender is gone. It gets an error that says
// so, and not the part that had arrived.
TEST_F(StreamTest, ASenderThatLeavesMidStreamEndsTheReaderWithAnError) {
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("files", inbox.ReadAll<ByteStreamReader>()));
  // Keeps any trailer from reaching bob, so that only alice's leaving can end the stream.
  ASSERT_FALSE(server_->HoldData("alice", {pb::DataPacket::kStreamTrailer}));
  auto w = alice.lp().StreamBytes({.Topic = "files"});
  w->Write(std::string(20000, 'x'));
  // The stream has to be open at bob before alice leaves, otherwise there would be no reader to
  // end.
  ASSERT_TRUE(Eventually([&] { return RoomTestAccess::OpenStreams(*bob.room) == 1; }));
  alice.room->Disconnect();
  ASSERT_TRUE(inbox.WaitFor(1, 20s)) << "the reader hangs";
  ASSERT_FALSE(inbox.got[0].data);
  EXPECT_TRUE(core::Is(inbox.got[0].data.error(), ErrStreamSenderLeft)) << inbox.got[0].data.error().Text();
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 0u);
}

// A sender whose chunk went missing, or that sent less than it declared, does not make the
// reader take the stream for whole.
TEST_F(StreamTest, AStreamThatArrivedIncompleteEndsTheReaderWithAnError) {
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("chat", inbox.ReadAll<TextStreamReader>()));
  // Uses the engine directly, because the test needs chunk numbers, lengths and trailers that do
  // not agree with each other.
  auto engine = RoomTestAccess::Engine(*alice.room);
  // Sends a header, one full chunk for each given index and a trailer. The declared length is left
  // out when none is given, and the reason is empty for an ordinary end.
  auto send = [&](const std::string& id, std::optional<uint64_t> length, std::vector<uint64_t> indices,
                  const std::string& reason = {}) {
    pb::DataStream::Header h;
    h.set_stream_id(id);
    h.set_topic("chat");
    h.set_mime_type("text/plain");
    if (length) h.set_total_length(*length);
    h.mutable_text_header();
    ASSERT_FALSE(engine->publishStreamHeader(h, {"bob"}));
    for (auto i : indices) {
      pb::DataStream::Chunk c;
      c.set_stream_id(id);
      c.set_chunk_index(i);
      c.set_content(std::string(STREAM_CHUNK_SIZE, 'x'));
      ASSERT_FALSE(engine->publishStreamChunk(c, {"bob"}));
    }
    ASSERT_FALSE(engine->publishStreamTrailer(id, {"bob"}, reason));
  };
  // Three ways to be incomplete: "gap" skips index 1, "short" declares 45000 bytes but sends
  // 30000, and "cut" gives a reason in its trailer.
  send("gap", std::nullopt, {0, 2});
  send("short", 3 * STREAM_CHUNK_SIZE, {0, 1});
  send("cut", std::nullopt, {0}, kStreamChunksNotSent);
  ASSERT_TRUE(inbox.WaitFor(3));
  std::map<std::string, core::Error> got;
  // A stream wrongly taken for whole maps to an empty error, which then fails the checks below.
  for (const auto& g : inbox.got) got[g.info.Id] = g.data ? core::Error() : g.data.error();
  EXPECT_TRUE(core::Is(got["gap"], ErrStreamChunkSequence)) << got["gap"].Text();
  EXPECT_TRUE(core::Is(got["short"], ErrStreamLength)) << got["short"].Text();
  EXPECT_TRUE(core::Is(got["cut"], ErrStreamCut)) << got["cut"].Text();
  EXPECT_EQ(bob.Logged("dropping incoming stream: chunk out of sequence"), 1u);
  EXPECT_EQ(bob.Logged("dropping incoming stream: length differs from the declared total"), 1u);
  auto cut = bob.log->Find("dropping incoming stream: its sender ended it incomplete");
  ASSERT_EQ(cut.size(), 1u);
  // The reason from the sender's trailer is passed on to the receiver's log.
  EXPECT_EQ(cut[0].Field("reason"), kStreamChunksNotSent);
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 0u);
}

// A writer the application lets go without Close ends its stream, whole, instead of holding it
// open at the receiver (against the sender's bound) until the room closes.
TEST_F(StreamTest, AWriterDroppedWithoutCloseEndsItsStream) {
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("chat", inbox.ReadAll<TextStreamReader>()));
  // The writer is a temporary, gone at the end of this statement, and letting go of it is what
  // ends the stream.
  alice.lp().StreamText({.Topic = "chat", .DestinationIdentities = {"bob"}})->Write("left open");
  ASSERT_TRUE(inbox.WaitFor(1)) << "the stream stays open";
  ASSERT_TRUE(inbox.got[0].data) << inbox.got[0].data.error().Text();
  EXPECT_EQ(*inbox.got[0].data, "left open");
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 0u);
}

// A stream nobody listens for must neither disturb the next one nor stay open at the receiver.
TEST_F(StreamTest, AStreamToATopicWithoutHandlerIsDroppedAndLogged) {
  ASSERT_FALSE(bob.room->RegisterTextStreamHandler("chat", inbox.ReadAll<TextStreamReader>()));
  alice.lp().SendText("lost", {.Topic = "nobody"});
  alice.lp().SendText("kept", {.Topic = "chat"});
  // The second text is the marker: the log is searched for the first only after this one has
  // arrived.
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(*inbox.got[0].data, "kept");
  auto lines = bob.log->Find("ignoring incoming text stream due to no handler for topic");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Field("topic"), "nobody");
  EXPECT_EQ(lines[0].level, core::LogLevel::kDebug);
  EXPECT_EQ(RoomTestAccess::OpenStreams(*bob.room), 0u);
}

// Checks the limit on open streams and then the limit on unread bytes of one stream, and that
// another participant can still get a text through afterwards.
TEST_F(StreamTest, BoundsHoldAgainstAHostileSender) {
  // A receiver of its own with a 1 MiB bound keeps the flood that crosses it near 1 MB, which stays
  // short under the sanitizers on a loaded machine.
  auto carol = Join("carol", {WithStreamReceiveLimits({.MaxOpenStreamsPerSender = 4,
                                                      .MaxBufferedBytesPerStream = 1024 * 1024})});
  auto mallory = Join("mallory");
  ASSERT_TRUE(carol.room && mallory.room);
  WaitDataPath(mallory, carol);
  WaitDataPath(alice, carol);
  // Held readers leave everything unread, so the buffered bytes can only grow.
  ASSERT_FALSE(carol.room->RegisterTextStreamHandler("t", inbox.Hold()));
  auto engine = RoomTestAccess::Engine(*mallory.room);
  auto header = [&](const std::string& id) {
    pb::DataStream::Header h;
    h.set_stream_id(id);
    h.set_topic("t");
    h.mutable_text_header();
    ASSERT_FALSE(engine->publishStreamHeader(h, {"carol"}));
  };
  // Ten streams are opened with a limit of four, so four reach the handler and six are dropped.
  for (int i = 0; i < 10; ++i) header("many-" + std::to_string(i));
  // Six dropped; the lines are throttled.
  ASSERT_TRUE(Eventually([&] {
    return carol.Logged("dropping incoming stream: too many open streams from participant") ==
           static_cast<size_t>(core::LogThrottle::kBurst);
  }));
  ASSERT_TRUE(Eventually([&] { return inbox.Held() == 4; }));
  EXPECT_EQ(RoomTestAccess::OpenStreams(*carol.room), 4u);

  // An endless stream that nobody reads is dropped at the bound, and its memory with it.
  ASSERT_FALSE(engine->publishStreamTrailer("many-0", {"carol"}));
  // Ending many-0 has freed one of the four places. Without that this stream would itself be
  // dropped as one too many.
  header("endless");
  ASSERT_TRUE(Eventually([&] { return inbox.Held() == 5; }));
  const std::string content(STREAM_CHUNK_SIZE, 'x');
  // The limit of 1 MiB is passed with the 70th chunk, since 70 times 15000 is 1050000, so 100
  // rounds are enough. The loop stops as soon as the drop shows in the log.
  for (uint64_t i = 0; i < 100 && carol.Logged("dropping incoming stream: too many unread bytes") == 0; ++i) {
    pb::DataStream::Chunk c;
    c.set_stream_id("endless");
    // Numbered without gaps, so that a sequence error cannot be what ends the stream.
    c.set_chunk_index(i);
    c.set_content(content);
    // A hostile sender does not wait for the channel to drain.
    ASSERT_FALSE(engine->publishStreamChunk(c, {"carol"}));
  }
  ASSERT_TRUE(Eventually([&] { return carol.Logged("dropping incoming stream: too many unread bytes") == 1; }));
  std::shared_ptr<baseStreamReader> endless;
  {
    std::lock_guard lock(inbox.mu);
    // Four readers were held before this stream was opened, so its reader is the last in the list.
    endless = inbox.held.back();
  }
  // Even reading late gives the error and not the bytes that had been buffered, which were
  // released when the stream was dropped.
  EXPECT_TRUE(core::Is(endless->ReadAll().error(), ErrStreamBufferLimit));
  EXPECT_EQ(StreamReaderTestAccess::Buffered(*endless), 0u);
  // many-1, many-2 and many-3 are still open; one stream was ended and one dropped.
  EXPECT_EQ(RoomTestAccess::OpenStreams(*carol.room), 3u);

  // Streams of others are not held back by mallory's.
  ASSERT_FALSE(carol.room->RegisterTextStreamHandler("chat", inbox.ReadAll<TextStreamReader>()));
  alice.lp().SendText("still here", {.Topic = "chat"});
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(*inbox.got[0].data, "still here");
}

// One participant that opens streams at its bound and never ends them, while the receiver's
// handlers wait in ReadAll, holds no more than its share: another participant's short text still
// arrives whole.
TEST_F(StreamTest, OneSenderAtItsBoundLeavesRoomForOthers) {
  // With chunks of 15000 bytes the total is 120000, and a single sender's share is a quarter of
  // it, 30000 or two chunks.
  constexpr size_t kTotal = 8 * STREAM_CHUNK_SIZE, kShare = kTotal / 4;
  // Each stream may hold four chunks by itself but is sent only two, so the sender's share is the
  // limit that takes effect.
  auto carol = Join("carol", {WithStreamReceiveLimits({.MaxOpenStreamsPerSender = 4,
                                                      .MaxBufferedBytesPerStream = 4 * STREAM_CHUNK_SIZE,
                                                      .MaxBufferedBytesTotal = kTotal})});
  auto mallory = Join("mallory");
  ASSERT_TRUE(carol.room && mallory.room);
  WaitDataPath(mallory, carol);
  WaitDataPath(alice, carol);
  ASSERT_FALSE(carol.room->RegisterTextStreamHandler("t", inbox.ReadAll<TextStreamReader>()));
  StreamInbox chat;
  ASSERT_FALSE(carol.room->RegisterTextStreamHandler("chat", chat.ReadAll<TextStreamReader>()));
  auto engine = RoomTestAccess::Engine(*mallory.room);
  const std::string content(STREAM_CHUNK_SIZE, 'x');
  // Her four streams at two chunks each would fill the total.
  for (int s = 0; s < 4; ++s) {
    const std::string id = "m" + std::to_string(s);
    pb::DataStream::Header h;
    h.set_stream_id(id);
    h.set_topic("t");
    h.mutable_text_header();
    ASSERT_FALSE(engine->publishStreamHeader(h, {"carol"}));
    for (uint64_t i = 0; i < 2; ++i) {
      pb::DataStream::Chunk c;
      c.set_stream_id(id);
      c.set_chunk_index(i);
      c.set_content(content);
      ASSERT_FALSE(engine->publishStreamChunk(c, {"carol"}));
    }
  }
  // A plain message sent after the chunks marks their end: once carol has it, the buffered bytes
  // are measured.
  ASSERT_FALSE(
      mallory.lp().PublishData("end", {WithDataPublishReliable(true), WithDataPublishDestination({"carol"})}));
  ASSERT_TRUE(carol.data->WaitFor("room:mallory||end", 30s));
  EXPECT_EQ(RoomTestAccess::BufferedStreamBytes(*carol.room), kShare);

  alice.lp().SendText("hello!", {.Topic = "chat", .DestinationIdentities = {"carol"}});
  ASSERT_TRUE(chat.WaitFor(1));
  ASSERT_TRUE(chat.got[0].data) << chat.got[0].data.error().Text();
  EXPECT_EQ(*chat.got[0].data, "hello!");

  // Only the three dropped streams return from ReadAll. The handler of m0 still waits, as its
  // stream was never ended.
  ASSERT_TRUE(inbox.WaitFor(3)) << "her streams past the share end";
  for (const auto& g : inbox.got) {
    SCOPED_TRACE(g.info.Id);
    ASSERT_FALSE(g.data);
    EXPECT_TRUE(core::Is(g.data.error(), ErrStreamSenderLimit)) << g.data.error().Text();
  }
  // The log has to name the sender's share as the reason, and not the limit over all streams,
  // which had half its space left.
  EXPECT_EQ(carol.Logged("dropping incoming stream: too many unread bytes from participant"), 3u);
  EXPECT_EQ(carol.Logged("dropping incoming stream: too many unread bytes in all streams"), 0u);
  EXPECT_EQ(RoomTestAccess::OpenStreams(*carol.room), 1u) << "she keeps what her share holds";
}

// Several senders, each within its own bounds and share, do not make the receiver hold more than
// its total bound between them.
TEST_F(StreamTest, SeveralHostileSendersStayWithinTheTotalBound) {
  // The limit per stream is set equal to the total, so that no single stream can run into its own
  // limit first.
  constexpr size_t kTotal = 1024 * 1024;
  auto carol = Join("carol", {WithStreamReceiveLimits({.MaxOpenStreamsPerSender = 4,
                                                      .MaxBufferedBytesPerStream = kTotal,
                                                      .MaxBufferedBytesTotal = kTotal})});
  auto mallory = Join("mallory"), eve = Join("eve"), trent = Join("trent");
  ASSERT_TRUE(carol.room && mallory.room && eve.room && trent.room);
  // Five senders: it takes more than four at their share to pass the total.
  const std::vector<std::pair<std::string, Member*>> members = {
      {"alice", &alice}, {"bob", &bob}, {"mallory", &mallory}, {"eve", &eve}, {"trent", &trent}};
  for (const auto& [name, member] : members) WaitDataPath(*member, carol);
  ASSERT_FALSE(carol.room->RegisterTextStreamHandler("t", inbox.Hold()));
  for (const auto& [name, member] : members) {
    auto engine = RoomTestAccess::Engine(*member->room);
    // Two streams each for five senders, ten in all, which keeps every sender below its limit of
    // four.
    for (int s = 0; s < 2; ++s) {
      pb::DataStream::Header h;
      h.set_stream_id(name + std::to_string(s));
      h.set_topic("t");
      h.mutable_text_header();
      ASSERT_FALSE(engine->publishStreamHeader(h, {"carol"}));
    }
  }
  ASSERT_TRUE(Eventually([&] { return inbox.Held() == 10; }));
  // Eight chunks to each of the ten streams: 1.2 MB in all, 240 KB a sender, within its share.
  const std::string content(STREAM_CHUNK_SIZE, 'x');
  // Sends in rounds over all senders, so that their streams fill side by side. Each sender reaches
  // 240000 bytes, below its share of 262144, while together they pass the total of 1048576.
  for (uint64_t i = 0; i < 8; ++i) {
    for (const auto& [name, member] : members) {
      auto engine = RoomTestAccess::Engine(*member->room);
      for (int s = 0; s < 2; ++s) {
        pb::DataStream::Chunk c;
        c.set_stream_id(name + std::to_string(s));
        c.set_chunk_index(i);
        c.set_content(content);
        ASSERT_FALSE(engine->publishStreamChunk(c, {"carol"}));
      }
    }
  }
  // Each sender marks its own end, since the arrival of one sender's message says nothing about
  // another's chunks.
  for (const auto& [name, member] : members) {
    ASSERT_FALSE(
        member->lp().PublishData("end", {WithDataPublishReliable(true), WithDataPublishDestination({"carol"})}));
    ASSERT_TRUE(carol.data->WaitFor("room:" + name + "||end", 30s));
  }
  EXPECT_LE(RoomTestAccess::BufferedStreamBytes(*carol.room), kTotal);
  EXPECT_GT(RoomTestAccess::BufferedStreamBytes(*carol.room), kTotal / 2) << "the bound is used, not shut";
  // Every stream that is no longer open must have been dropped, because none was ended by its
  // sender, and each drop is logged once.
  const size_t dropped = 10 - RoomTestAccess::OpenStreams(*carol.room);
  EXPECT_GE(dropped, 1u);
  EXPECT_EQ(carol.Logged("dropping incoming stream: too many unread bytes in all streams"), dropped);
  // Relies on the log search matching whole messages, as this text is also the beginning of the
  // two longer ones.
  EXPECT_EQ(carol.Logged("dropping incoming stream: too many unread bytes"), 0u) << "no stream passed its own bound";
  EXPECT_EQ(carol.Logged("dropping incoming stream: too many unread bytes from participant"), 0u)
      << "no sender passed its share";
}

// Closes the receiving room while a handler is still blocked in ReadAll on a stream that has not
// ended.
TEST_F(StreamTest, DisconnectEndsTheOpenReadersSoTheirHandlersReturn) {
  ASSERT_FALSE(bob.room->RegisterByteStreamHandler("files", inbox.ReadAll<ByteStreamReader>()));
  auto w = alice.lp().StreamBytes({.Topic = "files"});
  w->Write("part");
  // The handler has to be inside an open stream before the room closes, otherwise the test would
  // prove nothing.
  ASSERT_TRUE(Eventually([&] { return RoomTestAccess::OpenStreams(*bob.room) == 1; }));
  bob.room->Disconnect();
  // A bound of zero allows no waiting, so the handler must have stored its result before
  // Disconnect returned.
  ASSERT_TRUE(inbox.WaitFor(1, 0s)) << "Disconnect returned before the handler";
  EXPECT_TRUE(core::Is(inbox.got[0].data.error(), ErrStreamRoomClosed));
}

}  // namespace
}  // namespace ruzodoz
