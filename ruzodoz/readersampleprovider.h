// Samples from media files: a LocalTrack fed by a ReaderSampleProvider, which opens the reader for
// the track's MIME type at the first bind and then yields one frame, NAL unit, access unit or audio
// packet per call, each with its duration.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "pkg/media/h264reader/h264reader.h"
#include "pkg/media/h265reader/h265reader.h"
#include "pkg/media/ivfreader/ivfreader.h"
#include "pkg/media/mediaio/byte_source.h"
#include "pkg/media/wavreader/wavreader.h"
#include "pkg/oggreader/oggreader.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/packet_trailer.h"
#include "webrtc/pc/media_sample.h"

namespace ruzodoz {

extern const core::Error ErrCannotDetermineMime;  // "cannot determine mimetype from file extension"
extern const core::Error ErrUnsupportedFileType;  // "ReaderSampleProvider does not support this mime type"
// "sample provider has no open reader": NextSample before a successful OnBind.
extern const core::Error ErrProviderNotOpen;
// "empty file": NewLocalFileTrack of a file that holds no byte.
extern const core::Error ErrEmptyFile;
// "file has no frames": NewLocalFileTrack of a file whose content ends before its first frame.
extern const core::Error ErrNoFrames;

enum class H26xStreamingFormat : int64_t {
  AnnexB = 0,
  LengthPrefixed = 1,
};

// "AnnexB", "LengthPrefixed", or "Unknown: N".
std::string String(H26xStreamingFormat format);

class ReaderSampleProvider;
using ReaderSampleProviderOption = std::function<void(ReaderSampleProvider&)>;

// Every frame sample lasts `duration` (when positive), whatever the file says.
ReaderSampleProviderOption ReaderTrackWithFrameDuration(std::chrono::nanoseconds duration);
// How an H.264 stream frames its NAL units (Annex-B unless told otherwise).
ReaderSampleProviderOption ReaderTrackWithH26xStreamingFormat(H26xStreamingFormat format);
// Frame metadata found in H.264/H.265 SEI units is re-attached as a trailer to the next frame.
ReaderSampleProviderOption ReaderTrackWithPacketTrailer(bool enabled);
// Options for the LocalTrack that the provider feeds.
ReaderSampleProviderOption ReaderTrackWithTrackOptions(std::vector<LocalTrackOptions> options);

class ReaderSampleProvider final : public AudioSampleProvider {
 public:
  std::string Mime;
  std::chrono::nanoseconds FrameDuration{0};
  // Called when the track's writer task ends, however it ended.
  std::function<void()> OnWriteComplete;
  // Called with the error when the source cannot be read on (a file cut short, a read that
  // failed), once the track has started on it: at a bind or on the writer task, which then
  // stops. Not at the end of the source, nor for a read that Close ended, nor for a read of a
  // provider whose OnBind failed (that failure was reported).
  std::function<void(const core::Error&)> OnReadError;
  uint8_t AudioLevel = 15;

  core::Error Close() override;
  uint8_t CurrentAudioLevel() override { return AudioLevel; }
  // The context is not consulted: a read of a file is short, and Close ends a blocked one.
  core::Result<webrtc::media::Sample> NextSample(const core::Context& ctx) override;
  // Opens the reader for Mime once; a later bind continues where the previous one stopped.
  core::Error OnBind() override;
  core::Error OnUnbind() override { return {}; }

 private:
  friend struct ReaderSampleProviderAccess;
  ReaderSampleProvider() = default;

  bool anyReaderOpen() const;
  // OnReadError for a failure that is neither the end of the source nor its Close.
  void reportReadError(const core::Error& err) const;
  core::Error openReaderLocked();
  core::Result<webrtc::media::Sample> nextSampleLocked();
  core::Error probe();
  core::Result<webrtc::media::Sample> nextH264();
  core::Result<h264reader::NAL> nextH264NAL();
  core::Result<webrtc::media::Sample> nextH265();
  void applyFrameDuration(webrtc::media::Sample& s) const;

  std::vector<LocalTrackOptions> trackOpts;
  H26xStreamingFormat h26xStreamingFormat = H26xStreamingFormat::AnnexB;
  bool appendPacketTrailer = false;
  std::optional<FrameMetadata> pendingFrameMetadata;

  mediaio::ByteSourcePtr reader;
  std::optional<ivfreader::IVFReader> ivfReader;
  double ivfTimebase = 0;
  uint64_t lastTimestamp = 0;
  std::optional<h264reader::H264Reader> h264reader;
  std::optional<h264reader::LengthPrefixedReader> h264LengthPrefixed;
  std::optional<h264reader::NAL> h264PendingNAL;
  std::optional<h265reader::H265Reader> h265reader;
  std::optional<h265reader::NAL> h265PendingNAL;
  std::optional<oggreader::OggReader> oggReader;
  std::optional<wavreader::WavReader> wavReader;

  // Serialises OnBind and NextSample; Close stays outside so that it can end a blocked read.
  std::mutex mu;
};

// A provider over `in` for `mime`, with the options applied; not yet opened. For an application
// that attaches it to a track of its own with StartWrite.
std::shared_ptr<ReaderSampleProvider> NewReaderSampleProvider(mediaio::ByteSourcePtr in, const std::string& mime,
                                                              std::vector<ReaderSampleProviderOption> options = {});

// Opens `file` and picks its MIME type from the extension, in any case (".ivf" by the codec code
// in the header, ".h264", ".h265", ".ogg", ".wav" by its format chunk). The content is checked
// before the track is made: a file that is empty, not of the format its extension names, or cut
// inside its header or first frame fails here, with an error that says which, rather than once
// the track is sending. An unknown extension fails with ErrCannotDetermineMime, which lists the
// supported ones; a directory, FIFO or device fails at once with mediaio::ErrNotRegularFile.
core::Result<std::shared_ptr<LocalTrack>> NewLocalFileTrack(const std::string& file,
                                                            std::vector<ReaderSampleProviderOption> options = {});

// A track fed from `in`, whose content has MIME type `mime`. `in` is not closed on failure;
// closing the track closes it, also before the first bind.
core::Result<std::shared_ptr<LocalTrack>> NewLocalReaderTrack(mediaio::ByteSourcePtr in, const std::string& mime,
                                                              std::vector<ReaderSampleProviderOption> options = {});

template <typename... Opts>
  requires(sizeof...(Opts) > 0 && (std::convertible_to<Opts, ReaderSampleProviderOption> && ...))
core::Result<std::shared_ptr<LocalTrack>> NewLocalFileTrack(const std::string& file, Opts&&... options) {
  return NewLocalFileTrack(
      file, std::vector<ReaderSampleProviderOption>{ReaderSampleProviderOption(std::forward<Opts>(options))...});
}

}  // namespace ruzodoz
