// Datagrams to one address in as few system calls as the kernel allows: each run of equal-sized
// datagrams (its last one may be shorter) as one segmented send (UDP GSO), one sendmmsg for the
// rest, or for all when segmentation is off.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc::ice {

struct UdpBatchResult {
  size_t sent = 0;   // datagrams the kernel took; a datagram it refused is lost, as on the wire
  size_t calls = 0;  // system calls made
  // The kernel refused segmentation itself (no UDP GSO here): send without it from now on.
  bool segmentationRefused = false;
};

UdpBatchResult SendUdpBatch(int fd, const sockaddr* to, socklen_t toLen,
                            std::span<const std::span<const uint8_t>> datagrams, bool segment);

}  // namespace webrtc::ice
