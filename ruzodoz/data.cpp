#include "ruzodoz/data.h"

namespace ruzodoz {

pb::DataPacket UserDataPacket::ToProto() const {
  pb::DataPacket p;
  auto* u = p.mutable_user();
  u->set_payload(Payload);
  if (!Topic.empty()) u->set_topic(Topic);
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

}  // namespace ruzodoz
