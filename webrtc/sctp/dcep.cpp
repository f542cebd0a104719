/*
 * Builds, encodes and parses the messages that open a data channel. MakeDcepOpen folds channel
 * options into one type byte and one parameter, EncodeDcepOpen writes them big-endian behind a
 * fixed header, and ParseDcepOpen reverses that, so a message that came from the encoder parses
 * back to an equal struct. MaxRetransmits and MaxPacketLifeTime turn the stored pair back into
 * options. Nothing here keeps state between calls.
 */
#include "webrtc/sctp/dcep.h"

namespace webrtc::sctp {

const core::Error ErrDcepMalformed = core::Error::New("malformed DCEP message");

namespace {
// Type 1, channel type 1, priority 2, reliability parameter 4, label length 2 and protocol length
// 2 make 12 bytes; the label starts right after them.
constexpr size_t kOpenHeaderSize = 12;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
// Reads without a bounds check, so the caller must already know that at + 1 lies inside the span.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint32_t>(Get16(b, at)) << 16) | Get16(b, at + 2);
}
}  // namespace

std::optional<uint32_t> DcepOpen::MaxRetransmits() const {
  // The mask drops the unordered bit, so 0x01 and 0x81 both give a limit. A limit of 0 is a real
  // value and differs from nullopt.
  if ((channelType & 0x7f) == kChannelPartialRexmit) return reliabilityParameter;
  return std::nullopt;
}

std::optional<uint32_t> DcepOpen::MaxPacketLifeTime() const {
  if ((channelType & 0x7f) == kChannelPartialTimed) return reliabilityParameter;
  return std::nullopt;
}

DcepOpen MakeDcepOpen(std::string label, std::string protocol, bool ordered,
                      std::optional<uint16_t> maxRetransmits,
                      std::optional<uint16_t> maxPacketLifeTime, uint16_t priority) {
  DcepOpen o;
  o.label = std::move(label);
  o.protocol = std::move(protocol);
  o.priority = priority;
  // The type byte can name only one limit, so maxRetransmits wins if both are given;
  // CreateDataChannel refuses that combination beforehand.
  if (maxRetransmits) {
    o.channelType = kChannelPartialRexmit;
    o.reliabilityParameter = *maxRetransmits;
  } else if (maxPacketLifeTime) {
    o.channelType = kChannelPartialTimed;
    o.reliabilityParameter = *maxPacketLifeTime;
  } else {
    o.channelType = kChannelReliable;
  }
  // The high bit marks unordered delivery: 0x01 becomes 0x81.
  if (!ordered) o.channelType |= 0x80;
  return o;
}

std::vector<uint8_t> EncodeDcepOpen(const DcepOpen& open) {
  std::vector<uint8_t> out;
  out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
  out.push_back(kDcepOpen);
  out.push_back(open.channelType);
  Put16(out, open.priority);
  Put32(out, open.reliabilityParameter);
  // The length fields hold 16 bits; CreateDataChannel rejects labels and protocols above 65535
  // bytes before they get here.
  Put16(out, static_cast<uint16_t>(open.label.size()));
  Put16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<uint8_t> EncodeDcepAck() { return {kDcepAck}; }

core::Result<uint8_t> DcepMessageType(std::span<const uint8_t> msg) {
  if (msg.empty()) return core::Fail(ErrDcepMalformed);
  return msg[0];
}

core::Result<DcepOpen> ParseDcepOpen(std::span<const uint8_t> msg) {
  // This check must come first, because the fixed-offset reads below rely on all 12 header bytes
  // being present.
  if (msg.size() < kOpenHeaderSize || msg[0] != kDcepOpen) return core::Fail(ErrDcepMalformed);
  DcepOpen o;
  o.channelType = msg[1];
  switch (o.channelType) {
    case kChannelReliable:
    case kChannelReliableUnordered:
    case kChannelPartialRexmit:
    case kChannelPartialRexmitUnordered:
    case kChannelPartialTimed:
    case kChannelPartialTimedUnordered:
      break;
    default:
      return core::Fail(core::Error::Wrap("unknown channel type", ErrDcepMalformed));
  }
  o.priority = Get16(msg, 2);
  o.reliabilityParameter = Get32(msg, 4);
  size_t labelLen = Get16(msg, 8);
  size_t protoLen = Get16(msg, 10);
  // The sum is done in size_t, where two 16-bit lengths cannot overflow. Equality also keeps both
  // subspan calls within the message.
  if (kOpenHeaderSize + labelLen + protoLen != msg.size()) return core::Fail(ErrDcepMalformed);
  auto label = msg.subspan(kOpenHeaderSize, labelLen);
  auto proto = msg.subspan(kOpenHeaderSize + labelLen, protoLen);
  o.label.assign(label.begin(), label.end());
  o.protocol.assign(proto.begin(), proto.end());
  return o;
}

}  // namespace webrtc::sctp
