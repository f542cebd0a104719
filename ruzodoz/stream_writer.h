// The inside of a stream writer, shared by the local participant's senders and the tests: what
// the writer sends through, its state with the writer's task, and the chunking rules.
//
//   auto state = newBaseStreamWriter(engineStreamTransport(engine), header, dest, size, progress, log);
//   TextStreamWriter w(state, info);   // Write / Close
//
// Lifetime: the state is owned by the writers that share it and by its task while the task
// runs (until Close, or until the task has closed it once the writer is gone); the engine's
// close hook holds it weakly.
// Threads: the writer's task sends every chunk; `sendMu` (recursive, so that a progress
// callback may Close or Write) is held over a batch and the trailer; `mu` guards the hand-over
// and the closed flag and is taken inside `sendMu`, never around it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "proto/ruzodoz_models.pb.h"
#include "ruzodoz/streams.h"

namespace ruzodoz {

class RTCEngine;

// What a stream writer sends through: the room's engine, or a stand-in in tests. Each call
// logs its own failure.
class streamTransport {
 public:
  virtual ~streamTransport() = default;
  virtual core::Error publishStreamHeader(pb::DataStream::Header header,
                                          const std::vector<std::string>& destinations) = 0;
  virtual core::Error publishStreamChunk(pb::DataStream::Chunk chunk,
                                         const std::vector<std::string>& destinations) = 0;
  // A `reason` says that the stream is not whole; empty for a stream that is.
  virtual core::Error publishStreamTrailer(const std::string& streamID, const std::vector<std::string>& destinations,
                                           const std::string& reason) = 0;
  // Returns once the reliable channel has nothing buffered; an error, within a bound, when it
  // does not drain.
  virtual core::Error waitForBufferStatusLow() = 0;
};

std::shared_ptr<streamTransport> engineStreamTransport(std::shared_ptr<RTCEngine> engine);

// The trailer's reason when chunks were left out.
inline constexpr char kStreamChunksNotSent[] = "chunks not sent: data channel did not drain";

// Pieces of STREAM_CHUNK_SIZE bytes and the rest; none for empty data.
std::vector<std::string> chunkBytes(std::string_view data);
// As chunkBytes, but each cut is moved back to where a character starts.
std::vector<std::string> chunkText(std::string_view text);

struct streamWriteTask {
  std::vector<std::string> chunks;
  std::function<void()> onDone;
};

struct streamWriterState : std::enable_shared_from_this<streamWriterState> {
  std::shared_ptr<streamTransport> transport;
  std::string streamId;
  std::vector<std::string> destinations;
  std::optional<uint64_t> totalSize;
  StreamProgressFunc onProgress;
  core::Logger log;

  // Hands `task` to the writer's task and waits until it is taken, or the writer closed.
  void write(streamWriteTask task);
  void close();
  bool closed() const;
  // The writer is gone: the task closes the stream once it has nothing handed over.
  void abandon();

  // The writer's task.
  void run();
  // The chunks, then onDone once the lock is released.
  void sendBatch(const streamWriteTask& task);
  // With sendMu held.
  void sendChunksLocked(const streamWriteTask& task);

  std::recursive_mutex sendMu;
  uint64_t chunkIndex = 0;  // the next chunk's; under sendMu
  uint64_t bytesSent = 0;   // under sendMu
  uint64_t chunksLeftOut = 0;  // under sendMu

  mutable std::mutex mu;
  std::condition_variable cv;
  bool isClosed = false;
  bool abandoned = false;
  std::optional<streamWriteTask> slot;  // being handed over
  uint64_t offered = 0, taken = 0;
  std::atomic<std::thread::id> taskID{};
};

// Sends the header on this task, then starts the writer's task.
std::shared_ptr<streamWriterState> newBaseStreamWriter(std::shared_ptr<streamTransport> transport,
                                                       pb::DataStream::Header header,
                                                       std::vector<std::string> destinations,
                                                       std::optional<uint64_t> totalSize,
                                                       StreamProgressFunc onProgress, core::Logger log);

// The header that announces a stream with this description.
pb::DataStream::Header streamHeader(const baseStreamInfo& info);

}  // namespace ruzodoz
