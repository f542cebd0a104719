/*
 * Translates between the attributes of one SDP media section and the engine's codec and extension
 * records. Reading walks the format list, gathers what the section says about each payload type
 * and skips formats it cannot resolve. Writing appends to the section it is given, so calling it
 * twice with the same codecs lists them twice. The codec's MIME type is split on the way out and
 * rebuilt from the section's media name on the way in.
 */
#include "webrtc/media/sdp_codecs.h"

#include <charconv>

namespace webrtc {

namespace {

// The whole string must be a number from 0 to 127: "96" gives 96, while "", "96x" and "128" give
// nullopt.
std::optional<uint8_t> PayloadType(const std::string& s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 127) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::optional<RTPCodecCapability> StaticCodec(uint8_t pt) {
  switch (pt) {
    case 0: return RTPCodecCapability{std::string(kMimeTypePCMU), 8000, 0, "", {}};
    case 8: return RTPCodecCapability{std::string(kMimeTypePCMA), 8000, 0, "", {}};
    case 9: return RTPCodecCapability{std::string(kMimeTypeG722), 8000, 0, "", {}};
    default: return std::nullopt;
  }
}

}  // namespace

std::vector<RTPCodecParameters> CodecsFromMediaDescription(const sdp::MediaDescription& m) {
  std::vector<RTPCodecParameters> out;
  for (const auto& f : m.Formats) {
    auto pt = PayloadType(f);
    if (!pt) continue;
    RTPCodecParameters c;
    c.PayloadType = *pt;
    // An explicit rtpmap wins over the static table, even for 0, 8 and 9.
    if (const auto* map = m.FindRtpMap(*pt)) {
      c.Capability.MimeType = m.Media + "/" + map->EncodingName;
      c.Capability.ClockRate = map->ClockRate;
      c.Capability.Channels = map->Channels.value_or(0);
    } else if (auto s = StaticCodec(*pt)) {
      c.Capability = *s;
    } else {
      continue;
    }
    // Set after the capability is filled, because the static branch assigns the whole struct and
    // would wipe it.
    c.Capability.SDPFmtpLine = m.FmtpFor(*pt);
    for (const auto& fb : m.FeedbackFor(*pt)) c.Capability.RTCPFeedback.push_back({fb.Type, fb.Parameter});
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<RTPHeaderExtensionParameter> HeaderExtensionsFromMediaDescription(const sdp::MediaDescription& m) {
  std::vector<RTPHeaderExtensionParameter> out;
  for (const auto& e : m.ExtMaps) out.push_back({e.URI, e.ID});
  return out;
}

void AddCodecsToMediaDescription(sdp::MediaDescription& m, const std::vector<RTPCodecParameters>& codecs) {
  for (const auto& c : codecs) {
    m.Formats.push_back(std::to_string(c.PayloadType));
    const std::string& mime = c.Capability.MimeType;
    size_t slash = mime.find('/');
    sdp::RtpMap map;
    map.PayloadType = c.PayloadType;
    // "audio/opus" has its slash at 5 and gives "opus"; a name without a slash is written whole.
    map.EncodingName = slash == std::string::npos ? mime : mime.substr(slash + 1);
    map.ClockRate = c.Capability.ClockRate;
    // An rtpmap without a channel count means one channel, so 0 and 1 are both left out, and both
    // read back as 0.
    if (c.Capability.Channels > 1) map.Channels = c.Capability.Channels;
    m.RtpMaps.push_back(std::move(map));
    if (!c.Capability.SDPFmtpLine.empty()) m.Fmtps.push_back({c.PayloadType, c.Capability.SDPFmtpLine});
    for (const auto& fb : c.Capability.RTCPFeedback) {
      // The payload type is text here because a=rtcp-fb also allows "*" for all formats.
      m.RtcpFbs.push_back({std::to_string(c.PayloadType), fb.Type, fb.Parameter});
    }
  }
}

void AddHeaderExtensionsToMediaDescription(sdp::MediaDescription& m,
                                           const std::vector<RTPHeaderExtensionParameter>& extensions) {
  for (const auto& e : extensions) {
    sdp::ExtMap x;
    x.ID = static_cast<uint16_t>(e.ID);
    x.URI = e.URI;
    m.ExtMaps.push_back(std::move(x));
  }
}

}  // namespace webrtc
