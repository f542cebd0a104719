// WebRTC values that the signalling layer hands to the engine and takes from it. They mirror the
// WebRTC stack's own session description, candidate init and ICE server, so the stack can map to
// them one to one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruzodoz::signalling {

enum class SDPType { kUnknown = 0, kOffer = 1, kPranswer = 2, kAnswer = 3, kRollback = 4 };

// "offer", "pranswer", "answer", "rollback"; "unknown" for anything else.
std::string_view SDPTypeString(SDPType type);
// Exact, case-sensitive match of the four names; kUnknown otherwise.
SDPType SDPTypeFromString(std::string_view text);

struct SessionDescription {
  SDPType type = SDPType::kUnknown;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  bool operator==(const ICECandidateInit&) const = default;
};

enum class ICECredentialType { kPassword = 0, kOauth = 1 };

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  ICECredentialType credentialType = ICECredentialType::kPassword;
  bool operator==(const ICEServer&) const = default;
};

}  // namespace ruzodoz::signalling
