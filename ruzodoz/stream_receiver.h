// The room's side of incoming data streams: the handlers registered by topic, the readers of
// the streams still open (by sender and stream ID), the checks that a stream arrived whole, and
// the bounds, per sender and in all, on what other participants can make this client hold.
//
//   streamReceiver streams([room] { return room->log(); });
//   streams.RegisterTextStreamHandler("chat", handler);
//   if (auto run = streams.handleHeader(header, "alice")) core::Go(run);   // the handler's task
//   streams.handleChunk(chunk, "alice");  streams.handleTrailer(trailer, "alice");
//
// Lifetime: owned by the room; a reader is shared with its handler and outlives its entry. A
// sender's share of the budget lives while a reader holds bytes of it, so a sender that leaves
// and comes back finds the share as it left it.
// Threads: every operation may be called from any task. The lock is held only over the
// registries; a reader's lock may be taken under it, never the reverse; no handler runs under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/log_throttle.h"
#include "proto/ruzodoz_models.pb.h"
#include "ruzodoz/streams.h"

namespace ruzodoz {

// Unread bytes against one bound: the room's total, or one sender's share of it (which takes
// from the total too). Readers take as chunks arrive and give back as they are read, dropped or
// destroyed.
struct streamBudget {
  streamBudget() = default;
  explicit streamBudget(std::shared_ptr<streamBudget> whole) : parent(std::move(whole)) {}

  // Null, and `n` taken here and from the parent, when it fits in both; otherwise the budget
  // that `n` more would pass, and nothing taken.
  const streamBudget* take(size_t n) {
    if (!takeHere(n)) return this;
    if (parent) {
      if (const auto* full = parent->take(n)) {
        held.fetch_sub(n);
        return full;
      }
    }
    return nullptr;
  }
  void give(size_t n) {
    held.fetch_sub(n);
    if (parent) parent->give(n);
  }

  std::atomic<size_t> held{0};
  std::atomic<size_t> limit{SIZE_MAX};
  const std::shared_ptr<streamBudget> parent;

 private:
  bool takeHere(size_t n) {
    size_t cur = held.load();
    do {
      if (n > limit.load() || cur > limit.load() - n) return false;
    } while (!held.compare_exchange_weak(cur, cur + n));
    return true;
  }
};

class streamReceiver {
 public:
  explicit streamReceiver(std::function<core::Logger()> log) : log_(std::move(log)) {
    budget_->limit = limits_.MaxBufferedBytesTotal;
  }

  core::Error RegisterTextStreamHandler(const std::string& topic, TextStreamHandler handler);
  void UnregisterTextStreamHandler(const std::string& topic);
  core::Error RegisterByteStreamHandler(const std::string& topic, ByteStreamHandler handler);
  void UnregisterByteStreamHandler(const std::string& topic);
  void SetLimits(StreamReceiveLimits limits);

  // The stream is registered; the returned call runs its handler (empty when it was dropped).
  std::function<void()> handleHeader(const pb::DataStream::Header& header, const std::string& sender);
  void handleChunk(const pb::DataStream::Chunk& chunk, const std::string& sender);
  void handleTrailer(const pb::DataStream::Trailer& trailer, const std::string& sender);
  // Ends every open stream of `sender` with `err`.
  void abortFrom(const std::string& sender, const core::Error& err);
  // The handlers are cleared and every open stream ends with `err`.
  void closeAll(const core::Error& err);

  // One sender's streams may hold MaxBufferedBytesTotal divided by this.
  static constexpr size_t kSharesOfTotal = 4;

  size_t openStreams() const;
  // Unread bytes held by the readers, open or ended, that are still alive.
  size_t bufferedBytes() const { return budget_->held.load(); }

 private:
  using Key = std::pair<std::string, std::string>;  // sender, stream ID
  template <typename Reader, typename Info, typename Handler>
  std::function<void()> open(const pb::DataStream::Header& header, const std::string& sender, Info info,
                             const std::map<std::string, Handler>& handlers, const char* kind);
  // Removes the entry when it still holds `reader`.
  bool forgetLocked(const Key& key, const std::shared_ptr<baseStreamReader>& reader);
  // The budget of `sender`'s readers: the one its live readers share, or a new one.
  std::shared_ptr<streamBudget> shareLocked(const std::string& sender);

  const std::function<core::Logger()> log_;
  // What senders make us log, throttled per sender; shared with the handlers' tasks.
  const std::shared_ptr<core::LogThrottle> logs_ = std::make_shared<core::LogThrottle>(256);
  mutable std::mutex mu_;
  StreamReceiveLimits limits_;
  std::map<std::string, TextStreamHandler> textHandlers_;
  std::map<std::string, ByteStreamHandler> byteHandlers_;
  std::map<Key, std::shared_ptr<baseStreamReader>> readers_;
  std::map<std::string, size_t> openBySender_;
  const std::shared_ptr<streamBudget> budget_ = std::make_shared<streamBudget>();
  std::map<std::string, std::weak_ptr<streamBudget>> shares_;  // by sender
};

}  // namespace ruzodoz
