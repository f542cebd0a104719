// Offer/answer bodies of a peer connection: turns the connection's view of its media sections
// into SDP and reads a remote SDP back into the same shape. No state and no I/O: the peer
// connection decides what the sections hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "webrtc/media/codec.h"
#include "webrtc/media/media_engine.h"
#include "webrtc/sdp/sdp.h"

namespace webrtc::jsep {

extern const core::Error ErrNoFingerprint;     // "sdp: no DTLS fingerprint"
extern const core::Error ErrNoICECredentials;  // "sdp: no ICE credentials"
extern const core::Error ErrNoMid;             // "sdp: media section without mid"

// One RTP stream a section sends.
struct SendStream {
  uint32_t ssrc = 0;
  std::string rid;  // simulcast layer; empty without simulcast
};

struct SendInfo {
  std::string streamID;  // msid stream
  std::string trackID;   // msid track
  std::string cname;
  std::vector<SendStream> streams;  // one per encoding
};

struct MediaSection {
  std::string mid;
  RTPCodecType kind = RTPCodecType::kUnknown;
  bool data = false;  // the "application" section of the data channels
  bool rejected = false;  // written with port 0
  RTPTransceiverDirection direction = RTPTransceiverDirection::kSendRecv;
  std::vector<RTPCodecParameters> codecs;
  std::vector<RTPHeaderExtensionParameter> extensions;
  std::optional<SendInfo> send;
  // Simulcast layers this side wants to receive (answer to a remote "send" list).
  std::vector<std::string> recvRids;
};

struct TransportInfo {
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;  // sha-256, "AB:CD:..."
  std::string setup;        // "actpass", "active" or "passive"
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 262144;
  std::vector<sdp::Candidate> candidates;
  bool endOfCandidates = false;
};

// A complete description with every section bundled on one transport.
std::string Write(uint64_t sessionID, uint64_t sessionVersion, const TransportInfo& transport,
                  const std::vector<MediaSection>& sections);

struct RemoteStream {
  uint32_t ssrc = 0;
  std::string streamID;
  std::string trackID;
  std::string rid;
};

struct RemoteSection {
  MediaSection section;  // the remote's codecs, extensions and direction as it wrote them
  std::vector<RemoteStream> streams;  // from a=ssrc / a=msid
  std::vector<std::string> sendRids;  // simulcast layers the remote sends
  // Simulcast layers the remote takes, from its a=simulcast recv list; paused ones left out.
  // Empty when it accepts no simulcast.
  std::vector<std::string> recvRids;
  std::optional<uint16_t> sctpPort;
  std::optional<uint64_t> maxMessageSize;
};

struct RemoteDescription {
  TransportInfo transport;  // candidates of every section, credentials of the first
  std::vector<RemoteSection> sections;
  bool iceLite = false;
};

core::Result<RemoteDescription> Read(const sdp::SessionDescription& sd);

// The codecs of an answer, or of a sender after the answer: every remote codec that matches one
// of ours, in the remote's order and with the remote's payload types, carrying only the feedback
// both sides support.
std::vector<RTPCodecParameters> NegotiateCodecs(const std::vector<RTPCodecParameters>& local,
                                                const std::vector<RTPCodecParameters>& remote);
// Remote extensions whose URI we know, with the remote's IDs.
std::vector<RTPHeaderExtensionParameter> NegotiateExtensions(
    const std::vector<RTPHeaderExtensionParameter>& local,
    const std::vector<RTPHeaderExtensionParameter>& remote);

// What we answer to a remote direction, given whether we have something to send.
RTPTransceiverDirection AnswerDirection(RTPTransceiverDirection remote, bool haveSender);
// The direction as the other side sees it.
RTPTransceiverDirection Reverse(RTPTransceiverDirection d);
bool HasSend(RTPTransceiverDirection d);
bool HasRecv(RTPTransceiverDirection d);

}  // namespace webrtc::jsep
