/*
 * Feeds a track from a byte source: the MIME type picks one format reader, and each NextSample
 * call turns what that reader yields into one sample with its duration. OnBind opens the reader,
 * so a provider that has not been bound can only fail its reads. OnBind, NextSample and probe work
 * under one mutex, and the first two report errors after releasing it. H.264 and H.265 need one
 * unit of lookahead to find the end of a picture, so a unit read too far waits in a pending slot
 * for the next call. newReaderTrack ties the provider to the track's bind and close.
 */
#include "ruzodoz/readersampleprovider.h"

#include <array>
#include <span>
#include <utility>

#include "ruzodoz/readersampleprovider_internal.h"

namespace ruzodoz {

const core::Error ErrCannotDetermineMime = core::Error::New("cannot determine mimetype from file extension");
const core::Error ErrUnsupportedFileType =
    core::Error::New("ReaderSampleProvider does not support this mime type");
const core::Error ErrProviderNotOpen = core::Error::New("sample provider has no open reader");
const core::Error ErrEmptyFile = core::Error::New("empty file");
const core::Error ErrNoFrames = core::Error::New("file has no frames");

namespace {

constexpr std::array<uint8_t, 4> kStartCode = {0, 0, 0, 1};
// Stands in for timing in H.264 and H.265 samples, where no duration is taken from the stream; 33
// ms is about 30 frames a second.
constexpr auto kH26xFrameDuration = std::chrono::milliseconds(33);
constexpr auto kG711FrameDuration = std::chrono::milliseconds(20);

bool IsIVFMime(const std::string& m) { return m == "video/AV1" || m == "video/VP8" || m == "video/VP9"; }
bool IsG711Mime(const std::string& m) { return m == "audio/PCMA" || m == "audio/PCMU"; }

// One access unit being put together. A unit on its own is kept as it is, without a start code
// or a copy; a second unit turns the whole into Annex-B form, with a start code before each.
class AccessUnitBuilder {
 public:
  // Tests whether a raw unit is present, not its size: a zero-length unit that was appended still
  // counts as content.
  bool Empty() const { return !rawFirstNAL_ && data_.empty(); }

  void Append(std::vector<uint8_t> nal) {
    if (Empty()) {
      rawFirstNAL_ = std::move(nal);
      return;
    }
    AppendAnnexB(nal);
  }

  // Puts a start code before the unit even when the builder is empty, unlike Append. A raw first
  // unit is converted on the way: 3 raw bytes followed by a 5-byte unit give 4 + 3 + 4 + 5 = 16
  // bytes, which is what the reserve asks for.
  void AppendAnnexB(const std::vector<uint8_t>& nal) {
    if (rawFirstNAL_) {
      std::vector<uint8_t> buf;
      buf.reserve(2 * kStartCode.size() + rawFirstNAL_->size() + nal.size());
      buf.insert(buf.end(), kStartCode.begin(), kStartCode.end());
      buf.insert(buf.end(), rawFirstNAL_->begin(), rawFirstNAL_->end());
      data_ = std::move(buf);
      rawFirstNAL_.reset();
    } else {
      data_.reserve(data_.size() + kStartCode.size() + nal.size());
    }
    data_.insert(data_.end(), kStartCode.begin(), kStartCode.end());
    data_.insert(data_.end(), nal.begin(), nal.end());
  }

  std::vector<uint8_t> Take() {
    // At most one of the two stores holds content, because converting to Annex-B empties the raw
    // one.
    std::vector<uint8_t> out = rawFirstNAL_ ? std::move(*rawFirstNAL_) : std::move(data_);
    // A moved-from optional still has a value, so without the reset Empty would go on returning
    // false.
    rawFirstNAL_.reset();
    data_.clear();
    return out;
  }

 private:
  std::optional<std::vector<uint8_t>> rawFirstNAL_;
  std::vector<uint8_t> data_;
};

// A slice that belongs to the picture of the slice before it. Partitions B and C carry no slice
// header of their own and always continue their slice.
bool ContinuesH264Picture(const h264reader::NAL& nal) {
  using T = h264reader::NalUnitType;
  if (nal.UnitType == T::CodedSliceDataPartitionB || nal.UnitType == T::CodedSliceDataPartitionC) return true;
  return h264reader::IsSlice(nal.UnitType) && !h264reader::IsFirstSliceInPicture(nal.Data);
}

}  // namespace

std::string String(H26xStreamingFormat format) {
  switch (format) {
    case H26xStreamingFormat::AnnexB: return "AnnexB";
    case H26xStreamingFormat::LengthPrefixed: return "LengthPrefixed";
  }
  // Reached by a number cast to the enum that has no enumerator: 7 gives "Unknown: 7".
  return "Unknown: " + std::to_string(static_cast<int64_t>(format));
}

ReaderSampleProviderOption ReaderTrackWithFrameDuration(std::chrono::nanoseconds duration) {
  return [duration](ReaderSampleProvider& p) { p.FrameDuration = duration; };
}

ReaderSampleProviderOption ReaderTrackWithH26xStreamingFormat(H26xStreamingFormat format) {
  return [format](ReaderSampleProvider& p) { ReaderSampleProviderAccess::SetFormat(p, format); };
}

ReaderSampleProviderOption ReaderTrackWithPacketTrailer(bool enabled) {
  return [enabled](ReaderSampleProvider& p) { ReaderSampleProviderAccess::SetTrailer(p, enabled); };
}

ReaderSampleProviderOption ReaderTrackWithTrackOptions(std::vector<LocalTrackOptions> options) {
  // The list lives in the closure and is passed on as const, so one option can configure several
  // providers.
  return [options = std::move(options)](ReaderSampleProvider& p) {
    ReaderSampleProviderAccess::SetTrackOptions(p, options);
  };
}

core::Error ReaderSampleProvider::Close() {
  if (!reader) return {};
  return reader->Close();
}

// Needs mu held. A reader kind missing from this list would be opened a second time by a later
// bind, from wherever the source then stands.
bool ReaderSampleProvider::anyReaderOpen() const {
  return ivfReader || h264reader || h264LengthPrefixed || oggReader || h265reader || wavReader;
}

core::Error ReaderSampleProvider::OnBind() {
  core::Error err;
  {
    std::lock_guard lock(mu);
    if (anyReaderOpen()) return {};
    err = openReaderLocked();
    // The writer must never run on a half-opened source.
    if (err && reader) (void)reader->Close();
  }
  // Reported after the lock is gone: the callback is application code, and a call from it back
  // into NextSample would otherwise deadlock on mu.
  if (err) reportReadError(err);
  return err;
}

void ReaderSampleProvider::reportReadError(const core::Error& err) const {
  // A provider that never opened has had its OnBind failure reported already.
  if (!OnReadError || err.SameAs(mediaio::ErrEOF) || core::Is(err, mediaio::ErrClosed) ||
      err.SameAs(ErrProviderNotOpen)) {
    return;
  }
  OnReadError(err);
}

// A trial run: opens the source, reads one sample and throws it away, then restores the unopened
// state so that OnBind starts again from the first byte.
core::Error ReaderSampleProvider::probe() {
  std::lock_guard lock(mu);
  // A WAV file was parsed whole while its type was found, and its reader stands at the data.
  if (anyReaderOpen()) return {};
  auto err = openReaderLocked();
  if (!err) {
    if (auto first = nextSampleLocked(); !first) err = first.error();
  }
  // Everything the trial left behind has to go, on failure too. A remaining reader would make
  // OnBind skip the opening, and a remaining pending unit would come out ahead of the rewound
  // stream's first one.
  ivfReader.reset();
  ivfTimebase = 0;
  lastTimestamp = 0;
  h264reader.reset();
  h264LengthPrefixed.reset();
  h264PendingNAL.reset();
  h265reader.reset();
  h265PendingNAL.reset();
  oggReader.reset();
  pendingFrameMetadata.reset();
  if (err) return err;
  if (auto pos = reader->Seek(0, mediaio::Whence::kStart); !pos) return pos.error();
  return {};
}

// Needs mu held. On success exactly one reader is set; on failure none is, so anyReaderOpen still
// says false.
core::Error ReaderSampleProvider::openReaderLocked() {
  core::Error err;
  if (IsIVFMime(Mime)) {
    auto r = ivfreader::NewWith(reader);
    if (r) {
      ivfTimebase = static_cast<double>(r->first.TimebaseNumerator()) /
                    static_cast<double>(r->first.TimebaseDenominator());
      ivfReader.emplace(std::move(r->first));
    } else {
      err = r.error();
    }
  } else if (Mime == "video/H264") {
    // Only H.264 looks at the streaming format. In names such as h264reader::H264Reader the part
    // before "::" is the namespace, since that lookup ignores the data member of the same name.
    if (h26xStreamingFormat == H26xStreamingFormat::LengthPrefixed) {
      auto r = h264reader::LengthPrefixedReader::New(reader);
      if (r) h264LengthPrefixed.emplace(std::move(*r)); else err = r.error();
    } else {
      // SEI units are requested because the metadata for the packet trailer is parsed from them.
      auto r = h264reader::H264Reader::New(reader, {.IncludeSEI = true});
      if (r) h264reader.emplace(std::move(*r)); else err = r.error();
    }
  } else if (Mime == "video/H265") {
    auto r = h265reader::H265Reader::New(reader, {.IncludeSEI = true});
    if (r) h265reader.emplace(std::move(*r)); else err = r.error();
  } else if (IsG711Mime(Mime)) {
    auto r = wavreader::newWavReader(reader);
    if (r) wavReader.emplace(std::move(*r)); else err = r.error();
  } else if (Mime == "audio/opus") {
    auto r = oggreader::NewOggReader(reader);
    if (r) oggReader.emplace(std::move(r->first)); else err = r.error();
  } else {
    err = ErrUnsupportedFileType;
  }
  return err;
}

// Runs after the duration from the file or the default has been set, so a positive FrameDuration
// wins; zero or a negative value leaves the sample as it is.
void ReaderSampleProvider::applyFrameDuration(webrtc::media::Sample& s) const {
  if (FrameDuration.count() > 0) s.Duration = FrameDuration;
}

core::Result<webrtc::media::Sample> ReaderSampleProvider::NextSample(const core::Context&) {
  // A placeholder that lets the result outlive the lock's scope; the locked read replaces it.
  core::Result<webrtc::media::Sample> sample = core::Fail(ErrProviderNotOpen);
  {
    std::lock_guard lock(mu);
    sample = nextSampleLocked();
  }
  if (!sample) reportReadError(sample.error());
  return sample;
}

// Needs mu held. The branch is chosen from Mime on each call, so Mime must keep naming the kind of
// reader that was opened; otherwise the call ends in ErrProviderNotOpen or ErrUnsupportedFileType.
core::Result<webrtc::media::Sample> ReaderSampleProvider::nextSampleLocked() {
  webrtc::media::Sample s;

  if (IsIVFMime(Mime)) {
    if (!ivfReader) return core::Fail(ErrProviderNotOpen);
    // The frame lasts until the next frame's timestamp, in the file's own timebase.
    auto frame = ivfReader->NextTimedFrame();
    if (!frame) return core::Fail(frame.error());
    s.Data = std::move(frame->Data);
    s.Duration = frame->Duration;
    lastTimestamp = frame->Header.Timestamp;
    applyFrameDuration(s);
    return s;
  }
  if (IsG711Mime(Mime)) {
    if (!wavReader) return core::Fail(ErrProviderNotOpen);
    auto frame = wavReader->readFrame();
    if (!frame) return core::Fail(frame.error());
    const auto size = static_cast<int64_t>(frame->size());
    // G.711 has one byte per sample, so the last, shorter frame lasts in proportion to its size:
    // half of kSamplesPerFrame gives 10,000,000 ns, or 10 ms.
    s.Duration = size == wavreader::kSamplesPerFrame
                     ? std::chrono::nanoseconds(kG711FrameDuration)
                     : std::chrono::nanoseconds(size * 20000000 / wavreader::kSamplesPerFrame);
    s.Data = std::move(*frame);
    applyFrameDuration(s);
    return s;
  }
  if (Mime == "audio/opus") {
    if (!oggReader) return core::Fail(ErrProviderNotOpen);
    auto packet = oggReader->ReadPacket();
    if (!packet) return core::Fail(packet.error());
    // An Opus packet encodes its own duration in its leading bytes, so it must be parsed before
    // the packet is moved into the sample.
    auto duration = oggreader::ParsePacketDuration(*packet);
    if (!duration) return core::Fail(duration.error());
    s.Data = std::move(*packet);
    s.Duration = *duration;
    applyFrameDuration(s);
    return s;
  }
  if (Mime == "video/H264") return nextH264();
  if (Mime == "video/H265") return nextH265();
  // Endless empty samples would make a writer spin without ever waiting.
  return core::Fail(ErrUnsupportedFileType);
}

// Hides the framing from nextH264. Errors pass through unchanged, because the caller must tell the
// end of the source from a failed read.
core::Result<h264reader::NAL> ReaderSampleProvider::nextH264NAL() {
  if (h26xStreamingFormat == H26xStreamingFormat::LengthPrefixed) {
    if (!h264LengthPrefixed) return core::Fail(ErrProviderNotOpen);
    return h264LengthPrefixed->NextNAL();
  }
  if (!h264reader) return core::Fail(ErrProviderNotOpen);
  return h264reader->NextNAL();
}

// Yields a whole picture or a single non-slice unit. For SPS, PPS, a slice with first_mb_in_slice
// 0, one with 40 and another with 0, the calls give the SPS, the PPS, the first two slices joined
// with start codes, and then the last slice.
core::Result<webrtc::media::Sample> ReaderSampleProvider::nextH264() {
  webrtc::media::Sample s;
  h264reader::NAL nal;
  if (h264PendingNAL) {
    nal = std::move(*h264PendingNAL);
    h264PendingNAL.reset();
  } else {
    auto r = nextH264NAL();
    if (!r) return core::Fail(r.error());
    nal = std::move(*r);
  }

  // Metadata waits here for the next picture; a later SEI that parses replaces it, one that does
  // not leaves it alone. The sample returned carries no data.
  if (nal.UnitType == h264reader::NalUnitType::SEI) {
    if (appendPacketTrailer) {
      if (auto meta = parseH264SEIPacketTrailer(nal.Data)) pendingFrameMetadata = *meta;
    }
    return s;
  }
  // Parameter sets and the like go out alone and without a duration, not even FrameDuration, as
  // they take no playing time.
  if (!h264reader::IsSlice(nal.UnitType)) {
    s.Data = std::move(nal.Data);
    return s;
  }

  // The slices of one picture share one sample, and so one RTP timestamp and one marker: a new
  // picture begins at a slice whose first_mb_in_slice is 0.
  AccessUnitBuilder au;
  au.Append(std::move(nal.Data));
  for (;;) {
    auto next = nextH264NAL();
    if (!next) {
      // The last picture has no successor to end it, so the end of the source does. Any other
      // error drops the slices gathered so far.
      if (next.error().SameAs(mediaio::ErrEOF)) break;
      return core::Fail(next.error());
    }
    if (ContinuesH264Picture(*next)) {
      au.Append(std::move(next->Data));
      continue;
    }
    // Any unit that does not continue the picture ends it, not just a new slice. An SEI found here
    // is parsed on the next call, so its metadata goes to the following picture.
    h264PendingNAL = std::move(*next);
    break;
  }
  s.Data = au.Take();
  if (pendingFrameMetadata) {
    // The qualifier is needed: the bool member appendPacketTrailer hides the function of that
    // name.
    s.Data = ruzodoz::appendPacketTrailer(std::move(s.Data), *pendingFrameMetadata);
    // Cleared so that the metadata goes out with one picture only.
    pendingFrameMetadata.reset();
  }
  s.Duration = kH26xFrameDuration;
  applyFrameDuration(s);
  return s;
}

// Unlike nextH264, joins parameter sets to the picture they precede: VPS, SPS, PPS and one slice
// become a single sample of four units, each with a start code. A picture of one slice with
// nothing before it stays raw.
core::Result<webrtc::media::Sample> ReaderSampleProvider::nextH265() {
  namespace T = h265reader::NalUnitType;
  if (!h265reader) return core::Fail(ErrProviderNotOpen);
  webrtc::media::Sample s;
  AccessUnitBuilder au;
  // Set once the unit holds a slice. From then on a new picture's first segment, or any other
  // non-slice unit but a suffix SEI, ends the sample.
  bool haveVCL = false;

  auto finish = [&]() -> webrtc::media::Sample {
    s.Data = au.Take();
    if (pendingFrameMetadata) {
      s.Data = ruzodoz::appendPacketTrailer(std::move(s.Data), *pendingFrameMetadata);
      pendingFrameMetadata.reset();
    }
    s.Duration = kH26xFrameDuration;
    applyFrameDuration(s);
    // s belongs to the enclosing function, so a plain return would copy it, data and all.
    return std::move(s);
  };

  for (;;) {
    h265reader::NAL nal;
    // A held-back unit is stored only as a sample is finished, so it meets haveVCL as false here
    // and opens the next one.
    if (h265PendingNAL) {
      nal = std::move(*h265PendingNAL);
      h265PendingNAL.reset();
    } else {
      auto r = h265reader->NextNAL();
      if (!r) {
        // Parameter sets with no slice after them are dropped, and the end of the source is
        // returned instead.
        if (r.error().SameAs(mediaio::ErrEOF) && haveVCL && !au.Empty()) return finish();
        return core::Fail(r.error());
      }
      nal = std::move(*r);
    }
    const uint8_t type = nal.NaluType;

    if (haveVCL) {
      if (h265reader::IsVCL(type)) {
        // A later segment of the same picture passes this test and is appended further down.
        if (h265reader::IsFirstSliceSegmentInPic(nal.Data)) {
          h265PendingNAL = std::move(nal);
          return finish();
        }
      } else if (type == T::SuffixSEI) {
        continue;
      } else {
        // Held back whole, so that a prefix SEI or parameter set counts towards the picture it
        // precedes.
        h265PendingNAL = std::move(nal);
        return finish();
      }
    }

    if (type == T::PrefixSEI) {
      if (appendPacketTrailer) {
        if (auto meta = parseH265SEIPacketTrailer(nal.Data)) pendingFrameMetadata = *meta;
      }
      // With parameter sets already gathered, returning now would lose them, so the loop goes on
      // to their slice.
      if (!au.Empty()) continue;
      return s;
    }
    if (type == T::SuffixSEI) {
      if (!au.Empty()) continue;
      return s;
    }
    if (type == T::VPS || type == T::SPS || type == T::PPS) {
      au.AppendAnnexB(nal.Data);
      continue;
    }
    au.Append(std::move(nal.Data));
    if (h265reader::IsVCL(type)) {
      haveVCL = true;
      continue;
    }
    // A unit ahead of the first slice (a delimiter, say) goes out with what came before it.
    s.Data = au.Take();
    return s;
  }
}

std::shared_ptr<ReaderSampleProvider> NewReaderSampleProvider(mediaio::ByteSourcePtr in, const std::string& mime,
                                                              std::vector<ReaderSampleProviderOption> options) {
  auto p = ReaderSampleProviderAccess::Make(std::move(in));
  p->Mime = mime;
  p->AudioLevel = 15;
  for (auto& opt : options) {
    // Options run in order after the defaults, so the last one to set a field wins. An empty
    // std::function is skipped, as calling it would throw.
    if (opt) opt(*p);
  }
  return p;
}

// Reads nothing from the source: an unknown MIME type fails here, while bad content shows only at
// the first bind.
core::Result<std::shared_ptr<LocalTrack>> NewLocalReaderTrack(mediaio::ByteSourcePtr in, const std::string& mime,
                                                              std::vector<ReaderSampleProviderOption> options) {
  return newReaderTrack(NewReaderSampleProvider(std::move(in), mime, std::move(options)));
}

// Accepts the same MIME types as openReaderLocked; a new format has to be added to both.
core::Result<std::shared_ptr<LocalTrack>> newReaderTrack(std::shared_ptr<ReaderSampleProvider> provider) {
  uint32_t clockRate = 0;
  const std::string& m = provider->Mime;
  if (m == "video/AV1" || m == "video/VP8" || m == "video/VP9" || m == "video/H264" || m == "video/H265") {
    // RTP ticks per second: at this rate a 33 ms frame advances the timestamp by 2970.
    clockRate = 90000;
  } else if (IsG711Mime(m)) {
    clockRate = 8000;
  } else if (m == "audio/opus") {
    // Opus over RTP uses a 48 kHz clock whatever rate the audio was recorded at, so 20 ms is 960
    // ticks.
    clockRate = 48000;
  } else {
    return core::Fail(ErrUnsupportedFileType);
  }

  auto track = NewLocalTrack(webrtc::RTPCodecCapability{m, clockRate, 0, "", {}},
                             ReaderSampleProviderAccess::TrackOptions(*provider));
  if (!track) return track;

  // The handler is kept by the track itself, so a shared pointer in it would form a cycle and the
  // track would never be freed.
  std::weak_ptr<LocalTrack> weak = *track;
  (*track)->OnBind([weak, provider] {
    auto t = weak.lock();
    if (!t) return;
    // OnWriteComplete is read when the bind happens, so it can still be set after the track has
    // been made.
    auto err = t->StartWrite(provider, provider->OnWriteComplete);
    // A track closed before this bind keeps quiet: its provider is closed already.
    if (err && !core::Is(err, ErrTrackClosed)) t->GetLogger().Errorw("Could not start writing", err);
  });
  // Attached only at the first bind, but closed with the track even before that.
  (*track)->closeWithTrack(provider);
  return track;
}

}  // namespace ruzodoz
