// The local-track contract: how a peer connection binds a track that the application feeds.
// A sender calls Bind when its transceiver is negotiated and Unbind when it stops; between the
// two the track writes RTP through the binding's writer and may read the RTCP that the remote
// side sends about it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "webrtc/media/codec.h"
#include "webrtc/rtp/packet.h"

namespace webrtc {

extern const core::Error ErrUnsupportedCodec;   // "unable to start track, codec is not supported by remote"
extern const core::Error ErrClosedPipe;         // "io: read/write on closed pipe"
extern const core::Error ErrEOF;                // "EOF"

// Where a bound track writes: into the sender's interceptor chain, then SRTP.
class TrackLocalWriter {
 public:
  virtual ~TrackLocalWriter() = default;
  // Returns the number of payload bytes written.
  virtual core::Result<size_t> WriteRTP(const rtp::Header& header,
                                        std::span<const uint8_t> payload) = 0;
  // A whole marshalled RTP packet.
  virtual core::Result<size_t> Write(std::span<const uint8_t> packet) = 0;
};

// RTCP addressed to one sender, one compound packet per read. After the binding ends, reads fail
// with ErrEOF.
class RTCPReader {
 public:
  virtual ~RTCPReader() = default;
  virtual core::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// What a sender tells the track it binds.
class TrackLocalContext {
 public:
  virtual ~TrackLocalContext() = default;
  // Unique per binding.
  virtual std::string ID() const = 0;
  // The codecs both sides agreed on for this sender, in preference order.
  virtual std::vector<RTPCodecParameters> CodecParameters() const = 0;
  virtual std::vector<RTPHeaderExtensionParameter> HeaderExtensions() const = 0;
  virtual uint32_t SSRC() const = 0;
  virtual std::shared_ptr<TrackLocalWriter> WriteStream() const = 0;
  virtual std::shared_ptr<RTCPReader> GetRTCPReader() const = 0;
};

// What every track has, sent or received: an identifier. Local tracks and remote tracks both
// meet it, so a holder of either can be given one type.
class Track {
 public:
  virtual ~Track() = default;
  virtual std::string ID() const = 0;
};

class TrackLocal : public virtual Track {
 public:
  // Picks a codec from the context (or fails with ErrUnsupportedCodec) and starts using the
  // context's writer.
  virtual core::Result<RTPCodecParameters> Bind(const std::shared_ptr<TrackLocalContext>& ctx) = 0;
  virtual core::Error Unbind(const std::shared_ptr<TrackLocalContext>& ctx) = 0;
  std::string ID() const override = 0;
  virtual std::string RID() const = 0;
  virtual std::string StreamID() const = 0;
  virtual RTPCodecType Kind() const = 0;
};

// The codec of `bindings` that matches `codec` best: an exact match first, else a partial one.
core::Result<RTPCodecParameters> ChooseCodec(const RTPCodecCapability& codec,
                                             const std::vector<RTPCodecParameters>& offered);

// A track that is given ready RTP packets and writes each to every binding, with the binding's
// SSRC and payload type.
class TrackLocalStaticRTP : public TrackLocal {
 public:
  TrackLocalStaticRTP(RTPCodecCapability codec, std::string id, std::string streamID,
                      std::string rid = "");

  core::Result<RTPCodecParameters> Bind(const std::shared_ptr<TrackLocalContext>& ctx) override;
  core::Error Unbind(const std::shared_ptr<TrackLocalContext>& ctx) override;
  std::string ID() const override { return id_; }
  std::string RID() const override { return rid_; }
  std::string StreamID() const override { return stream_id_; }
  RTPCodecType Kind() const override;

  const RTPCodecCapability& Codec() const { return codec_; }
  // Writes `packet` to every binding; the first error is returned after all were tried.
  // `written`, when given, counts the bindings that took it.
  core::Error WriteRTP(const rtp::Packet& packet, size_t* written = nullptr);
  size_t BindingCount() const;

 private:
  struct Binding {
    std::string id;
    uint32_t ssrc;
    uint8_t payloadType;
    std::shared_ptr<TrackLocalWriter> writer;
  };
  RTPCodecCapability codec_;
  std::string id_, stream_id_, rid_;
  mutable std::mutex mu_;
  std::vector<Binding> bindings_;
};

}  // namespace webrtc
