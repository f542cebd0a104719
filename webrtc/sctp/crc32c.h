// The CRC-32C (Castagnoli) checksum of SCTP packets, with the SSE4.2 instruction where the CPU
// has it (about twenty times usrsctp's table code) and usrsctp's own code where it does not.
//
//   SetChecksum(packet);              // before a packet leaves
//   if (!ChecksumOk(packet)) drop();  // before one goes into usrsctp
//
// Lifetime: stateless functions.
// Threads: any.
#pragma once

#include <cstdint>
#include <span>

namespace webrtc::sctp {

// The value as it is stored in the common header: native byte order of the CRC register after
// the final inversion, as usrsctp_crc32c returns it.
uint32_t Crc32c(std::span<const uint8_t> data);

// Fills the checksum field of an SCTP packet (bytes 8-11); shorter packets are left alone.
void SetChecksum(std::span<uint8_t> packet);
// True when the packet carries its own checksum; the packet is unchanged afterwards.
bool ChecksumOk(std::span<uint8_t> packet);

}  // namespace webrtc::sctp
