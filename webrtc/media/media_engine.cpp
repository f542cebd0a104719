/*
 * Holds the codecs and RTP header extensions a connection can offer: one codec list per media
 * kind, and one extension list shared by both kinds. Registration calls check their input and then
 * update these lists in place, while the const lookups hand out copies, so a caller's edits do not
 * reach the engine. Codecs stay in registration order, even when one is replaced. Feedback is
 * written into the codecs already held, so codecs have to be registered before the feedback meant
 * for them.
 */
#include "webrtc/media/media_engine.h"

#include <algorithm>

namespace webrtc {

const core::Error ErrUnknownCodecType = core::Error::New("codec type is neither audio nor video");
const core::Error ErrInvalidCodec = core::Error::New("invalid codec parameters");
const core::Error ErrPayloadTypeInUse = core::Error::New("payload type already registered for another media kind");
const core::Error ErrNoFreeHeaderExtensionID = core::Error::New("no free RTP header extension ID");
const core::Error ErrInvalidHeaderExtension = core::Error::New("invalid RTP header extension");

namespace {

RTPCodecParameters Codec(std::string_view mime, uint32_t clock, uint16_t channels, std::string fmtp,
                         std::vector<RTCPFeedback> fb, uint8_t pt) {
  return RTPCodecParameters{RTPCodecCapability{std::string(mime), clock, channels, std::move(fmtp), std::move(fb)}, pt};
}

// An empty parameter is the plain form of a feedback type: {"nack", ""} asks for retransmission,
// while {"nack", "pli"} reports picture loss.
std::vector<RTCPFeedback> VideoFeedback() {
  return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

// kUnknown or an empty list puts no limit on the match. Otherwise d itself must be listed; no
// direction implies another, so a list of just kRecvOnly refuses kSendOnly.
bool Allows(const std::vector<RTPTransceiverDirection>& dirs, RTPTransceiverDirection d) {
  return d == RTPTransceiverDirection::kUnknown || dirs.empty() ||
         std::find(dirs.begin(), dirs.end(), d) != dirs.end();
}

}  // namespace

std::vector<RTPCodecParameters> DefaultAudioCodecs() {
  // 0, 8 and 9 are static payload types of the RTP audio profile, while 111 is from the dynamic
  // range. G722 is given as 8000 because that is its RTP clock rate, though it samples at 16000
  // Hz.
  return {
      Codec(kMimeTypeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}, 111),
      Codec(kMimeTypeG722, 8000, 0, "", {}, 9),
      Codec(kMimeTypePCMU, 8000, 0, "", {}, 0),
      Codec(kMimeTypePCMA, 8000, 0, "", {}, 8),
  };
}

std::vector<RTPCodecParameters> DefaultVideoCodecs() {
  auto fb = VideoFeedback();
  // Payload types must differ from each other and from the audio ones: a repeat here would replace
  // the earlier entry, and a clash with audio would make RegisterDefaultCodecs fail. The H264
  // entries differ only in packetization mode and profile, so each needs its own number.
  return {
      Codec(kMimeTypeVP8, 90000, 0, "", fb, 96),
      Codec(kMimeTypeVP9, 90000, 0, "profile-id=0", fb, 98),
      Codec(kMimeTypeVP9, 90000, 0, "profile-id=2", fb, 100),
      Codec(kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", fb, 102),
      Codec(kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", fb, 127),
      Codec(kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", fb, 125),
      Codec(kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", fb, 108),
      Codec(kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032", fb, 123),
      Codec(kMimeTypeAV1, 90000, 0, "", fb, 45),
      Codec(kMimeTypeH265, 90000, 0, "", fb, 116),
  };
}

// Everything but kAudio yields the video list, so callers must reject other kinds first. The
// reference is to the member itself; writes through it change the engine.
std::vector<RTPCodecParameters>& MediaEngine::CodecsOf(RTPCodecType kind) {
  return kind == RTPCodecType::kAudio ? audio_ : video_;
}

// Stops at the first error and keeps what was added before it. If a caller had already put an
// audio codec on 96, the audio defaults would go in and VP8 would then fail with
// ErrPayloadTypeInUse.
core::Error MediaEngine::RegisterDefaultCodecs() {
  for (const auto& c : DefaultAudioCodecs()) {
    if (auto err = RegisterCodec(c, RTPCodecType::kAudio)) return err;
  }
  for (const auto& c : DefaultVideoCodecs()) {
    if (auto err = RegisterCodec(c, RTPCodecType::kVideo)) return err;
  }
  return {};
}

core::Error MediaEngine::RegisterCodec(const RTPCodecParameters& codec, RTPCodecType kind) {
  if (kind != RTPCodecType::kAudio && kind != RTPCodecType::kVideo) return ErrUnknownCodecType;
  // The payload type field in an RTP header has seven bits, hence the limit of 127.
  if (codec.Capability.MimeType.empty() || codec.PayloadType > 127) return ErrInvalidCodec;
  // Under BUNDLE one payload type can name only one codec across all sections.
  const auto& other = kind == RTPCodecType::kAudio ? video_ : audio_;
  // Runs before either list is touched, so a refused codec changes nothing.
  for (const auto& c : other) {
    if (c.PayloadType == codec.PayloadType) {
      return core::Error::Wrapping(
          "payload type " + std::to_string(codec.PayloadType) + " already registered for another media kind",
          ErrPayloadTypeInUse);
    }
  }
  auto& list = CodecsOf(kind);
  for (auto& c : list) {
    if (c.PayloadType == codec.PayloadType) {
      // The whole entry is overwritten, including feedback that RegisterFeedback had added to it;
      // its position in the list stays.
      c = codec;
      return {};
    }
  }
  list.push_back(codec);
  return {};
}

core::Error MediaEngine::RegisterHeaderExtension(const RTPHeaderExtensionCapability& extension,
                                                 RTPCodecType kind,
                                                 std::vector<RTPTransceiverDirection> directions) {
  if (kind != RTPCodecType::kAudio && kind != RTPCodecType::kVideo) return ErrUnknownCodecType;
  if (extension.URI.empty()) return ErrInvalidHeaderExtension;
  auto it = std::find_if(extensions_.begin(), extensions_.end(),
                         [&](const HeaderExtension& e) { return e.URI == extension.URI; });
  // Only a URI not seen before takes an ID, so known URIs can still be registered for the other
  // kind once all IDs are gone.
  if (it == extensions_.end()) {
    int id = 1;
    // Finds the lowest free ID. One-byte extension headers have a four-bit ID in which 0 is
    // padding and 15 is reserved; with 1 to 14 taken the loop ends at 15.
    while (id <= 14 && std::any_of(extensions_.begin(), extensions_.end(),
                                   [id](const HeaderExtension& e) { return e.ID == id; })) {
      ++id;
    }
    if (id > 14) return ErrNoFreeHeaderExtensionID;
    extensions_.push_back(HeaderExtension{extension.URI, id});
    // push_back may reallocate and invalidate the iterator, so it is set again to the new last
    // element.
    it = extensions_.end() - 1;
  }
  if (kind == RTPCodecType::kAudio) {
    // Registering again replaces the directions of this kind and leaves those of the other kind
    // alone.
    it->Audio = true;
    it->AudioDirections = std::move(directions);
  } else {
    it->Video = true;
    it->VideoDirections = std::move(directions);
  }
  return {};
}

void MediaEngine::RegisterFeedback(const RTCPFeedback& feedback, RTPCodecType kind) {
  if (kind != RTPCodecType::kAudio && kind != RTPCodecType::kVideo) return;
  for (auto& c : CodecsOf(kind)) {
    auto& fb = c.Capability.RTCPFeedback;
    if (std::find(fb.begin(), fb.end(), feedback) == fb.end()) fb.push_back(feedback);
  }
}

std::vector<RTPCodecParameters> MediaEngine::Codecs(RTPCodecType kind) const {
  if (kind == RTPCodecType::kAudio) return audio_;
  if (kind == RTPCodecType::kVideo) return video_;
  return {};
}

std::vector<RTPHeaderExtensionParameter> MediaEngine::HeaderExtensions(
    RTPCodecType kind, RTPTransceiverDirection direction) const {
  std::vector<RTPHeaderExtensionParameter> out;
  for (const auto& e : extensions_) {
    // Each kind looks at its own flag and directions; an unknown kind matches nothing.
    bool ok = kind == RTPCodecType::kAudio   ? e.Audio && Allows(e.AudioDirections, direction)
              : kind == RTPCodecType::kVideo ? e.Video && Allows(e.VideoDirections, direction)
                                             : false;
    if (ok) out.push_back(RTPHeaderExtensionParameter{e.URI, e.ID});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

std::optional<int> MediaEngine::HeaderExtensionID(std::string_view uri) const {
  for (const auto& e : extensions_) {
    if (e.URI == uri) return e.ID;
  }
  return std::nullopt;
}

// Searching audio first does not affect the result, because RegisterCodec keeps a payload type
// from being in both lists.
std::optional<std::pair<RTPCodecParameters, RTPCodecType>> MediaEngine::CodecByPayloadType(uint8_t pt) const {
  for (const auto& c : audio_) {
    if (c.PayloadType == pt) return std::make_pair(c, RTPCodecType::kAudio);
  }
  for (const auto& c : video_) {
    if (c.PayloadType == pt) return std::make_pair(c, RTPCodecType::kVideo);
  }
  return std::nullopt;
}

CodecMatchType MediaEngine::MatchCodec(const RTPCodecParameters& remote, RTPCodecType kind,
                                       RTPCodecParameters* local) const {
  // For an unknown kind Codecs returns an empty list, so FindCodec has no candidates.
  return FindCodec(remote, Codecs(kind), local);
}

}  // namespace webrtc
