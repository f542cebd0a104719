#include "ruzodoz/localtrack.h"

#include <array>
#include <cmath>
#include <limits>
#include <variant>

#include "core/send_burst.h"
#include "core/task.h"
#include "pkg/media/mediaio/byte_source.h"
#include "utils/guid/guid.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/rtp/extensions.h"

namespace ruzodoz {

const core::Error errOutOfOrderSample = core::Error::New("out-of-order sample");
const core::Error errInvalidDurationSample = core::Error::New("invalid duration sample");
const core::Error ErrTrackClosed = core::Error::New("track closed");

namespace {

constexpr uint16_t kMTU = 1200;
constexpr size_t kRTCPBufferSize = 1500;
// One unparsable RTCP compound in this span is worth a warning; the rest are only counted.
constexpr auto kRTCPWarnInterval = std::chrono::seconds(10);

// Whole seconds plus the remaining nanoseconds, as float seconds.
double Seconds(int64_t ns) {
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Truncates toward zero and keeps the low 32 bits. A direct double-to-unsigned conversion is
// undefined for negative or huge values; going through a clamped int64 keeps the wrap-around
// that the unsigned comparisons downstream expect.
uint32_t TruncU32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9.2e18;
  if (v > kLimit) v = kLimit;
  if (v < -kLimit) v = -kLimit;
  return static_cast<uint32_t>(static_cast<int64_t>(v));
}

std::chrono::nanoseconds TruncNanos(double seconds) {
  double ns = seconds * 1e9;
  if (std::isnan(ns)) return std::chrono::nanoseconds(0);
  constexpr double kLimit = 9.2e18;
  if (ns > kLimit) ns = kLimit;
  if (ns < -kLimit) ns = -kLimit;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

bool IsEndOfStream(const core::Error& err) {
  return err.SameAs(mediaio::ErrEOF) || err.SameAs(webrtc::ErrEOF);
}

std::string RIDForQuality(pb::VideoQuality q) {
  switch (q) {
    case pb::LOW: return "q";
    case pb::MEDIUM: return "h";
    case pb::HIGH: return "f";
    default: return "";
  }
}

}  // namespace

LocalTrackOptions WithSimulcastID(std::string id) {
  return [id = std::move(id)](LocalTrack& t) { t.simulcastID_ = id; };
}

LocalTrackOptions WithVideoLayer(pb::VideoLayer layer) {
  return [layer = std::move(layer)](LocalTrack& t) { t.videoLayer_ = layer; };
}

LocalTrackOptions WithRTCPHandler(std::function<void(const webrtc::rtcp::Packet&)> onRTCP) {
  return [onRTCP = std::move(onRTCP)](LocalTrack& t) { t.onRTCP_ = onRTCP; };
}

LocalTrackOptions WithFrameEncryptor(std::shared_ptr<FrameEncryptor> encryptor) {
  return [encryptor = std::move(encryptor)](LocalTrack& t) { t.frameEncryptor_ = encryptor; };
}

LocalTrack::LocalTrack(webrtc::RTPCodecCapability codec)
    : codec_(std::move(codec)),
      steadyOrigin_(core::SteadyNow()),
      wallOrigin_(std::chrono::system_clock::now()) {}

LocalTrack::~LocalTrack() {
  // The writer holds only a weak reference; cancelling lets it end at its next wait.
  if (cancelWrite_) cancelWrite_();
}

core::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(webrtc::RTPCodecCapability capability,
                                                        std::vector<LocalTrackOptions> options) {
  std::shared_ptr<LocalTrack> t(new LocalTrack(capability));
  for (auto& opt : options) {
    if (opt) opt(*t);
  }
  std::string rid;
  if (t->videoLayer_) rid = RIDForQuality(t->videoLayer_->quality());
  std::string trackID = guid::New(guid::TrackPrefix);
  std::string streamID = guid::New(guid::StreamPrefix);
  if (!t->simulcastID_.empty()) {
    trackID = t->simulcastID_;
    streamID = t->simulcastID_;
  }
  t->rtpTrack_ = std::make_shared<webrtc::TrackLocalStaticRTP>(std::move(capability), std::move(trackID),
                                                               std::move(streamID), std::move(rid));
  return t;
}

void LocalTrack::SetLogger(core::Logger log) {
  std::unique_lock lock(lock_);
  log_ = std::move(log);
}

core::Logger LocalTrack::GetLogger() const {
  std::shared_lock lock(lock_);
  return log_;
}

void LocalTrack::SetTransceiver(std::shared_ptr<TransceiverMid> transceiver) {
  std::unique_lock lock(lock_);
  transceiver_ = std::move(transceiver);
}

void LocalTrack::OnBind(std::function<void()> callback) {
  std::unique_lock lock(lock_);
  onBind_ = std::move(callback);
}

void LocalTrack::OnUnbind(std::function<void()> callback) {
  std::unique_lock lock(lock_);
  onUnbind_ = std::move(callback);
}

void LocalTrack::SetIncomingAbsCaptureTimeExtensionID(uint8_t id) {
  std::unique_lock lock(lock_);
  incomingAbsCaptureTimeID_ = id;
}

void LocalTrack::setMuted(bool muted) { muted_.store(muted); }
void LocalTrack::setDisconnected(bool disconnected) { disconnected_.store(disconnected); }

std::string LocalTrack::ID() const { return rtpTrack_->ID(); }
std::string LocalTrack::RID() const { return rtpTrack_->RID(); }
std::string LocalTrack::StreamID() const { return rtpTrack_->StreamID(); }

webrtc::RTPCodecType LocalTrack::Kind() const {
  if (codec_.MimeType.starts_with("audio/")) return webrtc::RTPCodecType::kAudio;
  if (codec_.MimeType.starts_with("video/")) return webrtc::RTPCodecType::kVideo;
  return webrtc::RTPCodecType::kUnknown;
}

webrtc::RTPCodecCapability LocalTrack::Codec() const { return codec_; }

std::optional<pb::VideoLayer> LocalTrack::VideoLayer() const { return videoLayer_; }

uint32_t LocalTrack::SSRC() const {
  std::shared_lock lock(lock_);
  return ssrc_;
}

std::chrono::system_clock::time_point LocalTrack::wallTime(core::SteadyTime t) const {
  return wallOrigin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steadyOrigin_);
}

core::Result<webrtc::RTPCodecParameters> LocalTrack::Bind(
    const std::shared_ptr<webrtc::TrackLocalContext>& ctx) {
  auto params = rtpTrack_->Bind(ctx);
  if (!params) return params;
  auto payloader = webrtc::codec::NewPayloader(params->Capability.MimeType);
  if (!payloader) {
    // The track stays unbound, so the static track must not keep writing to this binding.
    (void)rtpTrack_->Unbind(ctx);
    return core::Fail(payloader.error());
  }

  std::shared_ptr<SampleProvider> provider;
  std::function<void()> onBind, onComplete;
  core::Logger log;
  {
    std::unique_lock lock(lock_);
    ssrcAcked_ = false;
    ssrc_ = ctx->SSRC();
    // IDs belong to the session that negotiated them; one absent here must not linger from an
    // earlier binding, where it may have named another extension.
    audioLevelID_ = sdesMidID_ = sdesRtpStreamID_ = absCaptureTimeID_ = 0;
    for (const auto& ext : ctx->HeaderExtensions()) {
      if (ext.ID < 1 || ext.ID > 255) continue;
      const auto id = static_cast<uint8_t>(ext.ID);
      if (ext.URI == webrtc::kAudioLevelURI) {
        audioLevelID_ = id;
      } else if (ext.URI == webrtc::kSDESMidURI) {
        sdesMidID_ = id;
      } else if (ext.URI == webrtc::kSDESRTPStreamIDURI) {
        sdesRtpStreamID_ = id;
      } else if (ext.URI == webrtc::kAbsCaptureTimeURI) {
        absCaptureTimeID_ = id;
      }
    }
    sequencer_ = webrtc::rtp::NewRandomSequencer();
    packetizer_ = webrtc::rtp::NewPacketizerWithTimestamp(kMTU, 0, 0, *payloader, sequencer_,
                                                          params->Capability.ClockRate,
                                                          webrtc::rtp::RandomUint32());
    clockRate_ = static_cast<double>(params->Capability.ClockRate);
    bound_.store(true);
    // A closed track is sent nothing more.
    if (!closed_) provider = provider_;
    onBind = onBind_;
    onComplete = onWriteComplete_;
    log = log_;
  }

  if (provider) {
    if (auto err = provider->OnBind()) {
      // The binding stands (the stack keeps it and will unbind it), so the failure is the
      // provider's alone: it gets no writer task.
      log.Errorw("could not prepare sample provider", err, "trackID", ID());
    } else {
      startWriter(provider, onComplete);
    }
  }

  if (auto reader = ctx->GetRTCPReader()) {
    std::weak_ptr<LocalTrack> weak = weak_from_this();
    core::Go([weak, reader] { rtcpWorker(weak, reader); });
  }

  if (onBind) core::Go(onBind);
  return params;
}

core::Error LocalTrack::Unbind(const std::shared_ptr<webrtc::TrackLocalContext>& ctx) {
  std::shared_ptr<SampleProvider> provider;
  std::function<void()> onUnbind;
  core::CancelFunc cancel;
  {
    std::unique_lock lock(lock_);
    provider = provider_;
    onUnbind = onUnbind_;
    cancel = cancelWrite_;
    bound_.store(false);
    ++unbinds_;
  }
  core::Error providerErr;
  if (provider) providerErr = provider->OnUnbind();
  if (cancel) cancel();
  if (onUnbind) core::Go(onUnbind);
  if (auto err = rtpTrack_->Unbind(ctx)) return err;
  return providerErr;
}

core::Error LocalTrack::StartWrite(std::shared_ptr<SampleProvider> provider,
                                   std::function<void()> onComplete) {
  std::unique_lock lock(lock_);
  if (closed_) return ErrTrackClosed;
  if (provider == provider_) return {};
  if (bound_.load()) {
    if (provider_) {
      if (auto err = provider_->OnUnbind()) return err;
    }
    if (provider) {
      if (auto err = provider->OnBind()) return err;
      // The task waits for this lock, so it sees the provider attached below.
      startWriter(provider, onComplete);
    } else if (cancelWrite_) {
      // Detached: nothing takes over, so the old provider's writer must stop here.
      cancelWrite_();
    }
  }
  provider_ = std::move(provider);
  onWriteComplete_ = std::move(onComplete);
  // A sample held back belongs to the provider it came from.
  held_.reset();
  heldFor_.reset();
  return {};
}

void LocalTrack::closeWithTrack(std::shared_ptr<SampleProvider> provider) {
  {
    std::unique_lock lock(lock_);
    if (!closed_) {
      closedWithTrack_ = std::move(provider);
      return;
    }
  }
  if (provider) (void)provider->Close();
}

void LocalTrack::startWriter(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete) {
  std::weak_ptr<LocalTrack> weak = weak_from_this();
  core::Go([weak, provider = std::move(provider), onComplete = std::move(onComplete)]() mutable {
    writeWorker(weak, std::move(provider), std::move(onComplete));
  });
}

// Holds the track only while it works on it, so a track the application dropped ends its writer.
void LocalTrack::writeWorker(const std::weak_ptr<LocalTrack>& weak, std::shared_ptr<SampleProvider> provider,
                             std::function<void()> onComplete) {
  core::Context ctx;
  core::CancelFunc cancel;
  core::Fuse closed;
  std::optional<webrtc::media::Sample> held;
  {
    std::shared_ptr<LocalTrack> self = weak.lock();
    if (!self) return;
    std::unique_lock startup(self->writeStartupLock_);
    core::CancelFunc prevCancel;
    std::optional<core::Fuse> prevClosed;
    {
      std::shared_lock lock(self->lock_);
      // A writer started for a provider that was replaced, for a binding that already ended or
      // for a closed track must neither run nor stop the writer that belongs to the current state.
      if (self->closed_ || self->provider_ != provider || !self->bound_.load()) return;
      prevCancel = self->cancelWrite_;
      prevClosed = self->writeClosed_;
    }
    if (prevCancel) {
      prevCancel();
      if (prevClosed) prevClosed->Wait();
    }
    std::unique_lock lock(self->lock_);
    if (self->closed_ || self->provider_ != provider || !self->bound_.load()) return;
    std::tie(ctx, cancel) = core::WithCancel(core::Background());
    self->cancelWrite_ = cancel;
    self->writeClosed_ = closed;
    if (self->heldFor_ == provider) held = std::exchange(self->held_, std::nullopt);
    self->heldFor_.reset();
  }

  struct OnExit {
    core::CancelFunc& cancel;
    core::Fuse& closed;
    std::function<void()>& onComplete;
    ~OnExit() {
      cancel();
      closed.Break();
      if (onComplete) onComplete();
    }
  } onExit{cancel, closed, onComplete};

  auto audio = std::dynamic_pointer_cast<AudioSampleProvider>(provider);
  core::SteadyTime nextSampleTime = core::SteadyNow();

  for (;;) {
    // Checked on every turn, also when late: a provider with zero durations must not make the
    // writer impossible to stop.
    if (ctx.Done()) return;
    // The sample held back at the last unbind goes first, when this binding is ready for it.
    core::Result<webrtc::media::Sample> sample =
        held ? core::Result<webrtc::media::Sample>(std::move(*held)) : provider->NextSample(ctx);
    held.reset();
    std::shared_ptr<LocalTrack> self = weak.lock();
    if (!self) return;
    if (!sample) {
      if (!IsEndOfStream(sample.error())) {
        self->GetLogger().Errorw("could not get sample from provider", sample.error());
      }
      return;
    }
    // Advanced also while muted, so a muted track consumes its source at the normal pace.
    nextSampleTime += sample->Duration;
    if (!self->muted_.load()) {
      std::optional<SampleWriteOptions> opts;
      if (audio) opts = SampleWriteOptions{audio->CurrentAudioLevel()};
      // Stamped with the end of its span: WriteSample measures the time since the previous
      // stamp against this sample's own duration, so samples of differing durations (Opus frame
      // sizes, a short last G.711 frame, IVF frame gaps) open no false gaps. A stamp never goes
      // behind the last one, which a new writer after a re-bind could otherwise do.
      auto stamp = self->wallTime(nextSampleTime);
      uint64_t unbinds;
      {
        std::shared_lock lock(self->lock_);
        if (stamp < self->lastTS_) stamp = self->lastTS_;
        unbinds = self->unbinds_;
      }
      sample->Timestamp = stamp;
      bool delivered = true;
      auto err = self->writeSample(*sample, opts, &delivered);
      if (!delivered) {
        // The binding went while the sample was on its way (a session being replaced): the next
        // binding gets it, rather than no session at all.
        std::unique_lock lock(self->lock_);
        if (!self->bound_.load() || self->unbinds_ != unbinds) {
          if (!self->closed_ && self->provider_ == provider) {
            self->held_ = std::move(*sample);
            self->heldFor_ = provider;
          }
          return;
        }
      }
      if (err) {
        self->GetLogger().Errorw("could not write sample", err);
        return;
      }
    }
    self.reset();
    // Behind schedule: send the next sample at once so the stream catches up.
    if (nextSampleTime <= core::SteadyNow()) continue;
    if (ctx.WaitUntil(nextSampleTime)) return;
  }
}

core::Error LocalTrack::WriteSample(const webrtc::media::Sample& sample,
                                    const std::optional<SampleWriteOptions>& options) {
  return writeSample(sample, options, nullptr);
}

core::Error LocalTrack::writeSample(const webrtc::media::Sample& sample,
                                    const std::optional<SampleWriteOptions>& options, bool* delivered) {
  using Clock = std::chrono::system_clock;
  std::vector<webrtc::rtp::Packet> packets;
  {
    std::unique_lock lock(lock_);
    if (!packetizer_) return {};

    // Kept in 32 bits: a count of 65535 would wrap a 16-bit n to 0 and divide by it below.
    const uint32_t n = static_cast<uint32_t>(sample.PrevDroppedPackets) + 1;
    const double durationSeconds = Seconds(sample.Duration.count());
    const uint32_t samples = TruncU32(clockRate_ * (static_cast<double>(n) * durationSeconds));
    const Clock::time_point zero{};

    uint32_t lastRTP = lastRTPTimestamp_;
    Clock::time_point lastTS = lastTS_;
    uint32_t current = 0;
    bool haveCurrent = false;

    if (lastRTP == 0) {
      if (durationSeconds < 0) return errInvalidDurationSample;
      if (sample.PacketTimestamp != 0) {
        lastRTP = sample.PacketTimestamp - samples;
        current = sample.PacketTimestamp;
      } else {
        const uint32_t r = webrtc::rtp::RandomUint32() & ((1u << 30) - 1);
        lastRTP = (1u << 31) + r;
        current = lastRTP + samples;
      }
      haveCurrent = true;
      lastTS = sample.Timestamp;
      if (lastTS != zero) {
        lastTS -= std::chrono::duration_cast<Clock::duration>(
            TruncNanos(static_cast<double>(n) * durationSeconds));
      }
    } else if (sample.PacketTimestamp != 0) {
      if (static_cast<uint32_t>(sample.PacketTimestamp - lastRTP) > (1u << 31)) {
        return errOutOfOrderSample;
      }
      current = sample.PacketTimestamp;
      haveCurrent = true;
    } else if (sample.Timestamp != zero) {
      if (lastTS != zero && sample.Timestamp < lastTS) return errOutOfOrderSample;
      if (lastTS == zero) {
        if (durationSeconds < 0) return errInvalidDurationSample;
        lastTS = sample.Timestamp - std::chrono::duration_cast<Clock::duration>(
                                        TruncNanos(static_cast<double>(n) * durationSeconds));
      }
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(sample.Timestamp - lastTS).count();
      current = lastRTP + TruncU32(Seconds(elapsed) * clockRate_);
      haveCurrent = true;
    }
    if (!haveCurrent || current == 0) {
      if (durationSeconds < 0) return errInvalidDurationSample;
      current = lastRTP + samples;
    }

    uint32_t skippedSamples = current - lastRTP;
    if (skippedSamples < samples) {
      skippedSamples = 0;
      current = lastRTP + samples;
    } else if (skippedSamples > samples) {
      if (samples != 0) {
        skippedSamples -= samples;
      } else {
        skippedSamples = 0;
        current = lastRTP;
      }
    } else {
      skippedSamples = 0;
    }

    // Missing sequence numbers are how a receiver learns of the loss.
    for (uint32_t i = 0; i < sample.PrevDroppedPackets; ++i) sequencer_->NextSequenceNumber();

    const uint32_t samplesPerPacket = samples / n;
    if (sample.PrevDroppedPackets != 0) {
      packetizer_->SkipSamples(static_cast<uint32_t>(sample.PrevDroppedPackets) * samplesPerPacket);
    }
    if (skippedSamples != 0) packetizer_->SkipSamples(skippedSamples);

    std::span<const uint8_t> data = sample.Data;
    std::vector<uint8_t> encrypted;
    if (frameEncryptor_) {
      auto enc = frameEncryptor_->EncryptFrame(data);
      if (!enc) return core::Error::Wrap("frame encryption", enc.error());
      encrypted = std::move(*enc);
      data = encrypted;
    }

    packets = packetizer_->Packetize(data, samplesPerPacket);
    lastTS_ = sample.Timestamp;
    lastRTPTimestamp_ = current;
  }

  if (disconnected_.load()) return {};
  core::Error first;
  core::SendBurst burst;  // the frame's packets leave together
  for (auto& p : packets) {
    size_t written = 0;
    if (auto err = writeRTP(std::move(p), options, &written); err && !first) first = err;
    if (written == 0 && delivered) *delivered = false;
  }
  return first;
}

core::Error LocalTrack::WriteRTP(webrtc::rtp::Packet packet,
                                 const std::optional<SampleWriteOptions>& options) {
  return writeRTP(std::move(packet), options, nullptr);
}

core::Error LocalTrack::writeRTP(webrtc::rtp::Packet packet, const std::optional<SampleWriteOptions>& options,
                                 size_t* written) {
  std::shared_ptr<TransceiverMid> transceiver;
  uint8_t audioLevelID, incomingAbsID, absID, midID, ridID;
  bool acked;
  {
    std::shared_lock lock(lock_);
    transceiver = transceiver_;
    audioLevelID = audioLevelID_;
    incomingAbsID = incomingAbsCaptureTimeID_;
    absID = absCaptureTimeID_;
    acked = ssrcAcked_;
    midID = sdesMidID_;
    ridID = sdesRtpStreamID_;
  }
  auto& h = packet.header;

  if (audioLevelID != 0 && options && options->AudioLevel) {
    auto level = webrtc::rtp::MarshalAudioLevel(*options->AudioLevel, false);
    if (!level) return level.error();
    if (auto err = h.SetExtension(audioLevelID, *level)) return err;
  }

  if (incomingAbsID != 0 && incomingAbsID != absID && h.extension) {
    if (auto ext = h.GetExtension(incomingAbsID); ext && !ext->empty()) {
      std::vector<uint8_t> value(ext->begin(), ext->end());
      (void)h.DelExtension(incomingAbsID);
      // Not negotiated here: forwarding it under the incoming ID could collide with another
      // extension of this session, so it is dropped.
      if (absID != 0) (void)h.SetExtension(absID, value);
    }
  }

  const std::string rid = RID();
  if (!rid.empty() && transceiver && !acked) {
    const std::string mid = transceiver->Mid();
    if (!mid.empty()) {
      if (midID != 0) {
        if (auto err = h.SetExtension(midID, std::span(reinterpret_cast<const uint8_t*>(mid.data()), mid.size()))) {
          return err;
        }
      }
      if (ridID != 0) {
        if (auto err = h.SetExtension(ridID, std::span(reinterpret_cast<const uint8_t*>(rid.data()), rid.size()))) {
          return err;
        }
      }
    }
  }

  return rtpTrack_->WriteRTP(packet, written);
}

void LocalTrack::rtcpWorker(const std::weak_ptr<LocalTrack>& weak, std::shared_ptr<webrtc::RTCPReader> reader) {
  std::function<void(const webrtc::rtcp::Packet&)> onRTCP;
  core::Logger log;
  {
    auto self = weak.lock();
    if (!self) return;
    std::shared_lock lock(self->lock_);
    onRTCP = self->onRTCP_;
    log = self->log_;
  }
  std::array<uint8_t, kRTCPBufferSize> buf;
  std::optional<core::SteadyTime> lastWarn;
  uint64_t badPackets = 0;
  for (;;) {
    auto n = reader->Read(buf);
    if (!n) return;
    auto packets = webrtc::rtcp::Unmarshal(std::span<const uint8_t>(buf.data(), *n));
    if (!packets) {
      // One bad compound from the network must not end the reading: the SSRC acknowledgement and
      // the RTCP handler depend on it for the rest of the binding.
      ++badPackets;
      const auto now = core::SteadyNow();
      if (!lastWarn || now - *lastWarn >= kRTCPWarnInterval) {
        log.Warnw("could not unmarshal rtcp", packets.error(), "dropped", badPackets);
        lastWarn = now;
      }
      continue;
    }
    auto self = weak.lock();
    if (!self) return;
    for (const auto& p : *packets) {
      {
        std::unique_lock lock(self->lock_);
        if (!self->ssrcAcked_) {
          if (const auto* rr = std::get_if<webrtc::rtcp::ReceiverReport>(&p)) {
            for (const auto& report : rr->reports) {
              if (report.ssrc == self->ssrc_) {
                self->ssrcAcked_ = true;
                break;
              }
            }
          }
        }
      }
      if (onRTCP) onRTCP(p);
    }
  }
}

core::Error LocalTrack::Close() {
  core::CancelFunc cancel;
  std::shared_ptr<SampleProvider> provider, pending;
  {
    std::unique_lock lock(lock_);
    closed_ = true;
    cancel = cancelWrite_;
    provider = provider_;
    pending = closedWithTrack_;
    held_.reset();
    heldFor_.reset();
  }
  if (cancel) cancel();
  if (provider) (void)provider->Close();
  if (pending && pending != provider) (void)pending->Close();
  return {};
}

}  // namespace ruzodoz
