// Splits encoded frames into RTP packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "webrtc/rtp/packet.h"

namespace webrtc::rtp {

// Cuts one encoded frame into RTP payloads of at most `mtu` bytes each.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual std::vector<std::vector<uint8_t>> Payload(uint16_t mtu, std::span<const uint8_t> payload) = 0;
};

// Source of RTP sequence numbers; safe for concurrent use.
class Sequencer {
 public:
  virtual ~Sequencer() = default;
  virtual uint16_t NextSequenceNumber() = 0;
  // How many times the sequence number has wrapped past 65535.
  virtual uint64_t RollOverCount() = 0;
};

// Starts at a random number in [0, 32767) from OpenSSL's CSPRNG; the first number returned is
// that start.
std::shared_ptr<Sequencer> NewRandomSequencer();
// Starts at `start` (tests, or a caller that keeps numbering across bindings).
std::shared_ptr<Sequencer> NewFixedSequencer(uint16_t start);

// A random 32-bit value from OpenSSL's CSPRNG (std::random_device if that fails).
uint32_t RandomUint32();

class Packetizer {
 public:
  virtual ~Packetizer() = default;
  // Packets of one frame: payloads of at most mtu - 12 bytes, consecutive sequence numbers, the
  // current timestamp, marker on the last; the timestamp then advances by `samples`. An empty
  // payload yields no packets and still advances the timestamp.
  virtual std::vector<Packet> Packetize(std::span<const uint8_t> payload, uint32_t samples) = 0;
  // Advances the timestamp without sending (e.g. a gap in the source).
  virtual void SkipSamples(uint32_t skippedSamples) = 0;
  virtual void SetTimestamp(uint32_t timestamp) = 0;
  virtual uint32_t Timestamp() const = 0;
  virtual uint32_t ClockRate() const = 0;
  // Puts an abs-send-time extension with this id (1..14) on every packet; 0 turns it off.
  virtual void EnableAbsSendTime(uint8_t id) = 0;
};

// Initial timestamp random.
std::shared_ptr<Packetizer> NewPacketizer(uint16_t mtu, uint8_t payloadType, uint32_t ssrc,
                                          std::shared_ptr<Payloader> payloader,
                                          std::shared_ptr<Sequencer> sequencer, uint32_t clockRate);
// Initial timestamp given.
std::shared_ptr<Packetizer> NewPacketizerWithTimestamp(uint16_t mtu, uint8_t payloadType, uint32_t ssrc,
                                                       std::shared_ptr<Payloader> payloader,
                                                       std::shared_ptr<Sequencer> sequencer,
                                                       uint32_t clockRate, uint32_t initialTimestamp);

}  // namespace webrtc::rtp
