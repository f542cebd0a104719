// The stack's sample record: one encoded frame handed to a local track.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace webrtc::media {

struct Sample {
  std::vector<uint8_t> Data;
  // Wall-clock capture time; the zero time (epoch) means none.
  std::chrono::system_clock::time_point Timestamp{};
  std::chrono::nanoseconds Duration{0};
  // RTP time of the sample; 0 means none.
  uint32_t PacketTimestamp = 0;
  // Packets lost just before this sample.
  uint16_t PrevDroppedPackets = 0;
};

}  // namespace webrtc::media
