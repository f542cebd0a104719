// Error values of the signalling layer, compared with core::Is.
#pragma once

#include "core/error.h"

namespace ruzodoz::signalling {

extern const core::Error ErrUnimplemented;       // "unimplemented"
extern const core::Error ErrURLNotProvided;      // "URL was not provided"
extern const core::Error ErrInvalidMessageType;  // "invalid message type"
extern const core::Error ErrInvalidParameter;    // "invalid parameter"
extern const core::Error ErrCannotDialSignal;    // "could not dial signal connection"
// "unsupported server URL", wrapped with the URL given and the schemes taken (CheckServerURL).
extern const core::Error ErrUnsupportedURL;

}  // namespace ruzodoz::signalling
