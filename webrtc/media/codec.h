// Codec and RTP header-extension descriptions shared by the media engine, the SDP negotiation
// and the interceptors, with the matching rules used when two sides' codecs are compared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

enum class RTPCodecType { kUnknown = 0, kAudio = 1, kVideo = 2 };
// "audio", "video", "" for kUnknown.
std::string_view RTPCodecTypeName(RTPCodecType t);
RTPCodecType RTPCodecTypeFromName(std::string_view s);
// Video when the MIME type starts with "video/" (exact, case-sensitive), otherwise audio.
RTPCodecType RTPCodecTypeFromMimeType(std::string_view mimeType);

enum class RTPTransceiverDirection { kUnknown = 0, kSendRecv, kSendOnly, kRecvOnly, kInactive };

// One a=rtcp-fb entry: {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}, {"ccm", "fir"}.
struct RTCPFeedback {
  std::string Type;
  std::string Parameter;
  bool operator==(const RTCPFeedback&) const = default;
};

struct RTPCodecCapability {
  std::string MimeType;  // "video/VP8", "audio/opus"
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;
  std::vector<webrtc::RTCPFeedback> RTCPFeedback;
  bool operator==(const RTPCodecCapability&) const = default;
};

struct RTPCodecParameters {
  RTPCodecCapability Capability;
  uint8_t PayloadType = 0;
  bool operator==(const RTPCodecParameters&) const = default;
};

struct RTPHeaderExtensionCapability {
  std::string URI;
  bool operator==(const RTPHeaderExtensionCapability&) const = default;
};

// A negotiated extension: its URI and the ID that carries it in packets.
struct RTPHeaderExtensionParameter {
  std::string URI;
  int ID = 0;
  bool operator==(const RTPHeaderExtensionParameter&) const = default;
};

inline constexpr std::string_view kMimeTypeOpus = "audio/opus";
inline constexpr std::string_view kMimeTypeG722 = "audio/G722";
inline constexpr std::string_view kMimeTypePCMU = "audio/PCMU";
inline constexpr std::string_view kMimeTypePCMA = "audio/PCMA";
inline constexpr std::string_view kMimeTypeVP8 = "video/VP8";
inline constexpr std::string_view kMimeTypeVP9 = "video/VP9";
inline constexpr std::string_view kMimeTypeH264 = "video/H264";
inline constexpr std::string_view kMimeTypeH265 = "video/H265";
inline constexpr std::string_view kMimeTypeAV1 = "video/AV1";

inline constexpr std::string_view kAudioLevelURI = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view kSDESMidURI = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kSDESRTPStreamIDURI = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kSDESRepairedRTPStreamIDURI =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kAbsCaptureTimeURI =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr std::string_view kAbsSendTimeURI =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kTransportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kVideoOrientationURI = "urn:3gpp:video-orientation";
inline constexpr std::string_view kPlayoutDelayURI =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

inline constexpr std::string_view kTypeRTCPFBNack = "nack";
inline constexpr std::string_view kTypeRTCPFBTransportCC = "transport-cc";
inline constexpr std::string_view kTypeRTCPFBGoogREMB = "goog-remb";
inline constexpr std::string_view kTypeRTCPFBCCM = "ccm";

// True when two fmtp lines describe the same codec configuration for `mimeType`: H.264 needs the
// same packetization-mode (absent = 0) and profile (profile_idc and constraint byte of
// profile-level-id, absent = 42001f; the level may differ), VP9 the same profile-id and AV1 the
// same profile (absent = 0); for any codec, a parameter present in both must agree.
bool FmtpConsistent(std::string_view mimeType, std::string_view a, std::string_view b);

enum class CodecMatchType { kNone = 0, kPartial = 1, kExact = 2 };

// How well `needle` matches `candidate`: exact when MIME type (case-insensitive), clock rate,
// channels (0 counts as 1) agree and the fmtp lines are consistent; partial when only the fmtp
// differs.
CodecMatchType MatchCodec(const RTPCodecParameters& needle, const RTPCodecParameters& candidate);

// The best match of `needle` in `haystack` (the first exact one, else the first partial one);
// `found` receives it when given and the result is not kNone.
CodecMatchType FindCodec(const RTPCodecParameters& needle,
                         const std::vector<RTPCodecParameters>& haystack,
                         RTPCodecParameters* found = nullptr);

}  // namespace webrtc
