/*
 * Maps association states and error causes to log words with plain switches, and decides from the
 * same two values whether an end was ordinary. Codes without a case keep their number in the text,
 * so an unfamiliar one can still be identified in a log.
 */
#include "webrtc/sctp/assoc_change.h"

#include <usrsctp.h>

namespace webrtc::sctp {

namespace {

// Named because two functions depend on it: the wording in ErrorCauseName and the test in
// IsOrdinaryEnd.
constexpr uint16_t kCauseUserInitiatedAbort = 12;

}  // namespace

std::string AssocStateName(uint16_t state) {
  switch (state) {
    case SCTP_COMM_UP: return "communication up";
    case SCTP_COMM_LOST: return "communication lost";
    case SCTP_RESTART: return "restart";
    case SCTP_SHUTDOWN_COMP: return "shutdown complete";
    case SCTP_CANT_STR_ASSOC: return "cannot start association";
    default: return "state " + std::to_string(state);
  }
}

std::string ErrorCauseName(uint16_t cause) {
  switch (cause) {
    case 0: return "none";
    case 1: return "invalid stream identifier";
    case 2: return "missing mandatory parameter";
    case 3: return "stale cookie";
    case 4: return "out of resource";
    case 5: return "unresolvable address";
    case 6: return "unrecognized chunk type";
    case 7: return "invalid mandatory parameter";
    case 8: return "unrecognized parameters";
    case 9: return "no user data";
    case 10: return "cookie received while shutting down";
    case 11: return "restart with new addresses";
    case kCauseUserInitiatedAbort: return "user-initiated abort";
    case 13: return "protocol violation";
    case 160: return "request to delete last remaining address";
    case 161: return "operation refused due to resource shortage";
    case 162: return "request to delete source address";
    case 163: return "illegal ASCONF-ACK";
    case 164: return "request refused, no authorization";
    case 261: return "unsupported HMAC identifier";
    default: return "cause " + std::to_string(cause);
  }
}

// The cause counts only for a lost association: lost with cause 12 is ordinary, lost with 0 or 13
// is not, and a completed shutdown is ordinary whatever the cause.
bool IsOrdinaryEnd(uint16_t state, uint16_t cause) {
  return state == SCTP_SHUTDOWN_COMP || (state == SCTP_COMM_LOST && cause == kCauseUserInitiatedAbort);
}

}  // namespace webrtc::sctp
