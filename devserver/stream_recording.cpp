/*
 * Turns the packets of one stream into frames and hands each frame to an optional recorder.
 * Arriving packets, expiry and the final flush take one path: the reorder buffer releases what is
 * ready, and the frame assembler consumes it in that order. Frames are counted whether or not they
 * can be written.
 */
#include "devserver/stream_recording.h"

#include <boost/algorithm/string/predicate.hpp>

#include <chrono>

namespace ruzodoz::devserver {

namespace {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<webrtc::codec::FrameAssembler> AssemblerFor(std::string_view mime) {
  if (boost::algorithm::iequals(mime, "video/vp8")) return std::make_unique<webrtc::codec::VP8FrameAssembler>();
  if (boost::algorithm::iequals(mime, "video/vp9")) return std::make_unique<webrtc::codec::VP9FrameAssembler>();
  return nullptr;
}

}  // namespace

// Builds an assembler only to see whether there is one, so this answer and For() cannot disagree
// about a codec.
bool StreamRecording::Rebuilds(std::string_view mimeType) { return AssemblerFor(mimeType) != nullptr; }

std::unique_ptr<StreamRecording> StreamRecording::For(std::string_view mimeType,
                                                      std::shared_ptr<IVFRecorder> recorder) {
  auto assembler = AssemblerFor(mimeType);
  if (!assembler) return nullptr;
  return std::unique_ptr<StreamRecording>(new StreamRecording(std::move(assembler), std::move(recorder)));
}

core::Error StreamRecording::Push(webrtc::rtp::Packet packet, Clock::time_point now) {
  return Record(reorder_.Push(std::move(packet), now));
}

core::Error StreamRecording::Expire(Clock::time_point now) { return Record(reorder_.Expire(now)); }

core::Error StreamRecording::Flush() { return Record(reorder_.Flush()); }

core::Error StreamRecording::Record(std::vector<webrtc::rtp::Packet> inOrder) {
  core::Error stopped;
  for (const auto& p : inOrder) {
    auto f = assembler_->Push(p);
    if (!f) continue;
    ++frames_;
    if (!recorder_ || failed_) continue;
    // The time is taken at the write, not at arrival, so packets held back and released together
    // give frames with nearly equal wall-clock times.
    if (auto err = recorder_->WriteFrame(f->data, f->timestamp, NowMicros())) {
      // Later frames skip the recorder, so the error is returned once while the loop goes on
      // counting.
      failed_ = true;
      stopped = err;
    }
  }
  return stopped;
}

}  // namespace ruzodoz::devserver
