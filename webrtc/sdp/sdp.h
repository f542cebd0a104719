// Session descriptions as WebRTC uses them (RFC 8866 with the JSEP attributes): parsed into
// typed fields, written back with CRLF line endings. Attributes without a typed field are kept
// in `Attributes` in the order they appeared, so nothing a peer sent is lost on a round trip.
//
//   auto sd = webrtc::sdp::Parse(text);
//   if (!sd) return sd.error();
//   for (const auto& m : sd->Media) ...
//   std::string out = sd->Marshal();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace webrtc::sdp {

// Every parse failure wraps this one ("sdp: invalid line 7 "a=rtpmap:x": ...").
extern const core::Error ErrInvalidSDP;
extern const core::Error ErrInvalidCandidate;

// One "a=" line: `a=key:value` or a flag `a=key` (HasValue false).
struct Attribute {
  std::string Key;
  std::string Value;
  bool HasValue = false;
  bool operator==(const Attribute&) const = default;
};

// A line of a type the parser keeps without looking inside ("i=", "u=", "b=", "k=", ...).
struct Line {
  char Type = 0;
  std::string Value;
  bool operator==(const Line&) const = default;
};

struct Origin {
  std::string Username = "-";
  uint64_t SessionID = 0;
  uint64_t SessionVersion = 0;
  std::string NetworkType = "IN";
  std::string AddressType = "IP4";
  std::string UnicastAddress = "127.0.0.1";
  bool operator==(const Origin&) const = default;
};

struct Timing {
  uint64_t Start = 0;
  uint64_t Stop = 0;
  bool operator==(const Timing&) const = default;
};

struct Connection {
  std::string NetworkType = "IN";
  std::string AddressType = "IP4";
  std::string Address = "0.0.0.0";
  bool operator==(const Connection&) const = default;
};

enum class Direction { kUnspecified, kSendRecv, kSendOnly, kRecvOnly, kInactive };
// "sendrecv", ...; "" for kUnspecified.
std::string_view DirectionName(Direction d);
// kUnspecified when `s` is not a direction.
Direction DirectionFromName(std::string_view s);

struct Group {  // a=group:BUNDLE 0 1
  std::string Semantics;
  std::vector<std::string> IDs;
  bool operator==(const Group&) const = default;
};

struct MsidSemantic {  // a=msid-semantic: WMS *
  std::string Semantic;
  std::vector<std::string> IDs;
  bool operator==(const MsidSemantic&) const = default;
};

struct Fingerprint {  // a=fingerprint:sha-256 AB:CD:...
  std::string Algorithm;
  std::string Value;
  bool operator==(const Fingerprint&) const = default;
};

struct Msid {  // a=msid:stream track
  std::string StreamID;
  std::string TrackID;  // may be empty
  bool operator==(const Msid&) const = default;
};

struct RtpMap {  // a=rtpmap:111 opus/48000/2
  uint8_t PayloadType = 0;
  std::string EncodingName;
  uint32_t ClockRate = 0;
  std::optional<uint16_t> Channels;
  bool operator==(const RtpMap&) const = default;
};

struct Fmtp {  // a=fmtp:111 minptime=10;useinbandfec=1
  uint8_t PayloadType = 0;
  std::string Parameters;
  bool operator==(const Fmtp&) const = default;
};

struct RtcpFb {  // a=rtcp-fb:96 nack pli   (PayloadType "*" applies to all)
  std::string PayloadType;
  std::string Type;
  std::string Parameter;
  bool operator==(const RtcpFb&) const = default;
};

struct ExtMap {  // a=extmap:3/sendonly urn:... [attributes]
  uint16_t ID = 0;
  Direction Dir = Direction::kUnspecified;
  std::string URI;
  std::string ExtensionAttributes;
  bool operator==(const ExtMap&) const = default;
};

struct Ssrc {  // a=ssrc:1234 cname:abc   /  a=ssrc:1234 msid:stream track
  uint32_t ID = 0;
  std::string Attribute;
  std::string Value;  // empty for a bare "a=ssrc:1234 attr"
  bool HasValue = false;
  bool operator==(const Ssrc&) const = default;
};

struct SsrcGroup {  // a=ssrc-group:FID 1 2
  std::string Semantics;
  std::vector<uint32_t> SSRCs;
  bool operator==(const SsrcGroup&) const = default;
};

struct Rid {  // a=rid:q send pt=96;max-width=320
  std::string ID;
  std::string Direction;  // "send" or "recv"
  std::string Restrictions;
  bool operator==(const Rid&) const = default;
};

struct SimulcastStream {
  std::string Rid;
  bool Paused = false;  // written with a leading "~"
  bool operator==(const SimulcastStream&) const = default;
};
// Each entry is one stream given as a list of alternatives ("a,b" -> {a, b}).
using SimulcastList = std::vector<std::vector<SimulcastStream>>;

struct Simulcast {  // a=simulcast:send q;h;f recv r
  SimulcastList Send;
  SimulcastList Recv;
  bool operator==(const Simulcast&) const = default;
};

// An ICE candidate (RFC 8839): "candidate:foundation component proto priority address port typ
// type [raddr a] [rport p] [tcptype t] [generation g] [ufrag u] [network-id n] [network-cost c]".
struct Candidate {
  std::string Foundation;
  uint16_t Component = 1;
  std::string Protocol = "udp";
  uint32_t Priority = 0;
  std::string Address;
  uint16_t Port = 0;
  std::string Type = "host";  // host, srflx, prflx, relay
  std::optional<std::string> RelatedAddress;
  std::optional<uint16_t> RelatedPort;
  std::string TCPType;  // active, passive, so; empty when absent
  std::optional<uint32_t> Generation;
  std::string Ufrag;
  std::optional<uint32_t> NetworkID;
  std::optional<uint32_t> NetworkCost;
  // Other key/value pairs, in order.
  std::vector<std::pair<std::string, std::string>> Extensions;

  // "candidate:..." without "a=".
  std::string Marshal() const;
  bool operator==(const Candidate&) const = default;
};

// Accepts the value with or without a leading "a=" and "candidate:".
core::Result<Candidate> ParseCandidate(std::string_view text);

struct MediaDescription {
  std::string Media;  // audio, video, application
  uint16_t Port = 9;
  std::optional<uint16_t> PortCount;
  std::string Proto;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> Formats;  // payload types, or "webrtc-datachannel"

  std::vector<Line> Info;  // i= and k= lines
  std::optional<Connection> ConnectionData;
  std::vector<Line> Bandwidth;  // b= lines

  std::string Mid;
  std::vector<Msid> Msids;
  Direction Dir = Direction::kUnspecified;
  std::string IceUfrag;
  std::string IcePwd;
  std::string IceOptions;
  std::vector<Fingerprint> Fingerprints;
  std::string Setup;  // actpass, active, passive, holdconn; empty when absent
  bool RtcpMux = false;
  bool RtcpRsize = false;
  bool ExtmapAllowMixed = false;
  std::vector<RtpMap> RtpMaps;
  std::vector<Fmtp> Fmtps;
  std::vector<RtcpFb> RtcpFbs;
  std::vector<ExtMap> ExtMaps;
  std::vector<Ssrc> Ssrcs;
  std::vector<SsrcGroup> SsrcGroups;
  std::vector<Rid> Rids;
  std::optional<Simulcast> SimulcastAttr;
  std::optional<uint16_t> SctpPort;
  std::optional<uint64_t> MaxMessageSize;
  std::vector<Candidate> Candidates;
  bool EndOfCandidates = false;
  std::vector<Attribute> Attributes;  // all others, in order

  const RtpMap* FindRtpMap(uint8_t pt) const;
  // The fmtp parameters of `pt`; "" when it has none.
  std::string FmtpFor(uint8_t pt) const;
  // Feedback lines for `pt`, including those given for "*".
  std::vector<RtcpFb> FeedbackFor(uint8_t pt) const;
  // Every attribute of the section as Marshal writes it, in that order.
  std::vector<Attribute> AllAttributes() const;
  // Value of the first attribute `key` among AllAttributes().
  std::optional<std::string> AttributeValue(std::string_view key) const;

  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription {
  int Version = 0;
  Origin Orig;
  std::string SessionName = "-";
  std::vector<Line> Info;  // i=, u=, e=, p= lines
  std::optional<Connection> ConnectionData;
  std::vector<Line> Bandwidth;
  std::vector<Timing> Timings;  // empty is written as "t=0 0"
  std::vector<Line> TimeExtra;  // r=, z=, k= lines

  std::vector<Group> Groups;
  std::optional<MsidSemantic> MsidSemanticAttr;
  bool IceLite = false;
  std::string IceUfrag;
  std::string IcePwd;
  std::string IceOptions;
  std::vector<Fingerprint> Fingerprints;
  std::string Setup;
  bool ExtmapAllowMixed = false;
  std::vector<Attribute> Attributes;  // all others, in order

  std::vector<MediaDescription> Media;

  std::string Marshal() const;
  std::vector<Attribute> AllAttributes() const;
  std::optional<std::string> AttributeValue(std::string_view key) const;

  bool operator==(const SessionDescription&) const = default;
};

// Lines may end in CRLF or LF. Unknown line types and attributes are kept; known attributes
// with a malformed value are an error.
core::Result<SessionDescription> Parse(std::string_view text);

}  // namespace webrtc::sdp
