/*
 * Lets one source of ready RTP packets feed several senders at once. Bind matches the track's
 * codec against what a sender negotiated and stores that sender's SSRC, payload type and writer;
 * WriteRTP then sends through the stored bindings until Unbind removes them. These calls share the
 * binding list under one mutex.
 */
#include "webrtc/pc/track_local.h"

namespace webrtc {

const core::Error ErrUnsupportedCodec =
    core::Error::New("unable to start track, codec is not supported by remote");
const core::Error ErrClosedPipe = core::Error::New("io: read/write on closed pipe");
const core::Error ErrEOF = core::Error::New("EOF");

core::Result<RTPCodecParameters> ChooseCodec(const RTPCodecCapability& codec,
                                             const std::vector<RTPCodecParameters>& offered) {
  RTPCodecParameters found;
  if (FindCodec(RTPCodecParameters{codec, 0}, offered, &found) != CodecMatchType::kNone) {
    return found;
  }
  return core::Fail(ErrUnsupportedCodec);
}

TrackLocalStaticRTP::TrackLocalStaticRTP(RTPCodecCapability codec, std::string id,
                                         std::string streamID, std::string rid)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(streamID)),
      rid_(std::move(rid)) {}

RTPCodecType TrackLocalStaticRTP::Kind() const {
  return RTPCodecTypeFromMimeType(codec_.MimeType);
}

core::Result<RTPCodecParameters> TrackLocalStaticRTP::Bind(
    const std::shared_ptr<TrackLocalContext>& ctx) {
  auto chosen = ChooseCodec(codec_, ctx->CodecParameters());
  if (!chosen) return chosen;
  std::lock_guard lock(mu_);
  bindings_.push_back(Binding{ctx->ID(), ctx->SSRC(), chosen->PayloadType, ctx->WriteStream()});
  return chosen;
}

core::Error TrackLocalStaticRTP::Unbind(const std::shared_ptr<TrackLocalContext>& ctx) {
  std::lock_guard lock(mu_);
  for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
    if (it->id == ctx->ID()) {
      bindings_.erase(it);
      return {};
    }
  }
  return core::Error::New("failed to unbind track: binding not found");
}

size_t TrackLocalStaticRTP::BindingCount() const {
  std::lock_guard lock(mu_);
  return bindings_.size();
}

core::Error TrackLocalStaticRTP::WriteRTP(const rtp::Packet& packet, size_t* written) {
  std::vector<Binding> targets;
  {
    // The list is copied so that the writers run without the lock: a slow writer does not hold up
    // Bind or Unbind, but a binding removed meanwhile may still get this packet.
    std::lock_guard lock(mu_);
    targets = bindings_;
  }
  // A failure does not stop the loop. With three bindings of which the second fails, the third is
  // still written, `written` becomes 2 and the second's error is returned.
  core::Error first;
  size_t ok = 0;
  rtp::Header h = packet.header;
  for (const auto& b : targets) {
    h.ssrc = b.ssrc;
    h.payloadType = b.payloadType;
    auto r = b.writer->WriteRTP(h, packet.payload);
    if (r) {
      ++ok;
    } else if (!first) {
      first = r.error();
    }
  }
  if (written) *written = ok;
  return first;
}

}  // namespace webrtc
