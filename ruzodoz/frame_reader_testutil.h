// Reads the VP8 frames of a subscribed track on a task of its own, for tests that look at what
// arrived: the frames' bytes and which were key frames, in arrival order.
//
//   FrameReader reader;
//   cb.OnTrackSubscribed = [&](auto track, auto, auto) { reader.Start(track); };
//   ... Eventually([&] { return reader.Count() >= 30; }) ...; auto frames = reader.Frames();
//
// Lifetime: the reader's task holds the track; destroying the reader stops and joins it.
// Threads: Start once, from any task; the getters from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "webrtc/codec/depacketizers.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz::testing {

class FrameReader {
 public:
  struct Frame {
    std::vector<uint8_t> data;
    bool keyFrame = false;
  };

  void Start(std::shared_ptr<webrtc::TrackRemote> track) {
    thread_ = std::thread([this, track] {
      webrtc::codec::VP8FrameAssembler assembler;
      while (!stop_) {
        auto p = track->ReadRTPFor(std::chrono::milliseconds(50));
        if (!p) {
          if (core::Is(p.error(), webrtc::ErrEOF)) return;
          continue;
        }
        if (auto f = assembler.Push(*p)) {
          std::lock_guard lock(mu_);
          frames_.push_back({std::move(f->data), f->keyFrame});
        }
      }
    });
  }
  std::vector<Frame> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  ~FrameReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ruzodoz::testing
