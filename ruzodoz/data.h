// The application-level data values that travel on the data channels: user payloads, chat
// messages and SIP DTMF digits behind one DataPacket contract, the options of one send, and the
// error of a remote procedure call.
//
//   lp->PublishData(bytes, {WithDataPublishReliable(true), WithDataPublishTopic("chat"),
//                           WithDataPublishDestination({"bob"})});
//   auto err = NewRpcError(1500, "boom", std::nullopt).ToError();
//   if (const RpcError* r = core::As<RpcError>(err)) ... r->Code ...
//
// Lifetime: plain values; packets handed to callbacks are shared and never changed.
// Threads: values; safe to copy and read from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "proto/ruzodoz_models.pb.h"

namespace ruzodoz {

// One kind of data a participant can send or receive; its value case of the protocol packet.
class DataPacket {
 public:
  virtual ~DataPacket() = default;
  // A packet whose value is this one; no identities set.
  virtual pb::DataPacket ToProto() const = 0;
};

class UserDataPacket : public DataPacket {
 public:
  std::string Payload;  // bytes
  std::string Topic;    // empty when none
  pb::DataPacket ToProto() const override;
};

// A user packet with `payload` and no topic.
UserDataPacket UserData(std::string payload);

class ChatMessagePacket : public DataPacket {
 public:
  pb::ChatMessage Message;
  pb::DataPacket ToProto() const override;
};

class SipDTMFPacket : public DataPacket {
 public:
  pb::SipDTMF DTMF;
  pb::DataPacket ToProto() const override;
};

// How one packet is sent; made fresh for each send from the options given, in order.
struct dataPublishOptions {
  std::optional<bool> Reliable;                     // the reliable channel only when true
  std::vector<std::string> DestinationIdentities;  // empty: every participant
  std::string Topic;                               // user packets only; empty: none
};
using DataPublishOption = std::function<void(dataPublishOptions&)>;

DataPublishOption WithDataPublishReliable(bool reliable);
DataPublishOption WithDataPublishDestination(std::vector<std::string> identities);
DataPublishOption WithDataPublishTopic(std::string topic);

// The error of a remote procedure call as it travels. Every failed call returns one inside a
// core::Error (ToError); core::As<RpcError> recovers it.
struct RpcError {
  uint32_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;

  // "RpcError <code>: <message>".
  std::string Error() const;
  // An error with that text that carries this value.
  core::Error ToError() const;
  bool operator==(const RpcError&) const = default;
};

}  // namespace ruzodoz
