// What a client asks for in the signal URL: the join query of either signalling variant
// (separate parameters, or one "join_request" holding a compressed JoinRequest).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "proto/ruzodoz_rtc.pb.h"

namespace ruzodoz::devserver {

extern const core::Error ErrBadQuery;  // "malformed join query"

// The path and the decoded query parameters of a request target. A repeated parameter keeps its
// first value.
struct Target {
  std::string path;
  std::map<std::string, std::string> params;
};
core::Result<Target> ParseTarget(std::string_view target);

// RFC 4648 base64, either alphabet, padding optional.
core::Result<std::string> Base64Decode(std::string_view text);

struct JoinParams {
  bool autoSubscribe = true;
  bool reconnect = false;
  std::string participantSID;
  std::map<std::string, std::string> attributes;
  std::string metadata;
  std::string sdk;
  std::string version;
  int protocol = 0;
  // The join came as one "join_request" (the single-peer-connection variant).
  bool joinRequest = false;
  std::vector<pb::AddTrackRequest> addTrackRequests;
  std::optional<pb::SessionDescription> publisherOffer;
  // "access_token" in the query, for clients that cannot set headers.
  std::string accessToken;
};

// Largest decompressed JoinRequest accepted.
inline constexpr size_t kMaxJoinRequestSize = 1 << 20;

core::Result<JoinParams> ParseJoinParams(const std::map<std::string, std::string>& params);

}  // namespace ruzodoz::devserver
