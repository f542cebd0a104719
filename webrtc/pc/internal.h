// Shared state of the peer connection's objects. Not part of the public API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "webrtc/ice/event_loop.h"
#include "webrtc/pc/jsep.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/transport.h"

namespace webrtc {

// A bounded queue of raw packets that drops the oldest when full.
class PacketQueue {
 public:
  // Until its first read, and for at most `For` after its first packet, a queue with a hold
  // keeps up to `Packets` packets of at most `Bytes` bytes in all instead of its capacity: a
  // stream that waits to be handed to its reader reaches it whole. Once read, the queue lets
  // its reader catch up with what was held, then keeps its capacity again.
  struct Hold {
    size_t Packets = 0;
    size_t Bytes = 0;
    std::chrono::milliseconds For{0};
  };
  explicit PacketQueue(size_t capacity) : capacity_(capacity), limit_(capacity) {}
  PacketQueue(size_t capacity, Hold hold)
      : capacity_(capacity), hold_(hold), limit_(hold.Packets > capacity ? hold.Packets : capacity) {}
  void Push(std::vector<uint8_t> p);
  // ErrEOF once closed and drained; nullopt-like timeout as ErrTimeout.
  core::Result<std::vector<uint8_t>> Pop(std::optional<std::chrono::milliseconds> timeout);
  void Close();
  bool Closed() const;
  // Packets dropped to keep the bound.
  uint64_t Dropped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> items_;
  size_t capacity_;
  Hold hold_;
  size_t limit_;     // packets kept at most now
  size_t bytes_ = 0;  // in items_
  bool read_ = false;
  std::optional<std::chrono::steady_clock::time_point> firstPush_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

extern const core::Error ErrReadTimeout;  // "i/o timeout"

struct TrackRemote::State {
  std::string id, streamID, rid;
  RTPCodecType kind = RTPCodecType::kUnknown;
  uint32_t ssrc = 0;
  RTPCodecParameters codec;
  // Held unread for as long as the room may take to hand the track over.
  PacketQueue queue{512, {.Packets = 8192, .Bytes = 4 << 20, .For = std::chrono::seconds(10)}};
  // Interceptor chain of this stream, pulled on the transport's task.
  std::mutex chainMu;
  std::shared_ptr<interceptor::RTPReader> reader;
  interceptor::StreamInfo info;
  std::optional<std::vector<uint8_t>> slot;  // the packet the chain's bottom reader hands over
  bool unbound = false;
};

class BindingContext;

struct SenderEncoding {
  std::shared_ptr<TrackLocal> track;
  uint32_t ssrc = 0;
  std::string rid;
  std::shared_ptr<BindingContext> ctx;  // set while bound
  bool active = true;  // the remote accepted the layer in the last negotiation
};

struct RTPSender::State {
  mutable std::mutex mu;
  std::weak_ptr<PCCore> pc;
  RTPCodecType kind = RTPCodecType::kUnknown;
  std::vector<SenderEncoding> encodings;
  std::vector<RTPCodecParameters> codecs;  // negotiated
  std::vector<RTPHeaderExtensionParameter> extensions;
  bool negotiated = false;
  bool stopped = false;
  PacketQueue rtcp{256};
};

struct RTPReceiver::State {
  mutable std::mutex mu;
  RTPCodecType kind = RTPCodecType::kUnknown;
  std::vector<std::shared_ptr<TrackRemote>> tracks;
  PacketQueue rtcp{256};
  bool stopped = false;
};

struct RTPTransceiver::State {
  mutable std::mutex mu;
  std::weak_ptr<PCCore> pc;
  std::string mid;
  RTPCodecType kind = RTPCodecType::kUnknown;
  RTPTransceiverDirection direction = RTPTransceiverDirection::kSendRecv;
  RTPTransceiverDirection current = RTPTransceiverDirection::kUnknown;
  std::shared_ptr<RTPSender> sender;
  std::shared_ptr<RTPReceiver> receiver;
  std::vector<RTPCodecParameters> preferences;
  bool stopped = false;
  // From the last negotiation.
  std::vector<RTPCodecParameters> codecs;
  std::vector<RTPHeaderExtensionParameter> extensions;
  std::vector<jsep::RemoteStream> remoteStreams;
  bool remoteSends = false;
};

}  // namespace webrtc
