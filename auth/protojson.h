// Protocol messages in the canonical Protocol Buffers JSON mapping.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "core/error.h"

namespace ruzodoz::protojson {

// JSON field names, enumeration values by name, fields at their default left out, one line.
// Proto3 messages have no required fields, so an incomplete message is always written.
core::Result<std::string> Marshal(const google::protobuf::Message& message);

// Parses `data` into `message`, replacing its content. With `discardUnknown` fields that the
// schema does not define are dropped, otherwise they fail the parse. On failure `message` is
// left as it was.
core::Error Unmarshal(std::string_view data, google::protobuf::Message& message, bool discardUnknown);

extern const core::Error ErrMarshal;    // "protojson: cannot marshal message"
extern const core::Error ErrUnmarshal;  // "protojson: cannot unmarshal message"

}  // namespace ruzodoz::protojson
