// Test helpers of data streams: a stand-in for the engine that records what a writer sends and
// can stall like a channel that does not drain, and access to a reader's buffer.
//
//   auto transport = std::make_shared<testing::RecordingStreamTransport>();
//   auto state = newBaseStreamWriter(transport, header, {}, std::nullopt, nullptr, log);
//   transport->Stall(true);   // drain waits now fail after the bound
//   transport->WaitFor("trailer", 1);
//
// Lifetime: shared by the test and the writers it is given to.
// Threads: every operation may be called from any task; the OnChunk hook runs on the writer's
// task with no lock of the transport held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ruzodoz/engine.h"
#include "ruzodoz/stream_writer.h"
#include "ruzodoz/streams.h"

namespace ruzodoz {

struct StreamReaderTestAccess {
  static size_t Buffered(const baseStreamReader& r) { return r.buffered(); }
};

namespace testing {

// Keeps every packet in order. Like the engine's, the drain wait returns at once while the
// channel drains and, stalled, fails with ErrBufferWaitTimeout once its bound has passed.
class RecordingStreamTransport final : public streamTransport {
 public:
  struct Sent {
    std::string kind;  // "header", "chunk" or "trailer"
    uint64_t index = 0;
    std::string content;  // a chunk's; a trailer's reason
    pb::DataStream::Header header;
  };

  explicit RecordingStreamTransport(std::chrono::milliseconds bound = std::chrono::milliseconds(300)) : bound_(bound) {}

  core::Error publishStreamHeader(pb::DataStream::Header header, const std::vector<std::string>&) override {
    add({"header", 0, "", std::move(header)});
    return {};
  }
  core::Error publishStreamChunk(pb::DataStream::Chunk chunk, const std::vector<std::string>&) override {
    add({"chunk", chunk.chunk_index(), chunk.content(), {}});
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = onChunk_;
    }
    if (hook) hook();
    return {};
  }
  core::Error publishStreamTrailer(const std::string&, const std::vector<std::string>&,
                                   const std::string& reason) override {
    add({"trailer", 0, reason, {}});
    return {};
  }
  core::Error waitForBufferStatusLow() override {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, bound_, [&] { return !stalled_; })) return {};
    return ErrBufferWaitTimeout;
  }

  void Stall(bool stalled) {
    {
      std::lock_guard lock(mu_);
      stalled_ = stalled;
    }
    cv_.notify_all();
  }
  // Runs on the writer's task after every chunk.
  void OnChunk(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onChunk_ = std::move(hook);
  }
  std::vector<Sent> Packets() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t Count(const std::string& kind) const {
    std::lock_guard lock(mu_);
    return std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.kind == kind; });
  }
  bool WaitFor(const std::string& kind, size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return static_cast<size_t>(std::count_if(sent_.begin(), sent_.end(),
                                               [&](const Sent& s) { return s.kind == kind; })) >= n;
    });
  }

 private:
  void add(Sent s) {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(s));
    }
    cv_.notify_all();
  }

  const std::chrono::milliseconds bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  std::function<void()> onChunk_;
  std::vector<Sent> sent_;
};

}  // namespace testing
}  // namespace ruzodoz
