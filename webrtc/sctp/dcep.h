// Data-channel establishment protocol (RFC 8832) messages and the payload protocol identifiers
// that data channels use on SCTP (RFC 8831).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace webrtc::sctp {

// SCTP payload protocol identifiers.
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidStringPartial = 52;  // deprecated
inline constexpr uint32_t kPpidBinaryPartial = 54;  // deprecated
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kDcepOpen = 0x03;
inline constexpr uint8_t kDcepAck = 0x02;

// Channel types of DATA_CHANNEL_OPEN.
inline constexpr uint8_t kChannelReliable = 0x00;
inline constexpr uint8_t kChannelReliableUnordered = 0x80;
inline constexpr uint8_t kChannelPartialRexmit = 0x01;
inline constexpr uint8_t kChannelPartialRexmitUnordered = 0x81;
inline constexpr uint8_t kChannelPartialTimed = 0x02;
inline constexpr uint8_t kChannelPartialTimedUnordered = 0x82;

extern const core::Error ErrDcepMalformed;

struct DcepOpen {
  uint8_t channelType = kChannelReliable;
  uint16_t priority = 0;
  uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;

  bool Unordered() const { return (channelType & 0x80) != 0; }
  // Retransmission limit for the rexmit types, lifetime in ms for the timed types.
  std::optional<uint32_t> MaxRetransmits() const;
  std::optional<uint32_t> MaxPacketLifeTime() const;

  bool operator==(const DcepOpen&) const = default;
};

// Builds the channel type and reliability parameter from channel options.
DcepOpen MakeDcepOpen(std::string label, std::string protocol, bool ordered,
                      std::optional<uint16_t> maxRetransmits,
                      std::optional<uint16_t> maxPacketLifeTime, uint16_t priority = 0);

std::vector<uint8_t> EncodeDcepOpen(const DcepOpen& open);
std::vector<uint8_t> EncodeDcepAck();

// The message type of a DCEP message, or ErrDcepMalformed when empty.
core::Result<uint8_t> DcepMessageType(std::span<const uint8_t> msg);
// Parses DATA_CHANNEL_OPEN; lengths must match the message exactly.
core::Result<DcepOpen> ParseDcepOpen(std::span<const uint8_t> msg);

}  // namespace webrtc::sctp
