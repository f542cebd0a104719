// Framing shared by the RTCP packet types.
#pragma once

#include <span>

#include "webrtc/rtcp/packets.h"
#include "webrtc/rtp/bytes.h"

namespace webrtc::rtcp::internal {

// One packet's header and its content after the 4-byte header, padding removed.
struct Frame {
  Header header;
  std::span<const uint8_t> body;
  size_t size = 0;  // whole packet, header and padding included
};

core::Result<Frame> ParseFrame(std::span<const uint8_t> buf);
core::Result<Frame> ParseFrameOfType(std::span<const uint8_t> buf, PacketType type);

// Writes the common header of a packet of `size` bytes (a multiple of 4).
void WriteHeader(std::span<uint8_t> buf, bool padding, uint8_t count, PacketType type, size_t size);

}  // namespace webrtc::rtcp::internal
