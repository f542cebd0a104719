/*
 * Gives the signalling layer's fixed errors their single definitions; callers tell them apart with
 * core::Is, not by text, so detail can be wrapped around them.
 */
#include "signalling/errors.h"

namespace ruzodoz::signalling {

const core::Error ErrUnimplemented = core::Error::New("unimplemented");
const core::Error ErrURLNotProvided = core::Error::New("URL was not provided");
const core::Error ErrInvalidMessageType = core::Error::New("invalid message type");
const core::Error ErrInvalidParameter = core::Error::New("invalid parameter");
const core::Error ErrCannotDialSignal = core::Error::New("could not dial signal connection");
const core::Error ErrUnsupportedURL = core::Error::New("unsupported server URL");

}  // namespace ruzodoz::signalling
