// Datagrams to one address in as few system calls as the kernel allows: each run of equal-sized
// datagrams (its last one may be shorter) as one segmented send (UDP GSO), one sendmmsg for the
// rest, or for all when segmentation is off. What a segmented send refuses goes again without
// segmentation, so a datagram is lost only when the kernel refuses it on its own.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc::ice {

struct UdpBatchResult {
  size_t sent = 0;    // datagrams the kernel took
  size_t failed = 0;  // datagrams it refused even alone: lost, as on the wire
  int error = 0;      // the errno of the last refusal, when failed > 0
  size_t calls = 0;   // system calls made
  // The kernel refused segmentation itself (no UDP GSO here): send without it from now on.
  bool segmentationRefused = false;
  // The segment size a segmented send was refused for: larger than the path's MTU, which the
  // kernel fragments only a datagram sent alone. The rest of the burst went without segmenting.
  size_t segmentTooLarge = 0;
};

UdpBatchResult SendUdpBatch(int fd, const sockaddr* to, socklen_t toLen,
                            std::span<const std::span<const uint8_t>> datagrams, bool segment);

}  // namespace webrtc::ice
