/*
 * Converts between the connection's media sections and SDP in both directions, and works out what
 * two sides have in common. Write puts one set of transport values into every section and bundles
 * the accepted ones, while Read gathers the transport values of a remote description into one set
 * and turns each media section into a RemoteSection. The Negotiate functions then intersect such a
 * remote list with the local one, keeping the remote's order and numbers. Nothing is kept between
 * calls, so the results depend on the arguments alone.
 */
#include "webrtc/pc/jsep.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace webrtc::jsep {

const core::Error ErrNoFingerprint = core::Error::New("sdp: no DTLS fingerprint");
const core::Error ErrNoICECredentials = core::Error::New("sdp: no ICE credentials");
const core::Error ErrNoMid = core::Error::New("sdp: media section without mid");

namespace {

sdp::Direction ToSdp(RTPTransceiverDirection d) {
  switch (d) {
    case RTPTransceiverDirection::kSendRecv: return sdp::Direction::kSendRecv;
    case RTPTransceiverDirection::kSendOnly: return sdp::Direction::kSendOnly;
    case RTPTransceiverDirection::kRecvOnly: return sdp::Direction::kRecvOnly;
    case RTPTransceiverDirection::kInactive: return sdp::Direction::kInactive;
    case RTPTransceiverDirection::kUnknown: break;
  }
  // An unknown direction is written as sendrecv, which is also what SDP assumes when no direction
  // is given.
  return sdp::Direction::kSendRecv;
}

RTPTransceiverDirection FromSdp(sdp::Direction d) {
  switch (d) {
    case sdp::Direction::kSendOnly: return RTPTransceiverDirection::kSendOnly;
    case sdp::Direction::kRecvOnly: return RTPTransceiverDirection::kRecvOnly;
    case sdp::Direction::kInactive: return RTPTransceiverDirection::kInactive;
    case sdp::Direction::kSendRecv:
    // A section without a direction attribute counts as sendrecv, the SDP default.
    case sdp::Direction::kUnspecified: break;
  }
  return RTPTransceiverDirection::kSendRecv;
}

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can have.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "video/VP8" -> "VP8"
std::string EncodingName(const std::string& mime) {
  auto slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

// Fills the parts of a section that only audio and video have; Write has already set the mid, port
// and transport values. The order of s.codecs becomes the order of the formats, which SDP reads as
// preference.
void WriteRtpSection(sdp::MediaDescription& m, const MediaSection& s) {
  m.Media = std::string(RTPCodecTypeName(s.kind));
  m.Proto = "UDP/TLS/RTP/SAVPF";
  for (const auto& c : s.codecs) {
    m.Formats.push_back(std::to_string(c.PayloadType));
    sdp::RtpMap rm;
    rm.PayloadType = c.PayloadType;
    rm.EncodingName = EncodingName(c.Capability.MimeType);
    rm.ClockRate = c.Capability.ClockRate;
    // One channel is the default in an rtpmap and is left out: two channels give "opus/48000/2",
    // while a mono codec ends at its clock rate.
    if (c.Capability.Channels > 1) rm.Channels = c.Capability.Channels;
    m.RtpMaps.push_back(rm);
    if (!c.Capability.SDPFmtpLine.empty()) {
      m.Fmtps.push_back(sdp::Fmtp{c.PayloadType, c.Capability.SDPFmtpLine});
    }
    for (const auto& fb : c.Capability.RTCPFeedback) {
      m.RtcpFbs.push_back(sdp::RtcpFb{std::to_string(c.PayloadType), fb.Type, fb.Parameter});
    }
  }
  if (m.Formats.empty()) m.Formats.push_back("0");  // a rejected section still needs a format
  for (const auto& e : s.extensions) {
    sdp::ExtMap x;
    x.ID = static_cast<uint16_t>(e.ID);
    x.URI = e.URI;
    m.ExtMaps.push_back(x);
  }
  m.Dir = ToSdp(s.direction);
  m.RtcpMux = true;
  m.RtcpRsize = true;
  // Send details are ignored unless the direction sends, so a section can keep them while it is
  // receive-only or inactive.
  if (s.send && HasSend(s.direction)) {
    m.Msids.push_back(sdp::Msid{s.send->streamID, s.send->trackID});
    // A single stream still counts as simulcast if it has a rid. A single stream without one is a
    // plain track and gets no rid lines.
    bool simulcast = s.send->streams.size() > 1 ||
                     (!s.send->streams.empty() && !s.send->streams[0].rid.empty());
    if (simulcast) {
      sdp::Simulcast sc;
      for (const auto& st : s.send->streams) {
        m.Rids.push_back(sdp::Rid{st.rid, "send", ""});
        // Each layer goes in a list of its own because the inner list holds alternatives for one
        // layer. Three layers thus come out as "q;h;f" and not as "q,h,f".
        sc.Send.push_back({sdp::SimulcastStream{st.rid, false}});
      }
      m.SimulcastAttr = sc;
    }
    for (const auto& st : s.send->streams) {
      // An SSRC of 0 means none was set, so the stream is described by its rid or msid alone.
      if (st.ssrc == 0) continue;
      m.Ssrcs.push_back(sdp::Ssrc{st.ssrc, "cname", s.send->cname, true});
      m.Ssrcs.push_back(
          sdp::Ssrc{st.ssrc, "msid", s.send->streamID + " " + s.send->trackID, true});
    }
  }
  if (!s.recvRids.empty()) {
    sdp::Simulcast sc;
    for (const auto& r : s.recvRids) {
      m.Rids.push_back(sdp::Rid{r, "recv", ""});
      sc.Recv.push_back({sdp::SimulcastStream{r, false}});
    }
    m.SimulcastAttr = sc;
  }
}

// Turns the formats of a section into codecs, in the order listed. A format that can't be used is
// skipped rather than failing the description, so the result can be shorter than the list or
// empty.
std::vector<RTPCodecParameters> ReadCodecs(const sdp::MediaDescription& m, RTPCodecType kind) {
  std::vector<RTPCodecParameters> out;
  for (const auto& f : m.Formats) {
    int pt = -1;
    try {
      // std::stoi throws on text that isn't a number and on values too large for an int; both just
      // skip the format.
      pt = std::stoi(f);
    } catch (...) {
      continue;
    }
    // An RTP payload type has seven bits. The check also makes the casts to uint8_t below
    // lossless.
    if (pt < 0 || pt > 127) continue;
    const auto* rm = m.FindRtpMap(static_cast<uint8_t>(pt));
    RTPCodecParameters c;
    c.PayloadType = static_cast<uint8_t>(pt);
    if (rm) {
      c.Capability.MimeType = std::string(RTPCodecTypeName(kind)) + "/" + rm->EncodingName;
      c.Capability.ClockRate = rm->ClockRate;
      // 0 channels stands for a count that the rtpmap left out.
      c.Capability.Channels = rm->Channels.value_or(0);
    } else if (pt == 0 || pt == 8 || pt == 9) {
      // Static payload types may come without an rtpmap.
      c.Capability.MimeType = pt == 0 ? "audio/PCMU" : pt == 8 ? "audio/PCMA" : "audio/G722";
      c.Capability.ClockRate = 8000;
    } else {
      // Any other number means nothing without an rtpmap, so there is no codec to report.
      continue;
    }
    c.Capability.SDPFmtpLine = m.FmtpFor(c.PayloadType);
    for (const auto& fb : m.FeedbackFor(c.PayloadType)) {
      c.Capability.RTCPFeedback.push_back(RTCPFeedback{fb.Type, fb.Parameter});
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

bool HasSend(RTPTransceiverDirection d) {
  return d == RTPTransceiverDirection::kSendRecv || d == RTPTransceiverDirection::kSendOnly;
}
bool HasRecv(RTPTransceiverDirection d) {
  return d == RTPTransceiverDirection::kSendRecv || d == RTPTransceiverDirection::kRecvOnly;
}

RTPTransceiverDirection Reverse(RTPTransceiverDirection d) {
  switch (d) {
    case RTPTransceiverDirection::kSendOnly: return RTPTransceiverDirection::kRecvOnly;
    case RTPTransceiverDirection::kRecvOnly: return RTPTransceiverDirection::kSendOnly;
    // The remaining values look the same from both sides.
    default: return d;
  }
}

// Each side's sending needs the other's receiving. A remote sendonly gives recvonly even with a
// sender, a remote recvonly gives sendonly with one, and without one it gives inactive.
RTPTransceiverDirection AnswerDirection(RTPTransceiverDirection remote, bool haveSender) {
  bool send = haveSender && HasRecv(remote);
  bool recv = HasSend(remote);
  if (send && recv) return RTPTransceiverDirection::kSendRecv;
  if (send) return RTPTransceiverDirection::kSendOnly;
  if (recv) return RTPTransceiverDirection::kRecvOnly;
  return RTPTransceiverDirection::kInactive;
}

std::string Write(uint64_t sessionID, uint64_t sessionVersion, const TransportInfo& t,
                  const std::vector<MediaSection>& sections) {
  sdp::SessionDescription sd;
  sd.Orig.SessionID = sessionID;
  sd.Orig.SessionVersion = sessionVersion;
  sd.Timings.push_back(sdp::Timing{});
  sdp::Group bundle{"BUNDLE", {}};
  for (const auto& s : sections) {
    // A rejected section has no transport, so its mid must stay out of the group.
    if (!s.rejected) bundle.IDs.push_back(s.mid);
  }
  if (!bundle.IDs.empty()) sd.Groups.push_back(bundle);
  sd.ExtmapAllowMixed = true;
  sd.MsidSemanticAttr = sdp::MsidSemantic{"WMS", {"*"}};
  bool first = true;
  for (const auto& s : sections) {
    sdp::MediaDescription m;
    // Port 9 is the usual placeholder while the real addresses travel as ICE candidates; port 0
    // rejects the section.
    m.Port = s.rejected ? 0 : 9;
    m.ConnectionData = sdp::Connection{};
    m.Mid = s.mid;
    m.IceUfrag = t.ufrag;
    m.IcePwd = t.pwd;
    m.IceOptions = "trickle";
    m.Fingerprints.push_back(sdp::Fingerprint{"sha-256", t.fingerprint});
    m.Setup = t.setup;
    if (s.data) {
      m.Media = "application";
      m.Proto = "UDP/DTLS/SCTP";
      m.Formats = {"webrtc-datachannel"};
      m.SctpPort = t.sctpPort;
      m.MaxMessageSize = t.maxMessageSize;
    } else {
      WriteRtpSection(m, s);
    }
    // Candidates ride on the first bundled section; the others share its transport.
    if (first && !s.rejected) {
      m.Candidates = t.candidates;
      m.EndOfCandidates = t.endOfCandidates;
      first = false;
    }
    sd.Media.push_back(std::move(m));
  }
  return sd.Marshal();
}

// Session-level transport values are taken first, and the media sections fill in what is still
// empty, the earliest section winning. Candidates are collected from all sections. The checks for
// missing credentials and fingerprint therefore have to wait until the loop is done.
core::Result<RemoteDescription> Read(const sdp::SessionDescription& sd) {
  RemoteDescription out;
  out.iceLite = sd.IceLite;
  out.transport.ufrag = sd.IceUfrag;
  out.transport.pwd = sd.IcePwd;
  out.transport.setup = sd.Setup;
  if (!sd.Fingerprints.empty()) out.transport.fingerprint = sd.Fingerprints[0].Value;
  std::set<std::string> bundled;
  for (const auto& g : sd.Groups) {
    if (g.Semantics == "BUNDLE") bundled.insert(g.IDs.begin(), g.IDs.end());
  }
  for (const auto& m : sd.Media) {
    // The fragment and the password are taken together from the same section, since they only work
    // as a pair.
    if (out.transport.ufrag.empty() && !m.IceUfrag.empty()) {
      out.transport.ufrag = m.IceUfrag;
      out.transport.pwd = m.IcePwd;
    }
    if (out.transport.fingerprint.empty() && !m.Fingerprints.empty()) {
      for (const auto& fp : m.Fingerprints) {
        // Other hash algorithms are passed over. If a section lists none with sha-256 the value
        // stays empty and a later section can still supply it.
        if (Lower(fp.Algorithm) == "sha-256") out.transport.fingerprint = fp.Value;
      }
    }
    if (out.transport.setup.empty()) out.transport.setup = m.Setup;
    for (const auto& c : m.Candidates) out.transport.candidates.push_back(c);
    out.transport.endOfCandidates = out.transport.endOfCandidates || m.EndOfCandidates;

    RemoteSection rs;
    MediaSection& s = rs.section;
    // Sections are matched by mid, so one without it fails the whole description.
    if (m.Mid.empty()) return core::Fail(ErrNoMid);
    s.mid = m.Mid;
    // Port 0 rejects a section unless it is bundled: a bundle-only section (RFC 8843) also
    // carries port 0.
    s.rejected = m.Port == 0 && !bundled.count(m.Mid);
    s.direction = FromSdp(m.Dir);
    if (m.Media == "application") {
      s.data = true;
      rs.sctpPort = m.SctpPort;
      rs.maxMessageSize = m.MaxMessageSize;
    } else {
      s.kind = RTPCodecTypeFromName(m.Media);
      // A media type we don't know is marked as rejected but kept in the list, so the sections
      // stay in the remote's order.
      if (s.kind == RTPCodecType::kUnknown) s.rejected = true;
      s.codecs = ReadCodecs(m, s.kind);
      for (const auto& x : m.ExtMaps) s.extensions.push_back({x.URI, x.ID});
    }
    std::map<uint32_t, RemoteStream> by_ssrc;
    std::vector<uint32_t> order;
    std::set<uint32_t> repair;  // FID/FEC secondaries are not streams of their own
    for (const auto& g : m.SsrcGroups) {
      // Starts at 1 because the first SSRC of a group is the primary stream. The group "FID 1111
      // 2222" puts 2222 in the set and leaves 1111 as a stream.
      for (size_t i = 1; i < g.SSRCs.size(); ++i) repair.insert(g.SSRCs[i]);
    }
    for (const auto& a : m.Ssrcs) {
      if (repair.count(a.ID)) continue;
      // An SSRC usually has several attribute lines, such as cname and msid; they all end up in
      // one entry. The map sorts by number, so order remembers which SSRC came first in the text.
      auto [it, added] = by_ssrc.try_emplace(a.ID, RemoteStream{a.ID, "", "", ""});
      if (added) order.push_back(a.ID);
      if (a.Attribute == "msid") {
        // The value is "stream track". Without a space, all of it is the stream ID and the track
        // ID stays empty.
        auto sp = a.Value.find(' ');
        it->second.streamID = a.Value.substr(0, sp);
        if (sp != std::string::npos) it->second.trackID = a.Value.substr(sp + 1);
      }
    }
    for (uint32_t id : order) {
      auto st = by_ssrc[id];
      // An SSRC without an msid line of its own takes the section's first a=msid.
      if (st.streamID.empty() && !m.Msids.empty()) {
        st.streamID = m.Msids[0].StreamID;
        st.trackID = m.Msids[0].TrackID;
      }
      rs.streams.push_back(st);
    }
    for (const auto& r : m.Rids) {
      if (r.Direction == "send") rs.sendRids.push_back(r.ID);
    }
    if (m.SimulcastAttr) {
      // The alternatives of a layer are flattened into one list, so "q,h;f" gives q, h and f.
      for (const auto& alternatives : m.SimulcastAttr->Recv) {
        for (const auto& st : alternatives) {
          if (!st.Paused) rs.recvRids.push_back(st.Rid);
        }
      }
    }
    out.sections.push_back(std::move(rs));
  }
  if (out.transport.ufrag.empty() || out.transport.pwd.empty()) {
    return core::Fail(ErrNoICECredentials);
  }
  if (out.transport.fingerprint.empty()) return core::Fail(ErrNoFingerprint);
  return out;
}

// Goes through the remote list, so its order is kept and a remote codec is kept only if it matches
// a local one exactly.
std::vector<RTPCodecParameters> NegotiateCodecs(const std::vector<RTPCodecParameters>& local,
                                                const std::vector<RTPCodecParameters>& remote) {
  std::vector<RTPCodecParameters> out;
  for (const auto& r : remote) {
    RTPCodecParameters ours;
    if (FindCodec(r, local, &ours) != CodecMatchType::kExact) continue;
    // Starts from the remote's codec, so the payload type and format parameters are the remote's;
    // ours serves only to filter the feedback. If the remote lists "nack" and "nack pli" and we
    // have just "nack", only "nack" stays.
    RTPCodecParameters c = r;
    c.Capability.RTCPFeedback.clear();
    for (const auto& fb : r.Capability.RTCPFeedback) {
      if (std::find(ours.Capability.RTCPFeedback.begin(), ours.Capability.RTCPFeedback.end(),
                    fb) != ours.Capability.RTCPFeedback.end()) {
        c.Capability.RTCPFeedback.push_back(fb);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// IDs are chosen per description, so a URI we registered and the remote lists as 4 is used as 4,
// whatever number we had for it.
std::vector<RTPHeaderExtensionParameter> NegotiateExtensions(
    const std::vector<RTPHeaderExtensionParameter>& local,
    const std::vector<RTPHeaderExtensionParameter>& remote) {
  std::vector<RTPHeaderExtensionParameter> out;
  for (const auto& r : remote) {
    for (const auto& l : local) {
      if (l.URI == r.URI) {
        out.push_back(r);
        // One match is enough; going on would add the extension again if our list held the URI
        // twice.
        break;
      }
    }
  }
  return out;
}

}  // namespace webrtc::jsep
