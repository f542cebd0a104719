// A WebRTC data channel (RFC 8831) carried by an sctp::SctpTransport.
//
// All methods are thread-safe and never block on the network. Events (OnOpen, OnMessage,
// OnBufferedAmountLow, OnClose) run one at a time, in order, on a task of the channel's own,
// never on an SCTP thread and never inside a call into this class; OnClose is the last event.
// Send may be called from inside any event.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace webrtc {

namespace sctp {
class TransportCore;
class SerialQueue;
}  // namespace sctp

extern const core::Error ErrDataChannelNotOpen;      // "data channel is not open"
extern const core::Error ErrMessageTooLarge;         // "message too large"
extern const core::Error ErrSendQueueFull;           // "data channel send queue full"
extern const core::Error ErrInvalidDataChannelInit;  // "invalid data channel parameters"

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };
std::string_view ToString(DataChannelState state);  // "connecting", "open", "closing", "closed"

struct DataChannelInit {
  bool ordered = true;
  // At most one of the two limits; neither means fully reliable.
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint16_t> maxPacketLifeTime;  // milliseconds
  std::string protocol;
  // Negotiated channels are agreed out of band: both sides create them with the same id and
  // no DATA_CHANNEL_OPEN is sent.
  bool negotiated = false;
  std::optional<uint16_t> id;  // required when negotiated; otherwise chosen by DTLS role
  uint16_t priority = 256;
};

struct DataChannelMessage {
  bool isString = false;
  std::vector<uint8_t> data;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageHandler = std::function<void(const DataChannelMessage&)>;
  using EventHandler = std::function<void()>;

  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& Label() const { return label_; }
  const std::string& Protocol() const { return init_.protocol; }
  bool Ordered() const { return init_.ordered; }
  std::optional<uint16_t> MaxRetransmits() const { return init_.maxRetransmits; }
  std::optional<uint16_t> MaxPacketLifeTime() const { return init_.maxPacketLifeTime; }
  bool Negotiated() const { return init_.negotiated; }
  uint16_t Priority() const { return init_.priority; }
  // The SCTP stream id; absent until the transport has chosen it.
  std::optional<uint16_t> ID() const;
  DataChannelState ReadyState() const;

  // One binary / text message. Queues and returns at once; fails when the channel is not
  // open (ErrDataChannelNotOpen), the message is larger than the peer accepts
  // (ErrMessageTooLarge; the channel stays open) or too much is already queued
  // (ErrSendQueueFull).
  core::Error Send(std::span<const uint8_t> data);
  core::Error SendText(std::string_view text);

  // Bytes given to Send that the peer has not acknowledged yet. Drops to 0 once closed.
  uint64_t BufferedAmount() const;
  uint64_t BufferedAmountLowThreshold() const;
  void SetBufferedAmountLowThreshold(uint64_t threshold);
  // Received bytes not yet handed to the message handler: what waits for a slow or absent one.
  uint64_t UndeliveredAmount() const;

  // Messages that arrive before a handler is set are kept and handed to it; an open or close
  // that happened before its handler was set is reported once the handler is set. What waits
  // for the handler is bounded (SctpTransportOptions::receiveQueueBytes): past it, an open
  // reliable channel with a handler holds the whole association back until the handler has taken
  // 512 KiB (half the bound, if that is less), so the peer's sender waits and nothing is lost,
  // and a slow handler's peer sees progress each 512 KiB; a partly reliable
  // channel, one without a handler and one closing drop instead.
  void OnMessage(MessageHandler handler);
  void OnOpen(EventHandler handler);
  void OnClose(EventHandler handler);
  // Fires when the buffered amount drops to or below the threshold after being above it.
  void OnBufferedAmountLow(EventHandler handler);
  // While any channel of an association is paused, whatever its reliability, nothing more is
  // read from the peer on any of its channels, so the peer's sender waits. What was read already
  // still reaches the handlers. Any thread; pausing twice is pausing once.
  void PauseReceiving(bool paused);

  // Starts the closing procedure (queued messages go first, then the stream is reset); the
  // channel reaches kClosed when the peer has reset its side too. Never blocks.
  void Close();

 private:
  friend class sctp::TransportCore;

  DataChannel(std::string label, DataChannelInit init, core::Logger log, uint64_t receiveLimit);

  // Called by the transport, which holds its own lock (lock order: transport, then channel).
  void AttachLocked(std::weak_ptr<sctp::TransportCore> transport);
  void SetIdLocked(uint16_t id);
  void SetStateLocked(DataChannelState state);
  DataChannelState StateLocked() const;
  void AddBufferedLocked(uint64_t n);
  void ReleaseBufferedLocked(uint64_t n);
  // True when the channel now holds its limit: the transport takes no more data until
  // HoldsBackLocked turns false (the channel wakes it then).
  bool DeliverLocked(DataChannelMessage msg);
  bool HoldsBackLocked() const;
  bool HoldingLocked() const;  // mu_ held: the limit holds the association back, not drops
  bool SetPausedLocked(bool paused);  // true when that changed it
  // A channel the peer opened: open, then announced through `handler`, then OnOpen.
  void OpenAnnouncedLocked(std::function<void(std::shared_ptr<DataChannel>)> handler);

  void Post(std::function<void(DataChannel&)> task);
  void RunMessage(DataChannelMessage msg);
  void RunOpen();
  void RunClose();
  void FlushPending();
  core::Error SendWithPpid(uint32_t ppid, std::span<const uint8_t> data);

  const std::string label_;
  const DataChannelInit init_;  // id lives in id_
  core::Logger log_;
  std::shared_ptr<sctp::SerialQueue> queue_;

  mutable std::mutex mu_;
  std::weak_ptr<sctp::TransportCore> transport_;
  std::optional<uint16_t> id_;
  DataChannelState state_ = DataChannelState::kConnecting;
  uint64_t buffered_ = 0;
  uint64_t lowThreshold_ = 0;
  MessageHandler onMessage_;
  EventHandler onOpen_, onClose_, onLow_;
  std::deque<DataChannelMessage> pending_;  // received before a message handler was set
  uint64_t undelivered_ = 0;                // bytes posted or pending, not yet handed over
  const uint64_t receiveLimit_;
  const bool holdsBack_;  // fully reliable: past the limit it stops the association, never drops
  bool full_ = false;     // holding the association back
  bool paused_ = false;   // PauseReceiving: counted in the transport's paused channels
  bool dropLogged_ = false;
  bool openUnseen_ = false, closeUnseen_ = false;  // ran before a handler was set
};

}  // namespace webrtc
