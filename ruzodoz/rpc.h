// Remote procedure calls between participants: the local participant calls a named method on
// one other participant and waits for its answer (LocalParticipant::PerformRpc); the room serves
// the calls others make through methods registered by name (Room::RegisterRpcMethod). One call
// is a request, an acknowledgement and a response on the reliable data channel, guarded by an
// acknowledgement timer (7 s) and a response timer.
//
//   room->RegisterRpcMethod("greet", [](const RpcInvocationData& d) -> core::Result<std::string> {
//     if (d.Payload.empty()) return core::Fail(NewRpcError(1, "empty", std::nullopt).ToError());
//     return "hello " + d.CallerIdentity;
//   });
//   auto res = other->LocalParticipant()->PerformRpc({.DestinationIdentity = "bob",
//                                                     .Method = "greet", .Payload = "hi"});
//   if (!res) log.Errorw("rpc", res.error());   // core::As<RpcError>(res.error())->Code
//
// Lifetime: values and functions; the room keeps the registered handlers until they are
// unregistered or the room is torn down.
// Threads: PerformRpc blocks only its caller. A method handler runs on the task of the data
// channel that brought the request, so later packets of that channel (replies to this client's
// own calls included) wait until it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "ruzodoz/data.h"

namespace ruzodoz {

using RpcErrorCode = uint32_t;

// Built-in error codes; their messages are in the table rpcErrorFromBuiltInCodes reads.
inline constexpr RpcErrorCode RpcUnsupportedMethod = 1400;        // "Method not supported at destination"
inline constexpr RpcErrorCode RpcRecipientNotFound = 1401;        // "Recipient not found"
inline constexpr RpcErrorCode RpcRequestPayloadTooLarge = 1402;   // "Request payload too large"
inline constexpr RpcErrorCode RpcUnsupportedServer = 1403;        // "RPC not supported by server"
inline constexpr RpcErrorCode RpcUnsupportedVersion = 1404;       // "Unsupported RPC version"
inline constexpr RpcErrorCode RpcApplicationError = 1500;         // "Application error in method handler"
inline constexpr RpcErrorCode RpcConnectionTimeout = 1501;        // "Connection timeout"
inline constexpr RpcErrorCode RpcResponseTimeout = 1502;          // "Response timeout"
inline constexpr RpcErrorCode RpcRecipientDisconnected = 1503;    // "Recipient disconnected"
inline constexpr RpcErrorCode RpcResponsePayloadTooLarge = 1504;  // "Response payload too large"
inline constexpr RpcErrorCode RpcSendFailed = 1505;               // "Failed to send"

// Limits in bytes of UTF-8 text.
inline constexpr size_t MaxMessageBytes = 256;    // the message of NewRpcError
inline constexpr size_t MaxDataBytes = 15360;     // the data of NewRpcError
inline constexpr size_t MaxPayloadBytes = 15360;  // a request's and a response's payload

struct PerformRpcParams {
  std::string DestinationIdentity;
  std::string Method;
  std::string Payload;
  std::optional<core::Duration> ResponseTimeout;  // none: 15 s; any value given is used
};

// What a method handler is called with.
struct RpcInvocationData {
  std::string RequestID;
  std::string CallerIdentity;
  std::string Payload;
  core::Duration ResponseTimeout{0};  // what the caller allows; nothing here enforces it
};

// The response text, or an error: one carrying an RpcError goes back as it is, any other (or an
// exception) as 1500.
using RpcHandlerFunc = std::function<core::Result<std::string>(const RpcInvocationData&)>;

// `message` cut to MaxMessageBytes, `data` to MaxDataBytes, neither inside a character.
RpcError NewRpcError(RpcErrorCode code, std::string_view message, std::optional<std::string> data);
// NewRpcError with the built-in message of `code`; an empty message for any other code.
RpcError rpcErrorFromBuiltInCodes(RpcErrorCode code, std::optional<std::string> data = std::nullopt);

// -1, 0 or 1 comparing dotted versions part by part, over the shorter list only; a part that
// is not a decimal number counts as 0.
int compareVersions(std::string_view first, std::string_view second);

// The first `maxBytes` bytes of `s`, less the start of a character the cut would split, so that
// valid UTF-8 stays valid.
std::string truncateBytes(std::string_view s, size_t maxBytes);

}  // namespace ruzodoz
