// Rebuilds the frames of one received VP8 or VP9 stream from its packets, put back in sequence
// order first, and writes them to the stream's recorder when it has one.
//
//   auto rec = StreamRecording::For(mimeType, recorder);  // none for another codec
//   if (auto err = rec->Push(packet, std::chrono::steady_clock::now())) log(err);
//   on a read timeout: rec->Expire(now);   at the stream's end: rec->Flush();
//
// The first write that fails stops the recording (the error is returned from that call only);
// frames are still counted after it.
//
// Lifetime: a value, owned by the stream's reader; the recorder is shared with the server's list.
// Threads: not thread-safe; one reader calls it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "devserver/recorder.h"
#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/reorder_buffer.h"

namespace ruzodoz::devserver {

class StreamRecording {
 public:
  using Clock = webrtc::codec::ReorderBuffer::Clock;

  // Whether frames of `mimeType` are rebuilt (and so can be recorded).
  static bool Rebuilds(std::string_view mimeType);
  // None unless Rebuilds(mimeType); `recorder` may be null.
  static std::unique_ptr<StreamRecording> For(std::string_view mimeType, std::shared_ptr<IVFRecorder> recorder);

  core::Error Push(webrtc::rtp::Packet packet, Clock::time_point now);
  core::Error Expire(Clock::time_point now);
  core::Error Flush();

  uint64_t Frames() const { return frames_; }
  uint64_t Dropped() const { return assembler_->Dropped(); }
  uint64_t Late() const { return reorder_.Late(); }
  uint64_t Missing() const { return reorder_.Missing(); }

 private:
  StreamRecording(std::unique_ptr<webrtc::codec::FrameAssembler> assembler, std::shared_ptr<IVFRecorder> recorder)
      : assembler_(std::move(assembler)), recorder_(std::move(recorder)) {}
  core::Error Record(std::vector<webrtc::rtp::Packet> inOrder);

  std::unique_ptr<webrtc::codec::FrameAssembler> assembler_;
  std::shared_ptr<IVFRecorder> recorder_;
  webrtc::codec::ReorderBuffer reorder_;
  bool failed_ = false;
  uint64_t frames_ = 0;
};

}  // namespace ruzodoz::devserver
