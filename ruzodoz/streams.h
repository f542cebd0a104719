// Data streams: a text, or a sequence of bytes, of any length from the local participant to
// other participants of the room. On the reliable data channel a stream is one header, chunks
// of at most 15000 bytes (text cut only where a character starts) and one trailer.
//
//   auto w = room->LocalParticipant()->StreamText({.Topic = "chat"});
//   w->Write("hello ");  w->Write("world");  w->Close();
//   room->LocalParticipant()->SendFile("/tmp/data.png", {.Topic = "files"});
//
//   room->RegisterTextStreamHandler("chat", [](std::shared_ptr<TextStreamReader> r,
//                                              const std::string& from) {
//     auto text = r->ReadAll();   // waits for the trailer; an error when the stream was cut
//   });
//
// Lifetime: a writer's state is shared by the writer, its task and (weakly) the engine's close
// hook; Close ends it, and so do dropping the writer and the engine's close. A reader is shared
// by the room (while the stream is open) and the handler; its data stay readable after the
// stream ends.
// Threads: Write blocks until the writer's task has taken the data; Close waits for the batch
// being sent (a batch stops at the first drain wait that fails, so Close is bounded by the
// engine's drain bound). Progress callbacks and onDone run on the writer's task and may call
// Close or Write of the same writer. Each stream handler runs on a task of its own; reads block
// until data or the end arrive; a reader's progress callback runs on the reading task with no
// lock held. Every operation may be called from any task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ruzodoz {

extern const core::Error ErrStreamEOF;          // "EOF", a read past the end of a finished stream
// "stream ended before its trailer": the reader does not hold the whole stream. The errors
// below wrap it.
extern const core::Error ErrStreamIncomplete;
extern const core::Error ErrStreamSenderLeft;   // "stream sender left the room"
extern const core::Error ErrStreamBufferLimit;  // "stream dropped: too many unread bytes"
// "stream dropped: too many unread bytes in all streams"; wraps ErrStreamBufferLimit
extern const core::Error ErrStreamTotalLimit;
// "stream dropped: too many unread bytes from its sender", past the sender's share of the
// total; wraps ErrStreamBufferLimit
extern const core::Error ErrStreamSenderLimit;
// "stream ended incomplete by its sender", when its trailer gives a reason (the sender could not
// send all it was given)
extern const core::Error ErrStreamCut;
extern const core::Error ErrStreamReplaced;     // "stream replaced by a new stream of the same ID"
extern const core::Error ErrStreamRoomClosed;   // "room disconnected before the stream ended"
// "stream dropped: chunk out of sequence", when a chunk is missing or came twice
extern const core::Error ErrStreamChunkSequence;
// "stream dropped: its length differs from the declared total", past it or short of it at the
// trailer
extern const core::Error ErrStreamLength;

// The largest chunk content in bytes.
inline constexpr size_t STREAM_CHUNK_SIZE = 15000;

using StreamProgressFunc = std::function<void(double fraction)>;
using StreamAttributes = std::map<std::string, std::string>;

struct StreamTextOptions {
  std::string Topic;
  std::vector<std::string> DestinationIdentities;  // empty: every participant
  std::optional<std::string> StreamId;             // none: a new UUID
  std::optional<std::string> ReplyToStreamId;
  uint64_t TotalSize = 0;  // 0: not declared, and no progress is reported
  std::optional<StreamAttributes> Attributes;
  StreamProgressFunc OnProgress;
  std::vector<std::string> Attachments;  // file paths; SendText only
  std::vector<std::string> AttachedStreamIds;
};

struct StreamBytesOptions {
  std::string Topic;
  std::string MimeType;  // SendFile: from the file name's extension when empty
  std::vector<std::string> DestinationIdentities;
  std::optional<std::string> StreamId;
  uint64_t TotalSize = 0;
  std::optional<StreamAttributes> Attributes;
  StreamProgressFunc OnProgress;
  std::optional<std::string> FileName;
};

struct baseStreamInfo {
  std::string Id;
  std::string MimeType;
  std::string Topic;
  int64_t Timestamp = 0;        // milliseconds since the Unix epoch
  std::optional<uint64_t> Size;  // the declared total length
  StreamAttributes Attributes;
};

struct TextStreamInfo : baseStreamInfo {};

struct ByteStreamInfo : baseStreamInfo {
  std::optional<std::string> Name;
};

// What other participants can make this client hold; a stream past a bound is dropped and
// logged, and its reader ends with the error.
struct StreamReceiveLimits {
  size_t MaxOpenStreamsPerSender = 16;                  // a header past it is dropped
  size_t MaxBufferedBytesPerStream = 16 * 1024 * 1024;  // unread bytes; past it ErrStreamBufferLimit
  // Unread bytes of every reader of the room, of all senders, open or ended, until read or
  // released; the stream whose chunk would pass it ends with ErrStreamTotalLimit. The streams of
  // one sender hold at most a quarter of it (past that ErrStreamSenderLimit), so one sender
  // cannot take what the others need: it takes four senders at their share to fill it.
  size_t MaxBufferedBytesTotal = 64 * 1024 * 1024;
};

// ---- readers ----

class streamReceiver;
struct streamBudget;

// What text and byte readers share: the received bytes not read yet, and the end of the stream.
// Reads other than ReadAll return as soon as any byte is there; once the stream has ended they
// drain what is left and then return ErrStreamEOF, or the error that cut the stream. A stream
// ends normally only when its chunks came numbered from 0 without a gap and, when its header
// declared a length, add up to it.
class baseStreamReader {
 public:
  virtual ~baseStreamReader();
  baseStreamReader(const baseStreamReader&) = delete;
  baseStreamReader& operator=(const baseStreamReader&) = delete;

  // Called with the bytes read so far over the declared size, after each read.
  void OnProgress(StreamProgressFunc callback);
  core::Result<size_t> Read(std::span<char> buffer);
  core::Result<uint8_t> ReadByte();
  // The unread bytes up to and including `delim`, or all unread bytes when no `delim` is there.
  core::Result<std::string> ReadBytes(char delim);
  // Waits for the end of the stream; every unread byte, consumed by no one.
  core::Result<std::string> ReadAll();

 protected:
  explicit baseStreamReader(baseStreamInfo info);
  baseStreamInfo info() const;
  core::Result<std::pair<char32_t, size_t>> readRune();

 private:
  friend class streamReceiver;
  friend struct StreamReaderTestAccess;

  // What a chunk did: added, or why it was not (the stream is left as it was then).
  enum class chunkResult { kAdded, kEnded, kOutOfSequence, kTooLong, kStreamFull, kSenderFull, kTotalFull };
  struct chunkOutcome {
    chunkResult result;
    uint64_t expected;  // the index the chunk had to carry
    uint64_t received;  // bytes added before it
  };
  // Adds the chunk when it carries the next index, keeps the stream within its declared length
  // and its unread bytes within `maxBuffered` and the budget (the sender's share, then the total).
  chunkOutcome enqueue(uint64_t index, const std::string& content, size_t maxBuffered);
  // The trailer: ends the stream normally with the attributes merged in, and returns true, when
  // what arrived is the declared length or none was declared; else changes nothing.
  bool finish(const StreamAttributes& attributes, uint64_t* received);
  // Ends the stream: with `err` empty at its trailer (reads then end with ErrStreamEOF).
  // `discard` frees what was not read.
  void close(core::Error err = {}, bool discard = false);
  size_t buffered() const;
  // From now on the unread bytes count against `budget`.
  void setBudget(std::shared_ptr<streamBudget> budget);

  // With the lock held: wait for data or the end; the error to return when none is left.
  core::Error waitForDataLocked(std::unique_lock<std::mutex>& lock);
  std::string takeLocked(size_t n);
  void reportProgress(size_t n);

  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::string buffer_;
  size_t readPos_ = 0;
  uint64_t bytesReceived_ = 0;  // handed to readers so far
  uint64_t nextChunk_ = 0;      // the index the next chunk must carry
  uint64_t arrived_ = 0;        // bytes of every chunk added
  std::shared_ptr<streamBudget> budget_;
  bool closed_ = false;
  core::Error endError_;  // why the stream was cut; empty after a trailer
  baseStreamInfo info_;
  StreamProgressFunc onProgress_;
};

class TextStreamReader final : public baseStreamReader {
 public:
  explicit TextStreamReader(TextStreamInfo info) : baseStreamReader(std::move(info)) {}
  // A copy; the trailer's attributes are merged in when it arrives.
  TextStreamInfo Info() const { return TextStreamInfo{info()}; }
  // The next character and its size in bytes; U+FFFD with size 1 for bytes that are not one.
  core::Result<std::pair<char32_t, size_t>> ReadRune() { return readRune(); }
  core::Result<std::string> ReadString(char delim) { return ReadBytes(delim); }
};

class ByteStreamReader final : public baseStreamReader {
 public:
  explicit ByteStreamReader(ByteStreamInfo info) : baseStreamReader(info), name_(std::move(info.Name)) {}
  ByteStreamInfo Info() const {
    ByteStreamInfo i{info()};
    i.Name = name_;
    return i;
  }

 private:
  const std::optional<std::string> name_;
};

using TextStreamHandler = std::function<void(std::shared_ptr<TextStreamReader>, const std::string& participantIdentity)>;
using ByteStreamHandler = std::function<void(std::shared_ptr<ByteStreamReader>, const std::string& participantIdentity)>;

// ---- writers ----

struct streamWriterState;

// What text and byte writers share. Chunks of all Write calls are numbered in one sequence.
class baseStreamWriter {
 public:
  // A writer dropped without Close is closed by its task: the trailer follows the batch being
  // sent, and the caller that drops it does not wait for that.
  virtual ~baseStreamWriter();
  baseStreamWriter(const baseStreamWriter&) = delete;
  baseStreamWriter& operator=(const baseStreamWriter&) = delete;

  // Sends the trailer once, after the batch being sent; later writes are dropped. When chunks
  // were left out (the channel did not drain), the trailer says so, and the receiver's reader
  // ends with ErrStreamCut instead of taking the stream for whole.
  void Close();

 protected:
  explicit baseStreamWriter(std::shared_ptr<streamWriterState> state) : state_(std::move(state)) {}
  // Hands the chunks to the writer's task; `onDone` runs after they were sent, not when the
  // writer closed first.
  void write(std::vector<std::string> chunks, std::function<void()> onDone);

 private:
  std::shared_ptr<streamWriterState> state_;
};

class TextStreamWriter final : public baseStreamWriter {
 public:
  TextStreamWriter(std::shared_ptr<streamWriterState> state, TextStreamInfo info)
      : baseStreamWriter(std::move(state)), info_(std::move(info)) {}
  void Write(const std::string& text, std::function<void()> onDone = nullptr);
  const TextStreamInfo& Info() const { return info_; }

 private:
  const TextStreamInfo info_;
};

class ByteStreamWriter final : public baseStreamWriter {
 public:
  ByteStreamWriter(std::shared_ptr<streamWriterState> state, ByteStreamInfo info)
      : baseStreamWriter(std::move(state)), info_(std::move(info)) {}
  void Write(const std::string& bytes, std::function<void()> onDone = nullptr);
  const ByteStreamInfo& Info() const { return info_; }

 private:
  const ByteStreamInfo info_;
};

}  // namespace ruzodoz
