// The application-level data values that the engine hands to the room: user payloads, chat
// messages and SIP DTMF digits behind one DataPacket contract, and the error of a remote
// procedure call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// The error of a remote procedure call as it travels.
struct RpcError {
  uint32_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;
  bool operator==(const RpcError&) const = default;
};

}  // namespace ruzodoz
