// The sending side of one published track. The WebRTC stack binds it to each sender that carries
// it; samples written by the application, or pulled from an attached SampleProvider on a paced
// writer task, are packetized and written to every binding.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fuse.h"
#include "core/log.h"
#include "proto/ruzodoz_models.pb.h"
#include "webrtc/media/codec.h"
#include "webrtc/pc/media_sample.h"
#include "webrtc/pc/track_local.h"
#include "webrtc/rtcp/packets.h"
#include "webrtc/rtp/packet.h"
#include "webrtc/rtp/packetizer.h"

namespace ruzodoz {

extern const core::Error errOutOfOrderSample;       // "out-of-order sample"
extern const core::Error errInvalidDurationSample;  // "invalid duration sample"
extern const core::Error ErrTrackClosed;            // "track closed", from StartWrite after Close

struct SampleWriteOptions {
  // Client-to-mixer audio level: 0 loudest, 127 quietest.
  std::optional<uint8_t> AudioLevel;
};

// A source of samples that a track pulls on its writer task.
class SampleProvider {
 public:
  virtual ~SampleProvider() = default;
  virtual core::Error Close() = 0;
  // The next sample; the byte source's end-of-stream value when the source is exhausted.
  virtual core::Result<webrtc::media::Sample> NextSample(const core::Context& ctx) = 0;
  // Prepares the source when the track is bound (or the provider is attached to a bound track).
  virtual core::Error OnBind() = 0;
  virtual core::Error OnUnbind() = 0;
};

class AudioSampleProvider : public SampleProvider {
 public:
  virtual uint8_t CurrentAudioLevel() = 0;
};

class FrameEncryptor {
 public:
  virtual ~FrameEncryptor() = default;
  virtual core::Result<std::vector<uint8_t>> EncryptFrame(std::span<const uint8_t> data) = 0;
};

// What the track needs of an RTP transceiver: its media ID, "" until negotiated.
class TransceiverMid {
 public:
  virtual ~TransceiverMid() = default;
  virtual std::string Mid() const = 0;
};

// A local track that can tell its codec (primary and backup codec tracks of a publication).
class TrackLocalWithCodec : public virtual webrtc::TrackLocal {
 public:
  virtual webrtc::RTPCodecCapability Codec() const = 0;
};

// A local track that a publication closes when it is unpublished.
class LocalTrackWithClose : public virtual webrtc::TrackLocal {
 public:
  virtual core::Error Close() = 0;
};

class LocalTrack;
// Applied to a new LocalTrack, in order, before its IDs are chosen.
using LocalTrackOptions = std::function<void(LocalTrack&)>;

// Track ID and stream ID both become `id` (a simulcast layer shares its publication's IDs).
LocalTrackOptions WithSimulcastID(std::string id);
// The layer this track sends; its quality gives the RID (LOW "q", MEDIUM "h", HIGH "f").
LocalTrackOptions WithVideoLayer(pb::VideoLayer layer);
// Called on the binding's RTCP reader task with every RTCP packet addressed to the track.
LocalTrackOptions WithRTCPHandler(std::function<void(const webrtc::rtcp::Packet&)> onRTCP);
LocalTrackOptions WithFrameEncryptor(std::shared_ptr<FrameEncryptor> encryptor);

class LocalTrack final : public TrackLocalWithCodec,
                         public LocalTrackWithClose,
                         public std::enable_shared_from_this<LocalTrack> {
 public:
  ~LocalTrack() override;
  LocalTrack(const LocalTrack&) = delete;
  LocalTrack& operator=(const LocalTrack&) = delete;

  void SetLogger(core::Logger log);
  core::Logger GetLogger() const;

  void SetTransceiver(std::shared_ptr<TransceiverMid> transceiver);
  // Any transceiver type with a Mid() (the stack's RTPTransceiver).
  template <typename T>
    requires(!std::derived_from<T, TransceiverMid>) && requires(const T& t) {
      { t.Mid() } -> std::convertible_to<std::string>;
    }
  void SetTransceiver(std::shared_ptr<T> transceiver) {
    if (!transceiver) {
      SetTransceiver(std::shared_ptr<TransceiverMid>());
      return;
    }
    // Weak: the peer connection owns the transceiver, whose sender holds this track.
    struct Adapter final : TransceiverMid {
      explicit Adapter(const std::shared_ptr<T>& t) : t(t) {}
      std::string Mid() const override {
        auto s = t.lock();
        return s ? s->Mid() : std::string();
      }
      std::weak_ptr<T> t;
    };
    SetTransceiver(std::shared_ptr<TransceiverMid>(std::make_shared<Adapter>(std::move(transceiver))));
  }

  // Hooks run on a task of their own after each successful Bind, and at each Unbind.
  void OnBind(std::function<void()> callback);
  void OnUnbind(std::function<void()> callback);
  // The ID under which packets handed to WriteRTP carry the abs-capture-time extension.
  void SetIncomingAbsCaptureTimeExtensionID(uint8_t id);
  // While muted the writer task consumes samples at their pace but sends none.
  void setMuted(bool muted);
  bool isMuted() const { return muted_.load(); }
  // While disconnected samples are packetized (sequence numbers consumed) but not written.
  void setDisconnected(bool disconnected);

  std::string ID() const override;
  std::string RID() const override;
  std::string StreamID() const override;
  // Audio for "audio/...", video for "video/..." (exact case), otherwise unknown.
  webrtc::RTPCodecType Kind() const override;
  webrtc::RTPCodecCapability Codec() const override;
  std::optional<pb::VideoLayer> VideoLayer() const;
  bool IsBound() const { return bound_.load(); }
  uint32_t SSRC() const;

  core::Result<webrtc::RTPCodecParameters> Bind(
      const std::shared_ptr<webrtc::TrackLocalContext>& ctx) override;
  core::Error Unbind(const std::shared_ptr<webrtc::TrackLocalContext>& ctx) override;

  // Attaches `provider`; its writer task runs while the track is bound. `onComplete` is called
  // when that task ends. A sample the writer had read when the track was unbound is sent first
  // at the next bind; the samples due while unbound wait, and pacing starts again at the bind.
  core::Error StartWrite(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete);
  // `provider` is closed with the track, attached or not: one that a bind hook attaches must not
  // outlive a track closed before its first bind.
  void closeWithTrack(std::shared_ptr<SampleProvider> provider);
  core::Error WriteSample(const webrtc::media::Sample& sample,
                          const std::optional<SampleWriteOptions>& options = std::nullopt);
  core::Error WriteRTP(webrtc::rtp::Packet packet,
                       const std::optional<SampleWriteOptions>& options = std::nullopt);
  // Stops the writer task and closes the provider; the track stays bound, and no writer starts
  // for it again.
  core::Error Close() override;

 private:
  friend core::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(webrtc::RTPCodecCapability,
                                                                 std::vector<LocalTrackOptions>);
  friend LocalTrackOptions WithSimulcastID(std::string);
  friend LocalTrackOptions WithVideoLayer(pb::VideoLayer);
  friend LocalTrackOptions WithRTCPHandler(std::function<void(const webrtc::rtcp::Packet&)>);
  friend LocalTrackOptions WithFrameEncryptor(std::shared_ptr<FrameEncryptor>);

  explicit LocalTrack(webrtc::RTPCodecCapability codec);

  static void writeWorker(const std::weak_ptr<LocalTrack>& weak, std::shared_ptr<SampleProvider> provider,
                          std::function<void()> onComplete);
  // `delivered`, when given: every packet of the sample reached a binding.
  core::Error writeSample(const webrtc::media::Sample& sample, const std::optional<SampleWriteOptions>& options,
                          bool* delivered);
  core::Error writeRTP(webrtc::rtp::Packet packet, const std::optional<SampleWriteOptions>& options,
                       size_t* written);
  void startWriter(std::shared_ptr<SampleProvider> provider, std::function<void()> onComplete);
  static void rtcpWorker(const std::weak_ptr<LocalTrack>& weak, std::shared_ptr<webrtc::RTCPReader> reader);
  // The wall-clock stamp for the steady time `t`: mapped once per track, so the writer's stamps
  // advance exactly as its due times do, whatever the wall clock does meanwhile.
  std::chrono::system_clock::time_point wallTime(core::SteadyTime t) const;

  core::Logger log_;
  std::shared_ptr<webrtc::rtp::Packetizer> packetizer_;
  std::shared_ptr<webrtc::rtp::Sequencer> sequencer_;
  std::shared_ptr<TransceiverMid> transceiver_;
  std::shared_ptr<webrtc::TrackLocalStaticRTP> rtpTrack_;
  uint32_t ssrc_ = 0;
  bool ssrcAcked_ = false;
  double clockRate_ = 0;
  std::atomic<bool> bound_{false};
  mutable std::shared_mutex lock_;
  std::mutex writeStartupLock_;
  uint8_t audioLevelID_ = 0;
  uint8_t sdesMidID_ = 0;
  uint8_t sdesRtpStreamID_ = 0;
  uint8_t incomingAbsCaptureTimeID_ = 0;
  uint8_t absCaptureTimeID_ = 0;
  std::chrono::system_clock::time_point lastTS_{};
  uint32_t lastRTPTimestamp_ = 0;
  std::string simulcastID_;
  std::optional<pb::VideoLayer> videoLayer_;
  std::function<void(const webrtc::rtcp::Packet&)> onRTCP_;
  std::atomic<bool> muted_{false};
  std::atomic<bool> disconnected_{false};
  core::CancelFunc cancelWrite_;
  std::optional<core::Fuse> writeClosed_;
  std::shared_ptr<SampleProvider> provider_;
  std::shared_ptr<SampleProvider> closedWithTrack_;
  bool closed_ = false;
  // Counts unbinds: a write that spans one may have lost packets with the binding.
  uint64_t unbinds_ = 0;
  // The sample a writer of `heldFor_` read but could not deliver before an unbind.
  std::optional<webrtc::media::Sample> held_;
  std::shared_ptr<SampleProvider> heldFor_;
  std::shared_ptr<FrameEncryptor> frameEncryptor_;
  std::function<void()> onBind_;
  std::function<void()> onUnbind_;
  std::function<void()> onWriteComplete_;

  webrtc::RTPCodecCapability codec_;
  core::SteadyTime steadyOrigin_;
  std::chrono::system_clock::time_point wallOrigin_;
};

// A track for `capability` (MIME type, clock rate, channels, fmtp line, RTCP feedback), with IDs
// drawn as "TR_..." and "ST_..." unless a simulcast ID replaces them.
core::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(webrtc::RTPCodecCapability capability,
                                                        std::vector<LocalTrackOptions> options = {});

template <typename... Opts>
  requires(sizeof...(Opts) > 0 && (std::convertible_to<Opts, LocalTrackOptions> && ...))
core::Result<std::shared_ptr<LocalTrack>> NewLocalTrack(webrtc::RTPCodecCapability capability,
                                                        Opts&&... options) {
  return NewLocalTrack(std::move(capability),
                       std::vector<LocalTrackOptions>{LocalTrackOptions(std::forward<Opts>(options))...});
}

}  // namespace ruzodoz
