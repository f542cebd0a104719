/*
 * Turns the enums of the peer-connection API into their wire and log names, and moves candidates
 * between the parsed SDP form and the API form. Parsed candidates come in through
 * ICECandidate::FromSDP; they leave through ToJSON, which calls ToSDP and marshals the result. The
 * name functions are plain lookups returning views of string literals, so the results stay valid
 * for the life of the program. A value without a case yields an empty string, not an error.
 */
#include "webrtc/pc/types.h"

#include "core/log.h"

namespace webrtc {

std::string_view SDPTypeName(SDPType t) {
  switch (t) {
    case SDPType::kOffer: return "offer";
    case SDPType::kPranswer: return "pranswer";
    case SDPType::kAnswer: return "answer";
    case SDPType::kRollback: return "rollback";
    case SDPType::kUnknown: break;
  }
  return "";
}

// Exact, case-sensitive match: "Offer" gives kUnknown, which is the only sign of a bad name.
SDPType SDPTypeFromName(std::string_view s) {
  if (s == "offer") return SDPType::kOffer;
  if (s == "pranswer") return SDPType::kPranswer;
  if (s == "answer") return SDPType::kAnswer;
  if (s == "rollback") return SDPType::kRollback;
  return SDPType::kUnknown;
}

// ToSDP puts these words into the candidate and FromSDP compares against the same four, so a new
// type needs both places changed.
std::string_view ICECandidateTypeName(ICECandidateType t) {
  switch (t) {
    case ICECandidateType::kHost: return "host";
    case ICECandidateType::kSrflx: return "srflx";
    case ICECandidateType::kPrflx: return "prflx";
    case ICECandidateType::kRelay: return "relay";
  }
  return "";
}

// SDPMid and SDPMLineIndex keep their defaults, "" and 0; the caller has to set them if they
// matter.
core::Result<ICECandidate> ICECandidate::FromSDP(const sdp::Candidate& c) {
  ICECandidate out;
  out.Foundation = c.Foundation;
  out.Priority = c.Priority;
  out.Address = c.Address;
  out.Protocol = c.Protocol;
  out.Port = c.Port;
  out.Component = c.Component;
  if (c.Type == "host") {
    out.Typ = ICECandidateType::kHost;
  } else if (c.Type == "srflx") {
    out.Typ = ICECandidateType::kSrflx;
  } else if (c.Type == "prflx") {
    out.Typ = ICECandidateType::kPrflx;
  } else if (c.Type == "relay") {
    out.Typ = ICECandidateType::kRelay;
  } else {
    // Typ starts as kHost, so an unmatched type has to fail here; falling through would pass it
    // off as a host candidate.
    return core::Fail(
        core::Error::Wrap("unknown candidate type " + core::BoundWireValue(c.Type), sdp::ErrInvalidCandidate));
  }
  out.RelatedAddress = c.RelatedAddress.value_or("");
  out.RelatedPort = c.RelatedPort.value_or(0);
  return out;
}

sdp::Candidate ICECandidate::ToSDP() const {
  sdp::Candidate c;
  c.Foundation = Foundation;
  c.Component = Component;
  c.Protocol = Protocol;
  c.Priority = Priority;
  c.Address = Address;
  c.Port = Port;
  c.Type = std::string(ICECandidateTypeName(Typ));
  // Undoes the value_or("") in FromSDP: an empty address means there is none. The port goes with
  // it, so address "" with port 9 emits neither.
  if (!RelatedAddress.empty()) {
    c.RelatedAddress = RelatedAddress;
    c.RelatedPort = RelatedPort;
  }
  return c;
}

ICECandidateInit ICECandidate::ToJSON() const {
  ICECandidateInit init;
  init.Candidate = ToSDP().Marshal();
  // Both optionals are set even from defaults, so a candidate with no mid reports an empty string
  // and index 0, not absent values. UsernameFragment stays unset.
  init.SDPMid = SDPMid;
  init.SDPMLineIndex = SDPMLineIndex;
  return init;
}

std::string ICECandidate::String() const {
  return Protocol + " " + std::string(ICECandidateTypeName(Typ)) + " " + Address + ":" +
         std::to_string(Port);
}

std::string ICECandidatePair::String() const {
  return "(local) " + Local.String() + " <-> (remote) " + Remote.String();
}

std::string_view SignalingStateName(SignalingState s) {
  switch (s) {
    case SignalingState::kStable: return "stable";
    case SignalingState::kHaveLocalOffer: return "have-local-offer";
    case SignalingState::kHaveRemoteOffer: return "have-remote-offer";
    case SignalingState::kHaveLocalPranswer: return "have-local-pranswer";
    case SignalingState::kHaveRemotePranswer: return "have-remote-pranswer";
    case SignalingState::kClosed: return "closed";
  }
  return "";
}

std::string_view ICEGatheringStateName(ICEGatheringState s) {
  switch (s) {
    case ICEGatheringState::kNew: return "new";
    case ICEGatheringState::kGathering: return "gathering";
    case ICEGatheringState::kComplete: return "complete";
  }
  return "";
}

std::string_view ICEConnectionStateName(ICEConnectionState s) {
  switch (s) {
    case ICEConnectionState::kNew: return "new";
    case ICEConnectionState::kChecking: return "checking";
    case ICEConnectionState::kConnected: return "connected";
    case ICEConnectionState::kCompleted: return "completed";
    case ICEConnectionState::kDisconnected: return "disconnected";
    case ICEConnectionState::kFailed: return "failed";
    case ICEConnectionState::kClosed: return "closed";
  }
  return "";
}

// Differs from the ICE names: "connecting" takes the place of "checking", and there is no
// "completed".
std::string_view PeerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew: return "new";
    case PeerConnectionState::kConnecting: return "connecting";
    case PeerConnectionState::kConnected: return "connected";
    case PeerConnectionState::kDisconnected: return "disconnected";
    case PeerConnectionState::kFailed: return "failed";
    case PeerConnectionState::kClosed: return "closed";
  }
  return "";
}

}  // namespace webrtc
