/*
 * Decides how closely two codec descriptions agree, for picking a codec that both sides know.
 * FindCodec runs MatchCodec over a list; that compares MIME type, clock rate and channels first
 * and leaves the fmtp line to FmtpConsistent, which parses both lines into maps and applies a rule
 * chosen by MIME type. A difference in the first group means no match, while one in the fmtp line
 * alone still leaves a partial match. Nothing here keeps state between calls.
 */
#include "webrtc/media/codec.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

namespace webrtc {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the same text, valid only as long as that text is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "a=1;b=2" -> {a:1, b:2}, names and values lower-cased; a bare "x" maps to "".
std::map<std::string, std::string> ParseFmtp(std::string_view line) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The `<=` lets an empty line or a trailing semicolon reach substr at the very end, which yields
  // an empty part that is skipped.
  while (start <= line.size()) {
    size_t semi = line.find(';', start);
    std::string_view part = line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    part = Trim(part);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = Lower(Trim(part.substr(0, eq)));
      std::string value = eq == std::string_view::npos ? std::string() : Lower(Trim(part.substr(eq + 1)));
      // emplace does not overwrite, so the first of two equal names wins: "a=1;a=2" gives 1.
      out.emplace(std::move(key), std::move(value));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::string ValueOr(const std::map<std::string, std::string>& m, const std::string& key,
                    std::string fallback) {
  auto it = m.find(key);
  // An empty value counts as absent, so "profile-id=" also takes the fallback.
  return it == m.end() || it->second.empty() ? fallback : it->second;
}

// profile_idc and profile-iop of a profile-level-id; nullopt when it is not 6 hex digits.
std::optional<std::pair<int, int>> H264Profile(const std::string& id) {
  // Checked before std::stoi, which throws when it finds no digits to convert.
  if (id.size() != 6 || !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // "42e01f" gives 0x42 and 0xe0. The last two digits, the level, are left out and so cannot cause
  // a mismatch.
  return std::make_pair(std::stoi(id.substr(0, 2), nullptr, 16), std::stoi(id.substr(2, 2), nullptr, 16));
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

}  // namespace

std::string_view RTPCodecTypeName(RTPCodecType t) {
  switch (t) {
    case RTPCodecType::kAudio: return "audio";
    case RTPCodecType::kVideo: return "video";
    case RTPCodecType::kUnknown: break;
  }
  return "";
}

RTPCodecType RTPCodecTypeFromName(std::string_view s) {
  if (s == "audio") return RTPCodecType::kAudio;
  if (s == "video") return RTPCodecType::kVideo;
  return RTPCodecType::kUnknown;
}

RTPCodecType RTPCodecTypeFromMimeType(std::string_view mimeType) {
  return mimeType.starts_with("video/") ? RTPCodecType::kVideo : RTPCodecType::kAudio;
}

bool FmtpConsistent(std::string_view mimeType, std::string_view a, std::string_view b) {
  auto pa = ParseFmtp(a);
  auto pb = ParseFmtp(b);
  std::string mime = Lower(mimeType);
  if (mime == "video/h264") {
    if (ValueOr(pa, "packetization-mode", "0") != ValueOr(pb, "packetization-mode", "0")) return false;
    auto profA = H264Profile(ValueOr(pa, "profile-level-id", "42001f"));
    auto profB = H264Profile(ValueOr(pb, "profile-level-id", "42001f"));
    // Both must parse: two identical but malformed ids are still inconsistent.
    return profA && profB && *profA == *profB;
  }
  if (mime == "video/vp9") return ValueOr(pa, "profile-id", "0") == ValueOr(pb, "profile-id", "0");
  if (mime == "video/av1") return ValueOr(pa, "profile", "0") == ValueOr(pb, "profile", "0");
  // Going through one side is enough, since a name found on only one side is ignored. The result
  // is therefore the same with the arguments swapped.
  for (const auto& [k, v] : pa) {
    auto it = pb.find(k);
    if (it != pb.end() && it->second != v) return false;
  }
  return true;
}

CodecMatchType MatchCodec(const RTPCodecParameters& needle, const RTPCodecParameters& candidate) {
  const auto& n = needle.Capability;
  const auto& c = candidate.Capability;
  // Payload type and RTCP feedback take no part in the comparison.
  if (!EqualFold(n.MimeType, c.MimeType) || n.ClockRate != c.ClockRate) return CodecMatchType::kNone;
  // A channel count of 0 leaves it open (a track made from a file that does not say).
  if (n.Channels != 0 && c.Channels != 0 && n.Channels != c.Channels) return CodecMatchType::kNone;
  return FmtpConsistent(n.MimeType, n.SDPFmtpLine, c.SDPFmtpLine) ? CodecMatchType::kExact
                                                                   : CodecMatchType::kPartial;
}

CodecMatchType FindCodec(const RTPCodecParameters& needle,
                         const std::vector<RTPCodecParameters>& haystack, RTPCodecParameters* found) {
  const RTPCodecParameters* partial = nullptr;
  for (const auto& c : haystack) {
    auto m = MatchCodec(needle, c);
    if (m == CodecMatchType::kExact) {
      if (found) *found = c;
      return m;
    }
    // Only the first partial match is remembered, and the search goes on because a later entry may
    // be exact.
    if (m == CodecMatchType::kPartial && !partial) partial = &c;
  }
  if (partial) {
    if (found) *found = *partial;
    return CodecMatchType::kPartial;
  }
  // `found` is left untouched here.
  return CodecMatchType::kNone;
}

}  // namespace webrtc
