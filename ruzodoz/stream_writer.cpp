// Stream writers: one task per writer sends the chunks of each Write in order, each after the
// reliable channel has drained; Close sends the trailer after them.
#include "ruzodoz/stream_writer.h"

#include "core/task.h"
#include "ruzodoz/engine.h"

namespace ruzodoz {

namespace {

class engineTransport final : public streamTransport {
 public:
  explicit engineTransport(std::shared_ptr<RTCEngine> engine) : engine_(std::move(engine)) {}
  core::Error publishStreamHeader(pb::DataStream::Header header, const std::vector<std::string>& dest) override {
    return engine_->publishStreamHeader(std::move(header), dest);
  }
  core::Error publishStreamChunk(pb::DataStream::Chunk chunk, const std::vector<std::string>& dest) override {
    return engine_->publishStreamChunk(std::move(chunk), dest);
  }
  core::Error publishStreamTrailer(const std::string& id, const std::vector<std::string>& dest,
                                   const std::string& reason) override {
    return engine_->publishStreamTrailer(id, dest, reason);
  }
  core::Error waitForBufferStatusLow() override { return engine_->waitForBufferStatusLow(pb::DataPacket::RELIABLE); }

 private:
  const std::shared_ptr<RTCEngine> engine_;
};

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::shared_ptr<streamTransport> engineStreamTransport(std::shared_ptr<RTCEngine> engine) {
  return std::make_shared<engineTransport>(std::move(engine));
}

std::vector<std::string> chunkBytes(std::string_view data) {
  std::vector<std::string> out;
  for (size_t at = 0; at < data.size(); at += STREAM_CHUNK_SIZE) {
    out.emplace_back(data.substr(at, STREAM_CHUNK_SIZE));
  }
  return out;
}

std::vector<std::string> chunkText(std::string_view text) {
  std::vector<std::string> out;
  while (text.size() > STREAM_CHUNK_SIZE) {
    size_t cut = STREAM_CHUNK_SIZE;
    while (cut > 0 && isContinuation(text[cut])) --cut;
    // No character starts within reach: not UTF-8, so a byte cut keeps the writer going.
    if (cut == 0) cut = STREAM_CHUNK_SIZE;
    out.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) out.emplace_back(text);
  return out;
}

pb::DataStream::Header streamHeader(const baseStreamInfo& info) {
  pb::DataStream::Header h;
  h.set_stream_id(info.Id);
  h.set_timestamp(info.Timestamp);
  h.set_topic(info.Topic);
  h.set_mime_type(info.MimeType);
  if (info.Size) h.set_total_length(*info.Size);
  for (const auto& [k, v] : info.Attributes) (*h.mutable_attributes())[k] = v;
  return h;
}

std::shared_ptr<streamWriterState> newBaseStreamWriter(std::shared_ptr<streamTransport> transport,
                                                       pb::DataStream::Header header,
                                                       std::vector<std::string> destinations,
                                                       std::optional<uint64_t> totalSize,
                                                       StreamProgressFunc onProgress, core::Logger log) {
  auto s = std::make_shared<streamWriterState>();
  s->transport = std::move(transport);
  s->streamId = header.stream_id();
  s->destinations = std::move(destinations);
  s->totalSize = totalSize;
  s->onProgress = std::move(onProgress);
  s->log = std::move(log);
  (void)s->transport->publishStreamHeader(std::move(header), s->destinations);
  core::Go([s] { s->run(); });
  return s;
}

bool streamWriterState::closed() const {
  std::lock_guard lock(mu);
  return isClosed;
}

void streamWriterState::write(streamWriteTask task) {
  // From a callback on the writer's own task nothing would take the hand-over: send it here.
  if (taskID.load() == std::this_thread::get_id()) {
    if (!closed()) sendBatch(task);
    return;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return isClosed || !slot; });
  if (isClosed) return;
  slot = std::move(task);
  const uint64_t mine = ++offered;
  cv.notify_all();
  cv.wait(lock, [&] { return taken >= mine || isClosed; });
  if (taken < mine) {
    slot.reset();  // closed before the task took it: dropped, without its onDone
    cv.notify_all();
  }
}

void streamWriterState::run() {
  taskID = std::this_thread::get_id();
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return isClosed || slot || abandoned; });
      if (isClosed) return;
      if (!slot) {
        // No one can write or close any more: end the stream rather than hold it open and this
        // task blocked until the room closes.
        lock.unlock();
        close();
        return;
      }
    }
    // The batch's lock is held before the write counts as taken: a Close that follows the
    // Write then waits for its chunks instead of sending the trailer ahead of them.
    std::unique_lock send(sendMu);
    streamWriteTask task;
    {
      std::lock_guard lock(mu);
      if (isClosed) return;  // the hand-over is dropped by the writing caller
      task = std::move(*slot);
      slot.reset();
      ++taken;
    }
    cv.notify_all();
    sendChunksLocked(task);
    send.unlock();
    if (task.onDone) task.onDone();
  }
}

void streamWriterState::sendBatch(const streamWriteTask& task) {
  {
    std::lock_guard send(sendMu);
    sendChunksLocked(task);
  }
  if (task.onDone) task.onDone();
}

void streamWriterState::sendChunksLocked(const streamWriteTask& task) {
  for (size_t i = 0; i < task.chunks.size() && !closed(); ++i) {
    // A channel that does not drain in time will not take the rest either; going on would
    // keep Close waiting for a bound per chunk.
    if (auto err = transport->waitForBufferStatusLow()) {
      log.Warnw("stream chunks not sent: data channel did not drain", err, "streamId", streamId, "chunks",
                task.chunks.size() - i);
      // The numbers of the chunks left out are spent, so that the receiver sees the gap, and
      // the trailer says so when no later chunk shows it.
      chunkIndex += task.chunks.size() - i;
      chunksLeftOut += task.chunks.size() - i;
      break;
    }
    const auto& content = task.chunks[i];
    pb::DataStream::Chunk chunk;
    chunk.set_stream_id(streamId);
    chunk.set_chunk_index(chunkIndex++);
    chunk.set_content(content);
    (void)transport->publishStreamChunk(std::move(chunk), destinations);
    bytesSent += content.size();
    if (onProgress && totalSize && *totalSize > 0) {
      onProgress(static_cast<double>(bytesSent) / static_cast<double>(*totalSize));
    }
  }
}

void streamWriterState::close() {
  {
    std::lock_guard send(sendMu);
    if (closed()) return;
    (void)transport->publishStreamTrailer(streamId, destinations, chunksLeftOut ? kStreamChunksNotSent : "");
    std::lock_guard lock(mu);
    isClosed = true;
  }
  cv.notify_all();
}

void streamWriterState::abandon() {
  {
    std::lock_guard lock(mu);
    abandoned = true;
  }
  cv.notify_all();
}

baseStreamWriter::~baseStreamWriter() { state_->abandon(); }

void baseStreamWriter::Close() { state_->close(); }

void baseStreamWriter::write(std::vector<std::string> chunks, std::function<void()> onDone) {
  state_->write({std::move(chunks), std::move(onDone)});
}

void TextStreamWriter::Write(const std::string& text, std::function<void()> onDone) {
  write(chunkText(text), std::move(onDone));
}

void ByteStreamWriter::Write(const std::string& bytes, std::function<void()> onDone) {
  write(chunkBytes(bytes), std::move(onDone));
}

}  // namespace ruzodoz
