/*
 * Turns data values into protocol packets, builds the options of a send and carries RPC errors
 * inside core::Error. Each ToProto fills one value case of the packet and leaves the identities to
 * the sender; each option is a closure that overwrites one field, so of two options for the same
 * field the later one wins.
 */
#include "ruzodoz/data.h"

namespace ruzodoz {

pb::DataPacket UserDataPacket::ToProto() const {
  pb::DataPacket p;
  auto* u = p.mutable_user();
  u->set_payload(Payload);
  if (!Topic.empty()) u->set_topic(Topic);
  return p;
}

UserDataPacket UserData(std::string payload) {
  UserDataPacket p;
  p.Payload = std::move(payload);
  return p;
}

pb::DataPacket ChatMessagePacket::ToProto() const {
  pb::DataPacket p;
  *p.mutable_chat_message() = Message;
  return p;
}

pb::DataPacket SipDTMFPacket::ToProto() const {
  pb::DataPacket p;
  *p.mutable_sip_dtmf() = DTMF;
  return p;
}

DataPublishOption WithDataPublishReliable(bool reliable) {
  return [reliable](dataPublishOptions& o) { o.Reliable = reliable; };
}

DataPublishOption WithDataPublishDestination(std::vector<std::string> identities) {
  // The list is copied, not moved, into the options, so the same option can be applied again.
  return [identities = std::move(identities)](dataPublishOptions& o) { o.DestinationIdentities = identities; };
}

DataPublishOption WithDataPublishTopic(std::string topic) {
  return [topic = std::move(topic)](dataPublishOptions& o) { o.Topic = topic; };
}

std::string RpcError::Error() const { return "RpcError " + std::to_string(Code) + ": " + Message; }

core::Error RpcError::ToError() const { return core::Error::WithValue(Error(), *this); }

}  // namespace ruzodoz
