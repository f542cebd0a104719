// Writes the VP8 or VP9 frames of one received stream to an IVF file, one IVF frame per received
// frame, with each frame's arrival time on a line of its own in "<file>.times" (microseconds
// since the Unix epoch), and names that file. Timestamps are RTP ticks (1/90000 s) counted from
// the first frame. The header's frame count and size are brought up to date after every frame,
// so the file can be read while it is still being written.
//
//   auto path = dir / RecordingFileName({room, identity, trackSID, "", rid});
//   auto rec = IVFRecorder::Create(path.string(), "VP80");
//   (*rec)->WriteFrame(frame, rtpTimestamp, arrivalMicros);
//
// Lifetime: the recorder owns its two files and closes them in Close or when destroyed.
// Threads: any; one mutex guards the files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace ruzodoz::devserver {

extern const core::Error ErrRecording;  // "recording failed"

// Width and height of a VP8 key frame (RFC 6386 section 9.1); none for an inter frame or a
// frame too short to hold them.
struct VP8Size {
  uint16_t width = 0;
  uint16_t height = 0;
};
std::optional<VP8Size> VP8KeyFrameSize(std::span<const uint8_t> frame);

// What names one recorded stream.
struct RecordingName {
  std::string room;
  std::string identity;
  std::string trackSID;
  std::string backupCodec;  // the MIME subtype in lower case; empty for the primary codec
  std::string rid;          // the simulcast layer; empty without simulcast
};

// The longest file name of a recording, its ".times" sidecar's included (NAME_MAX).
inline constexpr size_t kMaxRecordingFileName = 255;

// "<room>-<identity>-<track SID>[-<backup codec>][-<RID>].ivf", every byte outside [A-Za-z0-9._-]
// and a leading '.' written as '_', so the file stays, not hidden, in the directory it is put
// in. A name that would not fit in kMaxRecordingFileName with ".times" after it has each part
// longer than 48 bytes cut to its first 39, then '~' and 8 hex digits of a hash of the part's
// whole bytes, so names cut alike stay apart.
std::string RecordingFileName(const RecordingName& name);

class IVFRecorder {
 public:
  // Creates (truncates) `path` and `path + ".times"`; `fourcc` "VP80" or "VP90" names the codec.
  static core::Result<std::unique_ptr<IVFRecorder>> Create(const std::string& path,
                                                          const std::string& fourcc = "VP80");
  ~IVFRecorder();
  IVFRecorder(const IVFRecorder&) = delete;
  IVFRecorder& operator=(const IVFRecorder&) = delete;

  // `rtpTimestamp` is the frame's RTP timestamp (90 kHz); wraps are followed.
  core::Error WriteFrame(std::span<const uint8_t> frame, uint32_t rtpTimestamp,
                         int64_t arrivalMicros);
  uint32_t Frames() const;
  const std::string& Path() const { return path_; }
  std::string TimesPath() const { return path_ + ".times"; }
  void Close();

 private:
  IVFRecorder(std::string path, std::string fourcc, std::FILE* ivf, std::FILE* times);
  core::Error WriteHeaderLocked();

  const std::string path_;
  const std::string fourcc_;
  mutable std::mutex mu_;
  std::FILE* ivf_ = nullptr;
  std::FILE* times_ = nullptr;
  uint32_t frames_ = 0;
  VP8Size size_;
  bool haveFirst_ = false;
  uint32_t lastTs_ = 0;
  uint64_t pts_ = 0;
};

}  // namespace ruzodoz::devserver
