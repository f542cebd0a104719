// Words for an SCTP association's change of state (RFC 6458 section 6.1.1) and for the error
// cause that came with it (RFC 4960 section 3.3.10, RFC 5061, RFC 4895), so that a log line
// says "communication lost" and "user-initiated abort" instead of 2 and 12.
//
//   if (IsOrdinaryEnd(ac.sac_state, ac.sac_error)) log.Debugw(...); else log.Infow(...);
//   log.Infow("sctp association ended", "state", AssocStateName(ac.sac_state),
//             "error", ErrorCauseName(ac.sac_error));
//
// Lifetime: stateless functions.
// Threads: any.
#pragma once

#include <cstdint>
#include <string>

namespace webrtc::sctp {

// "communication up", "communication lost", "restart", "shutdown complete", "cannot start
// association"; "state N" for any other value.
std::string AssocStateName(uint16_t state);
// "none" for 0, the cause's name in lower case ("user-initiated abort") for a known code, and
// "cause N" for any other.
std::string ErrorCauseName(uint16_t cause);
// The association ended the way every close ends it: a completed shutdown, or the peer's
// abort on its user's request (how a peer connection closes its association).
bool IsOrdinaryEnd(uint16_t state, uint16_t cause);

}  // namespace webrtc::sctp
