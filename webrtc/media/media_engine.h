// The codecs, RTP header extensions and RTCP feedback a peer connection may negotiate. A value
// type: each peer connection takes its own copy when it is created, so it needs no lock.
//
//   webrtc::MediaEngine me;
//   if (auto err = me.RegisterDefaultCodecs()) return err;
//   me.RegisterHeaderExtension({std::string(webrtc::kAudioLevelURI)}, webrtc::RTPCodecType::kAudio);
//   me.RegisterFeedback({"nack", ""}, webrtc::RTPCodecType::kVideo);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "webrtc/media/codec.h"

namespace webrtc {

extern const core::Error ErrUnknownCodecType;         // kind is neither audio nor video
extern const core::Error ErrInvalidCodec;             // empty MIME type or payload type above 127
extern const core::Error ErrPayloadTypeInUse;         // the other kind already has this payload type
extern const core::Error ErrNoFreeHeaderExtensionID;  // all one-byte IDs 1..14 taken
extern const core::Error ErrInvalidHeaderExtension;   // empty URI

// The stack's default codecs (no RTX: retransmissions reuse the media SSRC).
std::vector<RTPCodecParameters> DefaultAudioCodecs();
std::vector<RTPCodecParameters> DefaultVideoCodecs();

class MediaEngine {
 public:
  core::Error RegisterDefaultCodecs();
  // A codec with the payload type of one already registered for `kind` replaces it.
  core::Error RegisterCodec(const RTPCodecParameters& codec, RTPCodecType kind);
  // IDs are given out from 1 in registration order; a URI registered for both kinds keeps one ID.
  // `directions` empty means every direction.
  core::Error RegisterHeaderExtension(const RTPHeaderExtensionCapability& extension,
                                      RTPCodecType kind,
                                      std::vector<RTPTransceiverDirection> directions = {});
  // Adds `feedback` to every codec of `kind` registered so far that lacks it.
  void RegisterFeedback(const RTCPFeedback& feedback, RTPCodecType kind);

  std::vector<RTPCodecParameters> Codecs(RTPCodecType kind) const;
  // Extensions of `kind` usable in `direction` (kUnknown: all), in ID order.
  std::vector<RTPHeaderExtensionParameter> HeaderExtensions(
      RTPCodecType kind, RTPTransceiverDirection direction = RTPTransceiverDirection::kUnknown) const;
  // The ID given to `uri`, if it was registered for any kind.
  std::optional<int> HeaderExtensionID(std::string_view uri) const;
  // The registered codec with this payload type, of either kind.
  std::optional<std::pair<RTPCodecParameters, RTPCodecType>> CodecByPayloadType(uint8_t pt) const;
  // Best match of a remote codec among the codecs of `kind` (see FindCodec).
  CodecMatchType MatchCodec(const RTPCodecParameters& remote, RTPCodecType kind,
                            RTPCodecParameters* local = nullptr) const;

 private:
  struct HeaderExtension {
    std::string URI;
    int ID = 0;
    bool Audio = false;
    bool Video = false;
    std::vector<RTPTransceiverDirection> AudioDirections;
    std::vector<RTPTransceiverDirection> VideoDirections;
  };
  std::vector<RTPCodecParameters>& CodecsOf(RTPCodecType kind);
  std::vector<RTPCodecParameters> audio_;
  std::vector<RTPCodecParameters> video_;
  std::vector<HeaderExtension> extensions_;
};

}  // namespace webrtc
