/*
 * Turns SDP text into typed descriptions and back. Parse walks the lines and passes each attribute
 * to the session or to the current media section, where small parsers fill typed fields; an
 * attribute none of them claims stays in Attributes. AllAttributes rebuilds the list from typed
 * fields and leftovers, and both Marshal and AttributeValue read it. An attribute that gains a
 * typed field therefore has to be added on the parsing and the writing side, or it disappears from
 * the output. The small parsers return nullopt on bad input, which ends the whole parse with an
 * error.
 */
#include "webrtc/sdp/sdp.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace webrtc::sdp {

// Parse wraps this in each of its failures, adding the line number and reason.
const core::Error ErrInvalidSDP = core::Error::New("invalid SDP");
const core::Error ErrInvalidCandidate = core::Error::New("invalid ICE candidate");

namespace {

constexpr std::string_view kCRLF = "\r\n";

// Strips spaces and tabs only; the result is a view into the caller's text, so it must not outlive
// that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on runs of spaces and tabs and never yields an empty field: " a  b " gives "a" and "b",
// and blank input gives an empty vector. The views point into `s`.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Splits off the first field; `rest` is what follows it, trimmed.
std::string_view FirstField(std::string_view s, std::string_view* rest) {
  s = Trim(s);
  size_t sp = s.find_first_of(" \t");
  if (sp == std::string_view::npos) {
    *rest = {};
    return s;
  }
  *rest = Trim(s.substr(sp + 1));
  return s.substr(0, sp);
}

// Unlike Fields, this keeps empty pieces: "a;;b" gives "a", "" and "b", and empty input gives one
// empty piece. Callers must reject empties themselves where they are not allowed.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Accepts plain decimal digits that fill the whole string and fit in T. As uint16_t, "9" parses,
// while "70000" overflows and "9x" leaves a tail, so both give nullopt.
template <typename T>
std::optional<T> ParseUint(std::string_view s) {
  // The sign check matters for ParseUint<int>, used for the version, because from_chars would
  // accept a leading minus there.
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// RTP payload types have seven bits, so 128 and above are refused even though they would fit in
// the uint8_t returned.
std::optional<uint8_t> ParsePayloadType(std::string_view s) {
  auto v = ParseUint<uint16_t>(s);
  if (!v || *v > 127) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// Parse failures carry a short reason; the caller adds the line number.
struct ParseError {
  std::string reason;
};

std::optional<Connection> ParseConnection(std::string_view v) {
  auto f = Fields(v);
  if (f.size() != 3) return std::nullopt;
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

std::string ConnectionText(const Connection& c) {
  return c.NetworkType + " " + c.AddressType + " " + c.Address;
}

std::optional<Fingerprint> ParseFingerprint(std::string_view v) {
  auto f = Fields(v);
  if (f.size() != 2) return std::nullopt;
  return Fingerprint{std::string(f[0]), std::string(f[1])};
}

// "111 opus/48000/2" gives payload type 111, name "opus", clock rate 48000 and Channels 2. Without
// the third part Channels stays unset, which lets RtpMapText write the line back without it.
std::optional<RtpMap> ParseRtpMap(std::string_view v) {
  std::string_view rest;
  auto pt = ParsePayloadType(FirstField(v, &rest));
  // Anything after the encoding, such as "96 VP8/90000 x", fails here instead of ending up inside
  // the last number.
  if (!pt || rest.empty() || rest.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  auto parts = Split(rest, '/');
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return std::nullopt;
  RtpMap m;
  m.PayloadType = *pt;
  m.EncodingName = std::string(parts[0]);
  auto rate = ParseUint<uint32_t>(parts[1]);
  if (!rate) return std::nullopt;
  m.ClockRate = *rate;
  if (parts.size() == 3) {
    auto ch = ParseUint<uint16_t>(parts[2]);
    if (!ch) return std::nullopt;
    m.Channels = *ch;
  }
  return m;
}

// The parameters are kept as one unparsed string, and an fmtp with a payload type but no
// parameters is accepted.
std::optional<Fmtp> ParseFmtp(std::string_view v) {
  std::string_view rest;
  auto pt = ParsePayloadType(FirstField(v, &rest));
  if (!pt) return std::nullopt;
  return Fmtp{*pt, std::string(rest)};
}

// The payload type stays text because "*" is allowed and stands for all formats of the section. "*
// nack pli" gives type "nack" and parameter "pli"; the parameter may be empty.
std::optional<RtcpFb> ParseRtcpFb(std::string_view v) {
  std::string_view rest;
  std::string_view pt = FirstField(v, &rest);
  if (pt != "*" && !ParsePayloadType(pt)) return std::nullopt;
  std::string_view param;
  std::string_view type = FirstField(rest, &param);
  if (type.empty()) return std::nullopt;
  return RtcpFb{std::string(pt), std::string(type), std::string(param)};
}

// Reads "id[/direction] uri [attributes]". For "3/sendonly" the ID is 3 and Dir is kSendOnly; with
// no slash Dir keeps its default.
std::optional<ExtMap> ParseExtMap(std::string_view v) {
  std::string_view rest;
  std::string_view idDir = FirstField(v, &rest);
  ExtMap e;
  size_t slash = idDir.find('/');
  // With no slash, `slash` is npos and substr returns the whole field, so one call covers both
  // forms.
  auto id = ParseUint<uint16_t>(idDir.substr(0, slash));
  if (!id || *id == 0 || *id > 255) return std::nullopt;  // 15 is reserved but some peers send it
  e.ID = *id;
  if (slash != std::string_view::npos) {
    e.Dir = DirectionFromName(idDir.substr(slash + 1));
    if (e.Dir == Direction::kUnspecified) return std::nullopt;
  }
  std::string_view attrs;
  std::string_view uri = FirstField(rest, &attrs);
  if (uri.empty()) return std::nullopt;
  e.URI = std::string(uri);
  e.ExtensionAttributes = std::string(attrs);
  return e;
}

// "1234 cname:abc" gives ID 1234, Attribute "cname" and Value "abc". An SSRC with no attribute
// after it is an error.
std::optional<Ssrc> ParseSsrc(std::string_view v) {
  std::string_view rest;
  auto id = ParseUint<uint32_t>(FirstField(v, &rest));
  if (!id || rest.empty()) return std::nullopt;
  Ssrc s;
  s.ID = *id;
  // Splitting at the first colon leaves later colons in the value. HasValue tells "name:" from
  // "name", so each is written back as it came.
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    s.Attribute = std::string(rest);
  } else {
    s.Attribute = std::string(rest.substr(0, colon));
    s.Value = std::string(rest.substr(colon + 1));
    s.HasValue = true;
  }
  if (s.Attribute.empty()) return std::nullopt;
  return s;
}

// A group that names its semantics but lists no SSRCs is accepted; one bad SSRC rejects the whole
// group.
std::optional<SsrcGroup> ParseSsrcGroup(std::string_view v) {
  auto f = Fields(v);
  if (f.empty()) return std::nullopt;
  SsrcGroup g;
  g.Semantics = std::string(f[0]);
  for (size_t i = 1; i < f.size(); ++i) {
    auto id = ParseUint<uint32_t>(f[i]);
    if (!id) return std::nullopt;
    g.SSRCs.push_back(*id);
  }
  return g;
}

// Restrictions are kept as raw text and may be empty, but the direction has to be exactly "send"
// or "recv".
std::optional<Rid> ParseRid(std::string_view v) {
  std::string_view rest;
  std::string_view id = FirstField(v, &rest);
  std::string_view restr;
  std::string_view dir = FirstField(rest, &restr);
  if (id.empty() || (dir != "send" && dir != "recv")) return std::nullopt;
  return Rid{std::string(id), std::string(dir), std::string(restr)};
}

// Semicolons separate streams and commas separate the alternatives of one stream. "1,~2;3" gives
// two streams: the first holds rid 1 and a paused rid 2, the second holds rid 3.
std::optional<SimulcastList> ParseSimulcastList(std::string_view v) {
  SimulcastList list;
  for (auto stream : Split(v, ';')) {
    std::vector<SimulcastStream> alts;
    for (auto alt : Split(stream, ',')) {
      SimulcastStream s;
      if (!alt.empty() && alt.front() == '~') {
        s.Paused = true;
        alt.remove_prefix(1);
      }
      // Catches empty entries such as "1;;2" as well as a lone "~". A successful parse therefore
      // never returns an empty list or an empty stream, and SimulcastText relies on that to tell
      // whether a direction is present.
      if (alt.empty()) return std::nullopt;
      s.Rid = std::string(alt);
      alts.push_back(std::move(s));
    }
    list.push_back(std::move(alts));
  }
  return list;
}

std::string SimulcastListText(const SimulcastList& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ';';
    for (size_t j = 0; j < list[i].size(); ++j) {
      if (j) out += ',';
      if (list[i][j].Paused) out += '~';
      out += list[i][j].Rid;
    }
  }
  return out;
}

// Takes one or two direction and list pairs, so only two or four fields pass: "send 1;2 recv 3"
// has four. Either direction may come first, but naming one twice fails.
std::optional<Simulcast> ParseSimulcast(std::string_view v) {
  auto f = Fields(v);
  if (f.empty() || f.size() % 2 != 0 || f.size() > 4) return std::nullopt;
  Simulcast sc;
  bool haveSend = false, haveRecv = false;
  for (size_t i = 0; i < f.size(); i += 2) {
    auto list = ParseSimulcastList(f[i + 1]);
    if (!list) return std::nullopt;
    if (f[i] == "send" && !haveSend) {
      sc.Send = std::move(*list);
      haveSend = true;
    } else if (f[i] == "recv" && !haveRecv) {
      sc.Recv = std::move(*list);
      haveRecv = true;
    } else {
      return std::nullopt;
    }
  }
  return sc;
}

// An empty list means the direction is absent. Send is written first whatever order was parsed.
std::string SimulcastText(const Simulcast& sc) {
  std::string out;
  if (!sc.Send.empty()) out += "send " + SimulcastListText(sc.Send);
  if (!sc.Recv.empty()) {
    if (!out.empty()) out += ' ';
    out += "recv " + SimulcastListText(sc.Recv);
  }
  return out;
}

// The track ID is optional; when absent it is stored as an empty string, which AllAttributes uses
// to leave it out again.
std::optional<Msid> ParseMsid(std::string_view v) {
  auto f = Fields(v);
  if (f.empty() || f.size() > 2) return std::nullopt;
  return Msid{std::string(f[0]), f.size() == 2 ? std::string(f[1]) : std::string()};
}

std::optional<Group> ParseGroup(std::string_view v) {
  auto f = Fields(v);
  if (f.empty()) return std::nullopt;
  Group g;
  g.Semantics = std::string(f[0]);
  for (size_t i = 1; i < f.size(); ++i) g.IDs.emplace_back(f[i]);
  return g;
}

Attribute MakeAttr(std::string key, std::string value) {
  return Attribute{std::move(key), std::move(value), true};
}
Attribute MakeFlag(std::string key) { return Attribute{std::move(key), {}, false}; }

// HasValue, not an empty Value, decides on the colon, so "a=x:" and "a=x" both survive a round
// trip.
std::string AttributeLine(const Attribute& a) {
  std::string out = "a=" + a.Key;
  if (a.HasValue) out += ":" + a.Value;
  return out;
}

// Session- and media-level attributes that both levels share.
bool ApplyCommon(const Attribute& a, std::string& iceUfrag, std::string& icePwd,
                 std::string& iceOptions, std::vector<Fingerprint>& fps, std::string& setup,
                 bool& allowMixed, std::optional<ParseError>& err) {
  if (a.Key == "extmap-allow-mixed" && !a.HasValue) {
    allowMixed = true;
    return true;
  }
  // The attributes below need a value. A bare "a=setup" is not claimed and ends up as a plain
  // attribute.
  if (!a.HasValue) return false;
  auto single = [&](std::string& field) {
    if (!field.empty()) return false;  // a second one stays a plain attribute
    std::string_view v = Trim(a.Value);
    // An empty field means "not seen yet" in the check above, so an empty value has to be an error
    // and cannot be stored.
    if (v.empty()) {
      err = ParseError{"empty " + a.Key};
      return true;
    }
    field = std::string(v);
    return true;
  };
  if (a.Key == "ice-ufrag") return single(iceUfrag);
  if (a.Key == "ice-pwd") return single(icePwd);
  if (a.Key == "ice-options") return single(iceOptions);
  if (a.Key == "setup") return single(setup);
  // Fingerprints may repeat, and each one is added to the list.
  if (a.Key == "fingerprint") {
    auto fp = ParseFingerprint(a.Value);
    if (!fp) {
      err = ParseError{"bad fingerprint"};
      return true;
    }
    fps.push_back(std::move(*fp));
    return true;
  }
  return false;
}

// ApplyCommon returns true when it has dealt with the attribute, even if that ended in an error,
// so `err` is returned as it stands. It takes `a` by const reference, which leaves it intact to be
// moved into Attributes further down.
std::optional<ParseError> ApplySessionAttribute(SessionDescription& sd, Attribute a) {
  std::optional<ParseError> err;
  if (ApplyCommon(a, sd.IceUfrag, sd.IcePwd, sd.IceOptions, sd.Fingerprints, sd.Setup,
                  sd.ExtmapAllowMixed, err)) {
    return err;
  }
  if (a.Key == "ice-lite" && !a.HasValue) {
    sd.IceLite = true;
  } else if (a.Key == "group" && a.HasValue) {
    auto g = ParseGroup(a.Value);
    if (!g) return ParseError{"bad group"};
    sd.Groups.push_back(std::move(*g));
  } else if (a.Key == "msid-semantic" && a.HasValue && !sd.MsidSemanticAttr) {
    // Only the first msid-semantic is parsed. A repeat fails this condition and is kept as a plain
    // attribute.
    auto f = Fields(a.Value);
    if (f.empty()) return ParseError{"bad msid-semantic"};
    MsidSemantic ms;
    ms.Semantic = std::string(f[0]);
    for (size_t i = 1; i < f.size(); ++i) ms.IDs.emplace_back(f[i]);
    sd.MsidSemanticAttr = std::move(ms);
  } else {
    // Attributes typed only at media level, such as a direction flag, are also kept here as plain
    // attributes when they appear before the first m= line.
    sd.Attributes.push_back(std::move(a));
  }
  return std::nullopt;
}

std::optional<ParseError> ApplyMediaAttribute(MediaDescription& m, Attribute a) {
  std::optional<ParseError> err;
  if (ApplyCommon(a, m.IceUfrag, m.IcePwd, m.IceOptions, m.Fingerprints, m.Setup,
                  m.ExtmapAllowMixed, err)) {
    return err;
  }
  // `k` and `v` refer to the strings inside `a`, so neither may be read once `a` has been moved
  // into Attributes.
  const std::string& k = a.Key;
  std::string_view v = a.Value;
  if (!a.HasValue) {
    Direction d = DirectionFromName(k);
    // The first direction flag wins. A second one matches no later branch and is kept as a plain
    // attribute.
    if (d != Direction::kUnspecified && m.Dir == Direction::kUnspecified) {
      m.Dir = d;
    } else if (k == "rtcp-mux") {
      m.RtcpMux = true;
    } else if (k == "rtcp-rsize") {
      m.RtcpRsize = true;
    } else if (k == "end-of-candidates") {
      m.EndOfCandidates = true;
    } else {
      m.Attributes.push_back(std::move(a));
    }
    return std::nullopt;
  }
  // The conditions on unset fields, here and for simulcast, sctp-port and max-message-size, let
  // the first occurrence fill the field while repeats fall through to Attributes. Repeatable
  // attributes such as rtpmap have no such condition and are appended.
  if (k == "mid" && m.Mid.empty()) {
    v = Trim(v);
    if (v.empty()) return ParseError{"empty mid"};
    m.Mid = std::string(v);
  } else if (k == "msid") {
    auto x = ParseMsid(v);
    if (!x) return ParseError{"bad msid"};
    m.Msids.push_back(std::move(*x));
  } else if (k == "rtpmap") {
    auto x = ParseRtpMap(v);
    if (!x) return ParseError{"bad rtpmap"};
    m.RtpMaps.push_back(std::move(*x));
  } else if (k == "fmtp") {
    auto x = ParseFmtp(v);
    if (!x) return ParseError{"bad fmtp"};
    m.Fmtps.push_back(std::move(*x));
  } else if (k == "rtcp-fb") {
    auto x = ParseRtcpFb(v);
    if (!x) return ParseError{"bad rtcp-fb"};
    m.RtcpFbs.push_back(std::move(*x));
  } else if (k == "extmap") {
    auto x = ParseExtMap(v);
    if (!x) return ParseError{"bad extmap"};
    m.ExtMaps.push_back(std::move(*x));
  } else if (k == "ssrc") {
    auto x = ParseSsrc(v);
    if (!x) return ParseError{"bad ssrc"};
    m.Ssrcs.push_back(std::move(*x));
  } else if (k == "ssrc-group") {
    auto x = ParseSsrcGroup(v);
    if (!x) return ParseError{"bad ssrc-group"};
    m.SsrcGroups.push_back(std::move(*x));
  } else if (k == "rid") {
    auto x = ParseRid(v);
    if (!x) return ParseError{"bad rid"};
    m.Rids.push_back(std::move(*x));
  } else if (k == "simulcast" && !m.SimulcastAttr) {
    auto x = ParseSimulcast(v);
    if (!x) return ParseError{"bad simulcast"};
    m.SimulcastAttr = std::move(*x);
  } else if (k == "sctp-port" && !m.SctpPort) {
    auto x = ParseUint<uint16_t>(Trim(v));
    if (!x) return ParseError{"bad sctp-port"};
    m.SctpPort = *x;
  } else if (k == "max-message-size" && !m.MaxMessageSize) {
    auto x = ParseUint<uint64_t>(Trim(v));
    if (!x) return ParseError{"bad max-message-size"};
    m.MaxMessageSize = *x;
  } else if (k == "candidate") {
    // The value arrives without its "candidate:" prefix, a form ParseCandidate accepts. Its
    // detailed reason is dropped here in favour of the short one.
    auto x = ParseCandidate(v);
    if (!x) return ParseError{"bad candidate"};
    m.Candidates.push_back(std::move(*x));
  } else {
    m.Attributes.push_back(std::move(a));
  }
  return std::nullopt;
}

// "audio 9/2 RTP/AVP 0 8" gives Port 9, PortCount 2 and Formats "0" and "8". The format list may
// be empty.
std::optional<MediaDescription> ParseMediaLine(std::string_view v) {
  auto f = Fields(v);
  if (f.size() < 3) return std::nullopt;
  MediaDescription m;
  m.Media = std::string(f[0]);
  size_t slash = f[1].find('/');
  auto port = ParseUint<uint16_t>(f[1].substr(0, slash));
  if (!port) return std::nullopt;
  m.Port = *port;
  if (slash != std::string_view::npos) {
    auto count = ParseUint<uint16_t>(f[1].substr(slash + 1));
    if (!count) return std::nullopt;
    m.PortCount = *count;
  }
  m.Proto = std::string(f[2]);
  // Formats stay text because they need not be numbers; a data channel section uses a name such as
  // "webrtc-datachannel".
  for (size_t i = 3; i < f.size(); ++i) m.Formats.emplace_back(f[i]);
  return m;
}

// All six fields are required. The session ID and version are 64-bit, so longer numbers are
// refused.
std::optional<Origin> ParseOrigin(std::string_view v) {
  auto f = Fields(v);
  if (f.size() != 6) return std::nullopt;
  auto id = ParseUint<uint64_t>(f[1]);
  auto ver = ParseUint<uint64_t>(f[2]);
  if (!id || !ver) return std::nullopt;
  return Origin{std::string(f[0]), *id, *ver, std::string(f[3]), std::string(f[4]),
                std::string(f[5])};
}

void WriteLine(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  out += value;
  out += kCRLF;
}

// Counterpart of ApplyCommon for both levels. It leaves out extmap-allow-mixed, which each
// AllAttributes writes itself at a later position.
void AppendCommon(std::vector<Attribute>& out, const std::string& ufrag, const std::string& pwd,
                  const std::string& options, const std::vector<Fingerprint>& fps,
                  const std::string& setup) {
  if (!ufrag.empty()) out.push_back(MakeAttr("ice-ufrag", ufrag));
  if (!pwd.empty()) out.push_back(MakeAttr("ice-pwd", pwd));
  if (!options.empty()) out.push_back(MakeAttr("ice-options", options));
  for (const auto& fp : fps) out.push_back(MakeAttr("fingerprint", fp.Algorithm + " " + fp.Value));
  if (!setup.empty()) out.push_back(MakeAttr("setup", setup));
}

std::string RtpMapText(const RtpMap& r) {
  std::string s = std::to_string(r.PayloadType) + " " + r.EncodingName + "/" +
                  std::to_string(r.ClockRate);
  if (r.Channels) s += "/" + std::to_string(*r.Channels);
  return s;
}

std::string RtcpFbText(const RtcpFb& f) {
  std::string s = f.PayloadType + " " + f.Type;
  if (!f.Parameter.empty()) s += " " + f.Parameter;
  return s;
}

std::string FmtpText(const Fmtp& f) {
  std::string s = std::to_string(f.PayloadType);
  if (!f.Parameters.empty()) s += " " + f.Parameters;
  return s;
}

// A flag that is present gives an empty string, while nullopt means the attribute is absent.
std::optional<std::string> FirstValue(const std::vector<Attribute>& attrs, std::string_view key) {
  for (const auto& a : attrs) {
    if (a.Key == key) return a.Value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv: return "sendrecv";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kInactive: return "inactive";
    // Unspecified has no SDP name. Callers here test for it first, so the empty string never
    // becomes an attribute.
    case Direction::kUnspecified: break;
  }
  return "";
}

// The match is exact and case-sensitive. kUnspecified doubles as "not a direction", which the
// extmap and media flag parsing depend on.
Direction DirectionFromName(std::string_view s) {
  if (s == "sendrecv") return Direction::kSendRecv;
  if (s == "sendonly") return Direction::kSendOnly;
  if (s == "recvonly") return Direction::kRecvOnly;
  if (s == "inactive") return Direction::kInactive;
  return Direction::kUnspecified;
}

// ---- candidates -------------------------------------------------------------------------------

core::Result<Candidate> ParseCandidate(std::string_view text) {
  auto fail = [](std::string reason) {
    return core::Fail(core::Error::Wrapping("invalid ICE candidate: " + reason, ErrInvalidCandidate));
  };
  text = Trim(text);
  // Accepts a full "a=candidate:" line, the "candidate:" form or the bare value. The order
  // matters, since the second prefix only shows once "a=" is gone.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto f = Fields(text);
  // Eight fields are fixed: foundation, component, protocol, priority, address, port, the word
  // "typ" and the type. Name and value pairs follow from index 8.
  if (f.size() < 8) return fail("too few fields");
  Candidate c;
  c.Foundation = std::string(f[0]);
  auto comp = ParseUint<uint16_t>(f[1]);
  if (!comp) return fail("bad component");
  c.Component = *comp;
  c.Protocol = std::string(f[2]);
  auto prio = ParseUint<uint32_t>(f[3]);
  if (!prio) return fail("bad priority");
  c.Priority = *prio;
  c.Address = std::string(f[4]);
  auto port = ParseUint<uint16_t>(f[5]);
  if (!port) return fail("bad port");
  c.Port = *port;
  if (f[6] != "typ") return fail("missing typ");
  c.Type = std::string(f[7]);
  // With 11 fields, three remain after the fixed eight and one name would lack its value, so the
  // candidate is refused. The loop below can then always read f[i + 1].
  if ((f.size() - 8) % 2 != 0) return fail("odd extension fields");
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    // A known name that appears twice keeps its last value.
    std::string_view k = f[i], v = f[i + 1];
    if (k == "raddr") {
      c.RelatedAddress = std::string(v);
    } else if (k == "rport") {
      auto p = ParseUint<uint16_t>(v);
      if (!p) return fail("bad rport");
      c.RelatedPort = *p;
    } else if (k == "tcptype") {
      c.TCPType = std::string(v);
    } else if (k == "generation") {
      auto g = ParseUint<uint32_t>(v);
      if (!g) return fail("bad generation");
      c.Generation = *g;
    } else if (k == "ufrag") {
      c.Ufrag = std::string(v);
    } else if (k == "network-id") {
      auto n = ParseUint<uint32_t>(v);
      if (!n) return fail("bad network-id");
      c.NetworkID = *n;
    } else if (k == "network-cost") {
      auto n = ParseUint<uint32_t>(v);
      if (!n) return fail("bad network-cost");
      c.NetworkCost = *n;
    } else {
      // Unknown pairs are kept in order, duplicates included, so Marshal can write them back.
      c.Extensions.emplace_back(std::string(k), std::string(v));
    }
  }
  return c;
}

// Returns the "candidate:" form without "a=". Known extensions come in a fixed order ahead of the
// unknown ones, so parsed text may come back with its pairs rearranged.
std::string Candidate::Marshal() const {
  std::string s = "candidate:" + Foundation + " " + std::to_string(Component) + " " + Protocol +
                  " " + std::to_string(Priority) + " " + Address + " " + std::to_string(Port) +
                  " typ " + Type;
  if (RelatedAddress) s += " raddr " + *RelatedAddress;
  if (RelatedPort) s += " rport " + std::to_string(*RelatedPort);
  if (!TCPType.empty()) s += " tcptype " + TCPType;
  if (Generation) s += " generation " + std::to_string(*Generation);
  if (!Ufrag.empty()) s += " ufrag " + Ufrag;
  if (NetworkID) s += " network-id " + std::to_string(*NetworkID);
  if (NetworkCost) s += " network-cost " + std::to_string(*NetworkCost);
  for (const auto& [k, v] : Extensions) s += " " + k + " " + v;
  return s;
}

// ---- media description ------------------------------------------------------------------------

const RtpMap* MediaDescription::FindRtpMap(uint8_t pt) const {
  // The first match wins. The pointer refers to an element of RtpMaps and is invalid once that
  // vector grows or is replaced.
  for (const auto& r : RtpMaps) {
    if (r.PayloadType == pt) return &r;
  }
  return nullptr;
}

std::string MediaDescription::FmtpFor(uint8_t pt) const {
  // Only the first fmtp for the payload type is returned. An empty result can mean no fmtp at all
  // or one without parameters.
  for (const auto& f : Fmtps) {
    if (f.PayloadType == pt) return f.Parameters;
  }
  return {};
}

// Includes "*" entries along with those for this payload type, in stored order. The comparison is
// on text, hence the conversion of `pt`.
std::vector<RtcpFb> MediaDescription::FeedbackFor(uint8_t pt) const {
  std::vector<RtcpFb> out;
  std::string pts = std::to_string(pt);
  for (const auto& f : RtcpFbs) {
    if (f.PayloadType == "*" || f.PayloadType == pts) out.push_back(f);
  }
  return out;
}

// Builds a new list on every call from the typed fields, then the plain attributes, then the
// candidates. The output order is fixed here and does not follow the order of the parsed text.
std::vector<Attribute> MediaDescription::AllAttributes() const {
  std::vector<Attribute> out;
  AppendCommon(out, IceUfrag, IcePwd, IceOptions, Fingerprints, Setup);
  if (!Mid.empty()) out.push_back(MakeAttr("mid", Mid));
  for (const auto& e : ExtMaps) {
    std::string v = std::to_string(e.ID);
    if (e.Dir != Direction::kUnspecified) v += "/" + std::string(DirectionName(e.Dir));
    v += " " + e.URI;
    if (!e.ExtensionAttributes.empty()) v += " " + e.ExtensionAttributes;
    out.push_back(MakeAttr("extmap", std::move(v)));
  }
  if (ExtmapAllowMixed) out.push_back(MakeFlag("extmap-allow-mixed"));
  if (Dir != Direction::kUnspecified) out.push_back(MakeFlag(std::string(DirectionName(Dir))));
  for (const auto& ms : Msids) {
    out.push_back(MakeAttr("msid", ms.TrackID.empty() ? ms.StreamID : ms.StreamID + " " + ms.TrackID));
  }
  if (RtcpMux) out.push_back(MakeFlag("rtcp-mux"));
  if (RtcpRsize) out.push_back(MakeFlag("rtcp-rsize"));

  // Codec lines grouped per payload type, in the order of the m= line.
  std::vector<bool> rtpmapDone(RtpMaps.size()), fbDone(RtcpFbs.size()), fmtpDone(Fmtps.size());
  // Wildcard feedback belongs to no single format, so it goes ahead of the per-format groups and
  // is marked done to keep it out of the later passes.
  for (size_t i = 0; i < RtcpFbs.size(); ++i) {
    if (RtcpFbs[i].PayloadType == "*") {
      out.push_back(MakeAttr("rtcp-fb", RtcpFbText(RtcpFbs[i])));
      fbDone[i] = true;
    }
  }
  std::set<std::string> seenFormats;
  // With formats "111 96", the rtpmap, rtcp-fb and fmtp lines of 111 all come before those of 96,
  // even if RtpMaps holds 96 first. The done flags ensure that no entry is written twice.
  for (const auto& fmt : Formats) {
    if (!seenFormats.insert(fmt).second) continue;
    for (size_t i = 0; i < RtpMaps.size(); ++i) {
      if (!rtpmapDone[i] && std::to_string(RtpMaps[i].PayloadType) == fmt) {
        out.push_back(MakeAttr("rtpmap", RtpMapText(RtpMaps[i])));
        rtpmapDone[i] = true;
      }
    }
    for (size_t i = 0; i < RtcpFbs.size(); ++i) {
      if (!fbDone[i] && RtcpFbs[i].PayloadType == fmt) {
        out.push_back(MakeAttr("rtcp-fb", RtcpFbText(RtcpFbs[i])));
        fbDone[i] = true;
      }
    }
    for (size_t i = 0; i < Fmtps.size(); ++i) {
      if (!fmtpDone[i] && std::to_string(Fmtps[i].PayloadType) == fmt) {
        out.push_back(MakeAttr("fmtp", FmtpText(Fmtps[i])));
        fmtpDone[i] = true;
      }
    }
  }
  // Entries whose payload type is not on the m= line are still written, so no parsed codec line is
  // lost.
  for (size_t i = 0; i < RtpMaps.size(); ++i) {
    if (!rtpmapDone[i]) out.push_back(MakeAttr("rtpmap", RtpMapText(RtpMaps[i])));
  }
  for (size_t i = 0; i < RtcpFbs.size(); ++i) {
    if (!fbDone[i]) out.push_back(MakeAttr("rtcp-fb", RtcpFbText(RtcpFbs[i])));
  }
  for (size_t i = 0; i < Fmtps.size(); ++i) {
    if (!fmtpDone[i]) out.push_back(MakeAttr("fmtp", FmtpText(Fmtps[i])));
  }

  for (const auto& g : SsrcGroups) {
    std::string v = g.Semantics;
    for (uint32_t s : g.SSRCs) v += " " + std::to_string(s);
    out.push_back(MakeAttr("ssrc-group", std::move(v)));
  }
  for (const auto& s : Ssrcs) {
    std::string v = std::to_string(s.ID) + " " + s.Attribute;
    if (s.HasValue) v += ":" + s.Value;
    out.push_back(MakeAttr("ssrc", std::move(v)));
  }
  for (const auto& r : Rids) {
    std::string v = r.ID + " " + r.Direction;
    if (!r.Restrictions.empty()) v += " " + r.Restrictions;
    out.push_back(MakeAttr("rid", std::move(v)));
  }
  if (SimulcastAttr) out.push_back(MakeAttr("simulcast", SimulcastText(*SimulcastAttr)));
  if (SctpPort) out.push_back(MakeAttr("sctp-port", std::to_string(*SctpPort)));
  if (MaxMessageSize) out.push_back(MakeAttr("max-message-size", std::to_string(*MaxMessageSize)));
  out.insert(out.end(), Attributes.begin(), Attributes.end());
  for (const auto& c : Candidates) {
    std::string text = c.Marshal();
    // Marshal puts "candidate:" in front, and AttributeLine adds the key and colon again, so the
    // prefix is cut off here to avoid doubling it.
    out.push_back(MakeAttr("candidate", text.substr(std::string_view("candidate:").size())));
  }
  // Written last, after the candidates it closes.
  if (EndOfCandidates) out.push_back(MakeFlag("end-of-candidates"));
  return out;
}

std::optional<std::string> MediaDescription::AttributeValue(std::string_view key) const {
  // Searches the rebuilt list, so typed attributes such as "mid" are found as well as plain ones.
  // Every call builds that whole list; code that needs several values should call AllAttributes
  // once.
  return FirstValue(AllAttributes(), key);
}

// ---- session description ----------------------------------------------------------------------

std::vector<Attribute> SessionDescription::AllAttributes() const {
  std::vector<Attribute> out;
  if (IceLite) out.push_back(MakeFlag("ice-lite"));
  AppendCommon(out, IceUfrag, IcePwd, IceOptions, Fingerprints, Setup);
  for (const auto& g : Groups) {
    std::string v = g.Semantics;
    for (const auto& id : g.IDs) v += " " + id;
    out.push_back(MakeAttr("group", std::move(v)));
  }
  if (ExtmapAllowMixed) out.push_back(MakeFlag("extmap-allow-mixed"));
  if (MsidSemanticAttr) {
    // The leading space produces the customary "a=msid-semantic: WMS" form. Parsing ignores it
    // because Fields skips blanks.
    std::string v = " " + MsidSemanticAttr->Semantic;
    for (const auto& id : MsidSemanticAttr->IDs) v += " " + id;
    out.push_back(MakeAttr("msid-semantic", std::move(v)));
  }
  out.insert(out.end(), Attributes.begin(), Attributes.end());
  return out;
}

std::optional<std::string> SessionDescription::AttributeValue(std::string_view key) const {
  return FirstValue(AllAttributes(), key);
}

// Lines are written in the order SDP prescribes, with session lines before the first m= line.
// Parse assigns a line to whichever section is open, so moving session output below the media loop
// would change its meaning.
std::string SessionDescription::Marshal() const {
  std::string out;
  // A rough size guess to limit reallocation; longer output still works.
  out.reserve(1024 + Media.size() * 1024);
  WriteLine(out, 'v', std::to_string(Version));
  WriteLine(out, 'o',
            Orig.Username + " " + std::to_string(Orig.SessionID) + " " +
                std::to_string(Orig.SessionVersion) + " " + Orig.NetworkType + " " +
                Orig.AddressType + " " + Orig.UnicastAddress);
  // SDP does not allow an empty session name, and "-" is the usual placeholder.
  WriteLine(out, 's', SessionName.empty() ? std::string("-") : SessionName);
  for (const auto& l : Info) WriteLine(out, l.Type, l.Value);
  if (ConnectionData) WriteLine(out, 'c', ConnectionText(*ConnectionData));
  for (const auto& l : Bandwidth) WriteLine(out, l.Type, l.Value);
  if (Timings.empty()) {
    // A description needs a t= line, and "0 0" means a session without time limits.
    WriteLine(out, 't', "0 0");
  } else {
    for (const auto& t : Timings) WriteLine(out, 't', std::to_string(t.Start) + " " + std::to_string(t.Stop));
  }
  for (const auto& l : TimeExtra) WriteLine(out, l.Type, l.Value);
  for (const auto& a : AllAttributes()) {
    out += AttributeLine(a);
    out += kCRLF;
  }
  for (const auto& m : Media) {
    std::string port = std::to_string(m.Port);
    if (m.PortCount) port += "/" + std::to_string(*m.PortCount);
    std::string mline = m.Media + " " + port + " " + m.Proto;
    for (const auto& f : m.Formats) mline += " " + f;
    WriteLine(out, 'm', mline);
    for (const auto& l : m.Info) WriteLine(out, l.Type, l.Value);
    if (m.ConnectionData) WriteLine(out, 'c', ConnectionText(*m.ConnectionData));
    for (const auto& l : m.Bandwidth) WriteLine(out, l.Type, l.Value);
    for (const auto& a : m.AllAttributes()) {
      out += AttributeLine(a);
      out += kCRLF;
    }
  }
  return out;
}

core::Result<SessionDescription> Parse(std::string_view text) {
  SessionDescription sd;
  // Null while session lines are read, then the latest media section. This pointer alone decides
  // which level a line belongs to.
  MediaDescription* media = nullptr;
  size_t lineNo = 0;
  bool sawVersion = false;
  auto fail = [&](std::string_view reason) {
    return core::Fail(core::Error::Wrapping(
        "invalid SDP: line " + std::to_string(lineNo) + ": " + std::string(reason), ErrInvalidSDP));
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank lines are skipped, so error messages match the line positions in the
    // input, starting at 1.
    ++lineNo;
    // Lines are cut at '\n', so dropping one '\r' makes both CRLF and bare LF endings work.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return fail("not a type=value line");
    }
    char type = line[0];
    std::string_view value = line.substr(2);

    // The first non-blank line has to be v= with value 0. Everything below can rely on the version
    // having been read.
    if (!sawVersion) {
      if (type != 'v') return fail("description must start with v=");
      auto v = ParseUint<int>(Trim(value));
      if (!v || *v != 0) return fail("unsupported version");
      sd.Version = *v;
      sawVersion = true;
      continue;
    }
    if (type == 'v') return fail("second v= line");

    if (type == 'm') {
      auto m = ParseMediaLine(value);
      if (!m) return fail("bad m= line");
      sd.Media.push_back(std::move(*m));
      // push_back may move the existing sections, so the pointer is taken afresh after each one.
      media = &sd.Media.back();
      continue;
    }

    if (type == 'a') {
      Attribute a;
      // Only the first colon separates name from value. "a=ssrc:1234 cname:abc" has key "ssrc" and
      // value "1234 cname:abc".
      size_t colon = value.find(':');
      if (colon == std::string_view::npos) {
        a.Key = std::string(value);
      } else {
        a.Key = std::string(value.substr(0, colon));
        a.Value = std::string(value.substr(colon + 1));
        a.HasValue = true;
      }
      if (a.Key.empty()) return fail("empty attribute name");
      // Copied because `a` is moved into the call below, while the error message still needs the
      // name.
      std::string key = a.Key;
      auto err = media ? ApplyMediaAttribute(*media, std::move(a)) : ApplySessionAttribute(sd, std::move(a));
      if (err) return fail(key + ": " + err->reason);
      continue;
    }

    if (type == 'c') {
      auto c = ParseConnection(value);
      if (!c) return fail("bad c= line");
      if (media) {
        media->ConnectionData = std::move(*c);
      } else {
        sd.ConnectionData = std::move(*c);
      }
      continue;
    }
    if (type == 'b') {
      (media ? media->Bandwidth : sd.Bandwidth).push_back(Line{type, std::string(value)});
      continue;
    }
    // Within a media section, any type not handled above is kept raw in Info, including letters
    // that would be parsed at session level.
    if (media) {
      media->Info.push_back(Line{type, std::string(value)});
      continue;
    }
    switch (type) {
      case 'o': {
        auto o = ParseOrigin(value);
        if (!o) return fail("bad o= line");
        // A repeated o= line replaces the earlier one, and s= behaves the same way, whereas t=
        // lines accumulate.
        sd.Orig = std::move(*o);
        break;
      }
      case 's':
        sd.SessionName = value.empty() ? std::string("-") : std::string(value);
        break;
      case 't': {
        auto f = Fields(value);
        if (f.size() != 2) return fail("bad t= line");
        auto start = ParseUint<uint64_t>(f[0]);
        auto stop = ParseUint<uint64_t>(f[1]);
        if (!start || !stop) return fail("bad t= line");
        sd.Timings.push_back(Timing{*start, *stop});
        break;
      }
      // These stay unparsed and are written back after the t= lines.
      case 'r':
      case 'z':
      case 'k':
        sd.TimeExtra.push_back(Line{type, std::string(value)});
        break;
      default:
        // The remaining session lines, unknown letters included, are kept raw and written after
        // s=.
        sd.Info.push_back(Line{type, std::string(value)});
        break;
    }
  }
  // Reached when the text is empty or holds only blank lines. No other line type is required.
  if (!sawVersion) return fail("empty description");
  return sd;
}

}  // namespace webrtc::sdp
