// One-to-one mapping between the signalling layer's WebRTC values and the stack's own.
#pragma once

#include "signalling/rtc_values.h"
#include "webrtc/pc/types.h"

namespace ruzodoz::signalling {

// The conversions below cast the enum by number, so each pair must keep equal values; a change on
// one side stops the build here instead of silently turning one type into another.
static_assert(static_cast<int>(webrtc::SDPType::kUnknown) == static_cast<int>(SDPType::kUnknown));
static_assert(static_cast<int>(webrtc::SDPType::kOffer) == static_cast<int>(SDPType::kOffer));
static_assert(static_cast<int>(webrtc::SDPType::kPranswer) == static_cast<int>(SDPType::kPranswer));
static_assert(static_cast<int>(webrtc::SDPType::kAnswer) == static_cast<int>(SDPType::kAnswer));
static_assert(static_cast<int>(webrtc::SDPType::kRollback) == static_cast<int>(SDPType::kRollback));

// The result is a copy, so it does not depend on the lifetime of the argument.
inline webrtc::SessionDescription ToWebRTC(const SessionDescription& sd) {
  return webrtc::SessionDescription{static_cast<webrtc::SDPType>(sd.type), sd.sdp};
}
inline SessionDescription FromWebRTC(const webrtc::SessionDescription& sd) {
  return SessionDescription{static_cast<SDPType>(sd.Type), sd.SDP};
}
// The braces fill the fields by position. When either struct changes its field order, check each
// of these initialisers, as names are not compared.
inline webrtc::ICECandidateInit ToWebRTC(const ICECandidateInit& c) {
  return webrtc::ICECandidateInit{c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment};
}
inline ICECandidateInit FromWebRTC(const webrtc::ICECandidateInit& c) {
  return ICECandidateInit{c.Candidate, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment};
}
inline webrtc::ICEServer ToWebRTC(const ICEServer& s) {
  return webrtc::ICEServer{s.urls, s.username, s.credential};
}

}  // namespace ruzodoz::signalling
