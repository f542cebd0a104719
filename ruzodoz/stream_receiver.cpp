/*
 * Routes the packets of incoming data streams to readers and ends every stream with a reason. A
 * header creates a reader under its sender and stream ID and yields a call that runs the topic's
 * handler; chunks then fill that reader until a trailer, a broken rule, a departing sender or the
 * room's closing ends it. One mutex guards the handlers, the open readers, the count per sender
 * and the budget shares. Whichever path removes a reader from the registry also closes it, after
 * releasing that mutex, so that tasks waiting in the reader wake up.
 */
#include "ruzodoz/stream_receiver.h"

#include <vector>

namespace ruzodoz {

namespace {

template <typename Handler>
core::Error registerHandler(std::mutex& mu, std::map<std::string, Handler>& handlers, const std::string& topic,
                            Handler handler, const char* kind) {
  std::lock_guard lock(mu);
  // try_emplace leaves an existing entry alone, so the first handler of a topic stays until it is
  // unregistered.
  if (!handlers.try_emplace(topic, std::move(handler)).second) {
    return core::Error::New(std::string(kind) + " stream handler already registered for topic: " + topic);
  }
  return {};
}

baseStreamInfo infoOf(const pb::DataStream::Header& h) {
  baseStreamInfo info;
  info.Id = h.stream_id();
  info.MimeType = h.mime_type();
  info.Topic = h.topic();
  info.Timestamp = h.timestamp();
  // Size stays unset without a declared length. Setting it to 0 instead would make the reader
  // refuse the first chunk with content as too long.
  if (h.has_total_length()) info.Size = h.total_length();
  info.Attributes = StreamAttributes(h.attributes().begin(), h.attributes().end());
  return info;
}

}  // namespace

core::Error streamReceiver::RegisterTextStreamHandler(const std::string& topic, TextStreamHandler handler) {
  return registerHandler(mu_, textHandlers_, topic, std::move(handler), "text");
}

void streamReceiver::UnregisterTextStreamHandler(const std::string& topic) {
  std::lock_guard lock(mu_);
  // Streams already opened are not affected: their calls carry a copy of the handler.
  textHandlers_.erase(topic);
}

core::Error streamReceiver::RegisterByteStreamHandler(const std::string& topic, ByteStreamHandler handler) {
  return registerHandler(mu_, byteHandlers_, topic, std::move(handler), "byte");
}

void streamReceiver::UnregisterByteStreamHandler(const std::string& topic) {
  std::lock_guard lock(mu_);
  byteHandlers_.erase(topic);
}

void streamReceiver::SetLimits(StreamReceiveLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  // Lowering a limit drops nothing already buffered; new chunks are refused until reading has
  // brought the held bytes down far enough.
  budget_->limit = limits.MaxBufferedBytesTotal;
  for (const auto& [sender, weak] : shares_) {
    if (auto share = weak.lock()) share->limit = limits.MaxBufferedBytesTotal / kSharesOfTotal;
  }
}

// Needs mu_ held. The map keeps weak pointers, so a share lives as long as its readers, even ended
// ones that still hold unread bytes; reopening streams therefore doesn't give a sender a fresh
// allowance.
std::shared_ptr<streamBudget> streamReceiver::shareLocked(const std::string& sender) {
  if (auto it = shares_.find(sender); it != shares_.end()) {
    if (auto share = it->second.lock()) return share;
  }
  // Sweeping before each new share keeps entries of departed senders from piling up.
  std::erase_if(shares_, [](const auto& entry) { return entry.second.expired(); });
  auto share = std::make_shared<streamBudget>(budget_);
  // A new budget starts without a bound, so the share has to be set here: a total of 400 bytes
  // allows each sender 100.
  share->limit = limits_.MaxBufferedBytesTotal / kSharesOfTotal;
  shares_[sender] = share;
  return share;
}

size_t streamReceiver::openStreams() const {
  std::lock_guard lock(mu_);
  return readers_.size();
}

bool streamReceiver::forgetLocked(const Key& key, const std::shared_ptr<baseStreamReader>& reader) {
  auto it = readers_.find(key);
  // The key may by now belong to a newer stream of the same ID, so the reader is compared too.
  // False tells the caller that another path already ended its reader.
  if (it == readers_.end() || it->second != reader) return false;
  readers_.erase(it);
  // Has to change together with readers_, or the limit on open streams would drift; a count of
  // zero is removed to keep the map small.
  if (--openBySender_[key.first] == 0) openBySender_.erase(key.first);
  return true;
}

template <typename Reader, typename Info, typename Handler>
std::function<void()> streamReceiver::open(const pb::DataStream::Header& header, const std::string& sender,
                                           Info info, const std::map<std::string, Handler>& handlers,
                                           const char* kind) {
  // The sender is part of the key, so two participants may use the same stream ID without touching
  // each other's streams.
  const Key key{sender, header.stream_id()};
  std::shared_ptr<baseStreamReader> replaced;
  std::shared_ptr<Reader> reader;
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto h = handlers.find(header.topic());
    if (h == handlers.end()) {
      logs_->LogFrom(sender, log_(), core::LogLevel::kDebug,
                    std::string("ignoring incoming ") + kind + " stream due to no handler for topic", core::Error(),
                    "topic", core::Wire(header.topic()));
      return nullptr;
    }
    // Copied under the lock, so the handler can still run after its topic is unregistered or
    // closeAll has cleared the map.
    handler = h->second;
    // The old stream goes before the limit is checked, so a sender at its limit can still replace
    // one of its own: with 5 of 5 open, the count falls to 4 and the new one fits.
    if (auto it = readers_.find(key); it != readers_.end()) {
      replaced = it->second;
      forgetLocked(key, replaced);
    }
    if (openBySender_[sender] >= limits_.MaxOpenStreamsPerSender) {
      // The lookup above inserts a zero count for a sender without streams; with a limit of 0 that
      // entry would stay behind.
      if (openBySender_[sender] == 0) openBySender_.erase(sender);
      logs_->LogFrom(sender, log_(), core::LogLevel::kWarn,
                     "dropping incoming stream: too many open streams from participant", core::Error(), "participant",
                     core::Wire(sender), "streamId", core::Wire(header.stream_id()), "limit",
                     limits_.MaxOpenStreamsPerSender);
    } else {
      reader = std::make_shared<Reader>(std::move(info));
      // Set before the reader is registered, so no chunk can arrive while it has no budget.
      reader->setBudget(shareLocked(sender));
      readers_[key] = reader;
      ++openBySender_[sender];
    }
  }
  if (replaced) replaced->close(ErrStreamReplaced);
  if (!reader) return nullptr;
  // Captures the reader and the log objects but not the receiver, so the call may run on another
  // task and outlast it.
  return [handler = std::move(handler), reader, sender, log = log_, logs = logs_] {
    core::Error failed;
    // Exceptions stop here and become a log entry, rather than escaping into the task that runs
    // the handler.
    try {
      handler(reader, sender);
    } catch (const std::exception& e) {
      failed = core::Error::New(e.what());
    } catch (...) {
      failed = core::Error::New("unknown exception");
    }
    if (failed) {
      logs->LogFrom(sender, log(), core::LogLevel::kError, "stream handler failed", failed, "streamId",
                    core::Wire(reader->Info().Id));
    }
  };
}

std::function<void()> streamReceiver::handleHeader(const pb::DataStream::Header& header, const std::string& sender) {
  switch (header.content_header_case()) {
    case pb::DataStream::Header::kTextHeader: {
      TextStreamInfo info{infoOf(header)};
      // The map is passed by reference without the lock; open() reads it only after taking mu_.
      return open<TextStreamReader>(header, sender, std::move(info), textHandlers_, "text");
    }
    case pb::DataStream::Header::kByteHeader: {
      ByteStreamInfo info{infoOf(header)};
      info.Name = header.byte_header().name();
      return open<ByteStreamReader>(header, sender, std::move(info), byteHandlers_, "byte");
    }
    default:
      return nullptr;
  }
}

void streamReceiver::handleChunk(const pb::DataStream::Chunk& chunk, const std::string& sender) {
  const Key key{sender, chunk.stream_id()};
  std::shared_ptr<baseStreamReader> reader;
  size_t limit, totalLimit;
  {
    std::lock_guard lock(mu_);
    auto it = readers_.find(key);
    // Chunks of streams that were ignored, dropped or already ended are skipped without a log
    // entry.
    if (it == readers_.end()) return;
    reader = it->second;
    limit = limits_.MaxBufferedBytesPerStream;
    totalLimit = limits_.MaxBufferedBytesTotal;
  }
  using R = baseStreamReader::chunkResult;
  // Runs without mu_, so copying a chunk doesn't hold up other streams. The stream may end in the
  // meantime, which is why the entry is checked again before anything is logged or closed.
  const auto got = reader->enqueue(chunk.chunk_index(), chunk.content(), limit);
  if (got.result == R::kAdded || got.result == R::kEnded) return;
  {
    std::lock_guard lock(mu_);
    if (!forgetLocked(key, reader)) return;  // ended meanwhile
  }
  const auto log = log_();
  const auto id = core::Wire(chunk.stream_id());
  switch (got.result) {
    case R::kOutOfSequence:
      logs_->LogFrom(sender, log, core::LogLevel::kWarn, "dropping incoming stream: chunk out of sequence",
                     core::Error(), "participant", core::Wire(sender), "streamId", id, "chunkIndex",
                     chunk.chunk_index(), "expected", got.expected);
      // What arrived in order stays readable before the error; the three limit cases below discard
      // it instead, to free the memory and budget at once.
      reader->close(ErrStreamChunkSequence);
      break;
    case R::kTooLong:
      logs_->LogFrom(sender, log, core::LogLevel::kWarn,
                     "dropping incoming stream: length differs from the declared total", core::Error(), "participant",
                     core::Wire(sender), "streamId", id, "received", got.received + chunk.content().size(),
                     "declared", reader->info().Size.value_or(0));
      reader->close(ErrStreamLength);
      break;
    case R::kStreamFull:
      logs_->LogFrom(sender, log, core::LogLevel::kWarn, "dropping incoming stream: too many unread bytes",
                     core::Error(), "participant", core::Wire(sender), "streamId", id, "limit", limit);
      reader->close(ErrStreamBufferLimit, /*discard=*/true);
      break;
    case R::kSenderFull:
      logs_->LogFrom(sender, log, core::LogLevel::kWarn,
                     "dropping incoming stream: too many unread bytes from participant", core::Error(), "participant",
                     core::Wire(sender), "streamId", id, "limit", totalLimit / kSharesOfTotal);
      reader->close(ErrStreamSenderLimit, /*discard=*/true);
      break;
    case R::kTotalFull:
      logs_->LogFrom(sender, log, core::LogLevel::kWarn,
                     "dropping incoming stream: too many unread bytes in all streams", core::Error(), "participant",
                     core::Wire(sender), "streamId", id, "limit", totalLimit);
      reader->close(ErrStreamTotalLimit, /*discard=*/true);
      break;
    case R::kAdded:
    case R::kEnded:
      break;
  }
}

void streamReceiver::handleTrailer(const pb::DataStream::Trailer& trailer, const std::string& sender) {
  const Key key{sender, trailer.stream_id()};
  std::shared_ptr<baseStreamReader> reader;
  {
    std::lock_guard lock(mu_);
    auto it = readers_.find(key);
    if (it == readers_.end()) return;
    reader = it->second;
    // Removed before the reader is finished, so a chunk arriving after the trailer finds no
    // stream. The result needs no check, since the entry was looked up under the same lock.
    forgetLocked(key, reader);
  }
  if (!trailer.reason().empty()) {
    // A sender that could not send everything it was given says so in the trailer.
    logs_->LogFrom(sender, log_(), core::LogLevel::kWarn, "dropping incoming stream: its sender ended it incomplete",
                   core::Error(), "participant", core::Wire(sender), "streamId", core::Wire(trailer.stream_id()),
                   "reason", core::Wire(trailer.reason()));
    reader->close(ErrStreamCut);
    return;
  }
  uint64_t received = 0;
  // True also when the reader was already closed, so an ending that came first is not reported
  // again as a length error.
  if (reader->finish(StreamAttributes(trailer.attributes().begin(), trailer.attributes().end()), &received)) return;
  // Short of its declared length: a chunk was lost on the way, or the sender declared wrong.
  logs_->LogFrom(sender, log_(), core::LogLevel::kWarn,
                 "dropping incoming stream: length differs from the declared total", core::Error(), "participant",
                 core::Wire(sender), "streamId", core::Wire(trailer.stream_id()), "received", received, "declared",
                 reader->info().Size.value_or(0));
  reader->close(ErrStreamLength);
}

void streamReceiver::abortFrom(const std::string& sender, const core::Error& err) {
  std::vector<std::shared_ptr<baseStreamReader>> ended;
  {
    std::lock_guard lock(mu_);
    // Keys sort by sender first, so one sender's streams lie side by side and the loop can stop at
    // the first other sender.
    for (auto it = readers_.lower_bound(Key{sender, ""}); it != readers_.end() && it->first.first == sender;) {
      ended.push_back(it->second);
      it = readers_.erase(it);
    }
    // All of the sender's entries are gone, so the count is dropped whole. Its budget share stays,
    // because readers still held by handlers give their bytes back to it.
    openBySender_.erase(sender);
  }
  for (const auto& r : ended) r->close(err);
}

void streamReceiver::closeAll(const core::Error& err) {
  std::map<Key, std::shared_ptr<baseStreamReader>> ended;
  {
    std::lock_guard lock(mu_);
    // Cleared in the same locked step as the readers, so a header handled afterwards finds no
    // handler and can't open a stream that nobody would end.
    textHandlers_.clear();
    byteHandlers_.clear();
    ended.swap(readers_);
    openBySender_.clear();
  }
  for (const auto& [key, r] : ended) r->close(err);
}

}  // namespace ruzodoz
