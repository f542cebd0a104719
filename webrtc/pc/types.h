// Values of the peer-connection API: configuration, session descriptions, candidates, states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "webrtc/sdp/sdp.h"

namespace webrtc {

// One Username and Credential pair covers the whole URL list, so servers with different logins
// need separate entries. Equality goes member by member: the same URLs in another order compare
// unequal.
struct ICEServer {
  std::vector<std::string> URLs;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string Username;
  std::string Credential;
  bool operator==(const ICEServer&) const = default;
};

enum class ICETransportPolicy { kAll, kRelay };
enum class BundlePolicy { kBalanced, kMaxCompat, kMaxBundle };
enum class RTCPMuxPolicy { kNegotiate, kRequire };
enum class SDPSemantics { kUnifiedPlan, kPlanB, kUnifiedPlanWithFallback };

// Several members share the name of their enum type. Inside the struct that name then means the
// member, so the types and enumerators are written with webrtc:: in front; dropping the prefix can
// break the build.
struct Configuration {
  std::vector<ICEServer> ICEServers;
  webrtc::ICETransportPolicy ICETransportPolicy = webrtc::ICETransportPolicy::kAll;
  webrtc::BundlePolicy BundlePolicy = webrtc::BundlePolicy::kMaxBundle;  // the only one we build
  webrtc::RTCPMuxPolicy RTCPMuxPolicy = webrtc::RTCPMuxPolicy::kRequire;
  std::string PeerIdentity;
  uint8_t ICECandidatePoolSize = 0;
  webrtc::SDPSemantics SDPSemantics = webrtc::SDPSemantics::kUnifiedPlan;
  bool AlwaysNegotiateDataChannels = false;
};

// kUnknown is zero, so a description whose type was not set cannot pass for an offer.
enum class SDPType { kUnknown = 0, kOffer, kPranswer, kAnswer, kRollback };
std::string_view SDPTypeName(SDPType t);  // "offer", "pranswer", "answer", "rollback"
SDPType SDPTypeFromName(std::string_view s);

struct SessionDescription {
  SDPType Type = SDPType::kUnknown;
  std::string SDP;
  // Parses the text anew on each call and keeps nothing, so hold on to the result if it is needed
  // more than once. Type plays no part in the parsing.
  core::Result<sdp::SessionDescription> Unmarshal() const { return sdp::Parse(SDP); }
  bool operator==(const SessionDescription&) const = default;
};

struct OfferOptions {
  bool ICERestart = false;
};

// A trickled candidate as signalling carries it.
struct ICECandidateInit {
  std::string Candidate;  // "candidate:..."
  // The optional keeps "not given" apart from an empty mid, and equality treats the two as
  // different. The same goes for an absent index and index 0.
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;
  bool operator==(const ICECandidateInit&) const = default;
};

enum class ICECandidateType { kHost, kSrflx, kPrflx, kRelay };
std::string_view ICECandidateTypeName(ICECandidateType t);

struct ICECandidate {
  std::string Foundation;
  uint32_t Priority = 0;
  std::string Address;
  std::string Protocol = "udp";
  uint16_t Port = 0;
  ICECandidateType Typ = ICECandidateType::kHost;
  uint16_t Component = 1;
  // Empty when there is no related address; RelatedPort then has no meaning.
  std::string RelatedAddress;
  uint16_t RelatedPort = 0;
  // The mid and line index are not part of the SDP candidate: ToSDP drops both, and ToJSON carries
  // them beside the candidate text.
  std::string SDPMid;
  uint16_t SDPMLineIndex = 0;

  static core::Result<ICECandidate> FromSDP(const sdp::Candidate& c);
  sdp::Candidate ToSDP() const;
  ICECandidateInit ToJSON() const;
  std::string String() const;  // "udp host 127.0.0.1:5000" for logs
};

struct ICECandidatePair {
  ICECandidate Local;
  ICECandidate Remote;
  std::string String() const;
};

enum class SignalingState {
  kStable,
  kHaveLocalOffer,
  kHaveRemoteOffer,
  kHaveLocalPranswer,
  kHaveRemotePranswer,
  kClosed
};
std::string_view SignalingStateName(SignalingState s);

enum class ICEGatheringState { kNew, kGathering, kComplete };
std::string_view ICEGatheringStateName(ICEGatheringState s);

enum class ICEConnectionState {
  kNew,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed
};
std::string_view ICEConnectionStateName(ICEConnectionState s);

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view PeerConnectionStateName(PeerConnectionState s);

}  // namespace webrtc
