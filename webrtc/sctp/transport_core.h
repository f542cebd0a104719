// Internal: the shared state behind SctpTransport, reached by its channels and by usrsctp's
// callbacks (through a registry keyed by a never-reused id, so late callbacks find nothing).
//
// What arrives is read from usrsctp's socket by the worker, not pushed by usrsctp: while a
// reliable channel's handler is behind, nothing is read, usrsctp's receive buffer fills and the
// window it advertises closes, so the peer's sender waits instead of anything being dropped.
//
// Locks: mu_ (all association state) is taken before a channel's lock. usrsctp is called with
// mu_ held; usrsctp's callbacks only take inboxMu_ or the registry's lock, never mu_.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/log.h"
#include "webrtc/sctp/data_channel.h"
#include "webrtc/sctp/sctp_transport.h"
#include "webrtc/sctp/serial_queue.h"

struct socket;

namespace webrtc::sctp {

struct Link;

class TransportCore : public std::enable_shared_from_this<TransportCore> {
 public:
  TransportCore(SctpTransport::SendFunc sendToLower, SctpTransportOptions options);
  ~TransportCore();

  void Init();  // registers with usrsctp's callbacks and starts the worker
  core::Error Start(const SctpStartParams& params);
  void HandleIncoming(std::span<const uint8_t> datagram);
  core::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label,
                                                               DataChannelInit init);
  void SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  void SetOnStateChange(std::function<void(SctpTransportState)> handler);
  SctpTransportState State() const;
  uint32_t MaxMessageSize() const;
  void SetRemoteMaxMessageSize(std::optional<uint32_t> size);
  void Close();

  // From channels.
  core::Error SendData(const std::shared_ptr<DataChannel>& dc, uint32_t ppid,
                       std::span<const uint8_t> data);
  void CloseChannel(const std::shared_ptr<DataChannel>& dc);

  // Any thread: usrsctp has something for the worker (data, a notification, send space), or a
  // channel that held the association back has caught up.
  void Wake();
  // From DataChannel::PauseReceiving: nothing is read while any channel is paused.
  void PauseChannel(DataChannel& dc, bool paused);

 private:
  struct Entry {
    std::shared_ptr<DataChannel> dc;
    bool unordered = false;
    uint16_t prPolicy = 0;
    uint32_t prValue = 0;
    bool acked = false;          // in-band: DATA_CHANNEL_ACK seen (or data from the peer)
    bool opened = false;         // OPEN queued / negotiated channel marked open
    bool resetQueued = false;    // our outgoing reset is queued or requested
    bool outResetDone = false;
    bool inResetDone = false;
  };
  struct Outgoing {
    enum Kind { kMessage, kReset } kind = kMessage;
    uint16_t sid = 0;
    uint32_t ppid = 0;
    std::vector<uint8_t> data;
    size_t offset = 0;
    uint64_t appBytes = 0;   // counted in the channel's buffered amount
    uint64_t appHanded = 0;
    bool unordered = false;
    uint16_t prPolicy = 0;
    uint32_t prValue = 0;
    std::shared_ptr<DataChannel> dc;  // null for DCEP
  };
  struct InFlight {
    std::shared_ptr<DataChannel> dc;
    uint64_t bytes = 0, released = 0;
    uint64_t app = 0, appReleased = 0;
  };
  struct Partial {
    uint32_t ppid = 0;
    std::vector<uint8_t> data;
    bool oversized = false;
  };

  void WorkerLoop();
  void ProcessPacketLocked(std::vector<uint8_t>& packet);
  // Into usrsctp once its checksum holds.
  void ConnInputLocked(std::vector<uint8_t>& packet);
  // Takes what usrsctp holds for us, until none is left or a channel holds the association back.
  void ReadLocked();
  bool HeldBackLocked();
  void HandlePieceLocked(uint16_t sid, uint32_t ppid, int flags, std::span<const uint8_t> bytes);
  void HandleNotificationLocked(std::span<const uint8_t> n);
  void HandleAssocChangeLocked(std::span<const uint8_t> n);
  void HandleStreamResetLocked(std::span<const uint8_t> n);
  void HandleMessageLocked(uint16_t sid, uint32_t ppid, std::vector<uint8_t> data);
  void HandleDcepLocked(uint16_t sid, std::vector<uint8_t> data);
  void OnConnectedLocked(uint16_t outStreams, uint16_t inStreams);
  void OpenChannelLocked(uint16_t sid, Entry& e);
  void QueueDcepLocked(uint16_t sid, std::vector<uint8_t> msg);
  void FlushLocked();
  void ReconcileLocked();
  void ReleaseUpToLocked(uint64_t acked);
  void RequestResetLocked(uint16_t sid);
  void IssueResetsLocked();
  void MaybeFinishCloseLocked(uint16_t sid);
  void FinishChannelLocked(uint16_t sid);
  void DropQueuedForLocked(uint16_t sid);
  void SetStateLocked(SctpTransportState s);
  std::optional<uint16_t> AllocateIdLocked() const;
  uint32_t StreamLimitLocked() const;
  uint32_t MaxMessageSizeLocked() const;
  struct socket* ShutdownLocked();
  void* Addr() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(id_)); }

  const uint64_t id_;
  SctpTransport::SendFunc sendToLower_;
  const SctpTransportOptions opts_;
  core::Logger log_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<SerialQueue> events_;

  mutable std::mutex mu_;
  SctpTransportState state_ = SctpTransportState::kNew;
  bool started_ = false, connected_ = false, closed_ = false, failed_ = false;
  bool registered_ = false;
  bool isClient_ = false;
  struct socket* sock_ = nullptr;
  uint16_t outStreams_ = 0, inStreams_ = 0;
  std::optional<uint32_t> remoteMaxMessageSize_;
  bool sndbufQueryWorks_ = true;
  std::map<uint16_t, Entry> channels_;
  std::vector<std::shared_ptr<DataChannel>> waitingForId_;
  std::deque<Outgoing> sendQueue_;
  uint64_t queuedBytes_ = 0;
  std::deque<InFlight> inflight_;
  uint64_t handedTotal_ = 0, releasedTotal_ = 0;
  std::set<uint16_t> pendingResets_, resetsInFlight_;
  std::map<uint16_t, Partial> reasm_;
  std::vector<uint8_t> readBuf_;
  std::set<uint16_t> holding_;  // channels whose handler is behind; nothing is read meanwhile
  int pausedChannels_ = 0;      // nor while this is above 0
  std::deque<std::vector<uint8_t>> preStart_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::function<void(SctpTransportState)> onStateChange_;

  std::mutex inboxMu_;
  std::condition_variable inboxCv_;
  std::deque<std::vector<uint8_t>> inbox_;  // datagrams from the lower transport
  uint64_t inboxPacketBytes_ = 0;
  uint64_t droppedPackets_ = 0;
  uint64_t badChecksums_ = 0;
  bool woken_ = false;
  bool stop_ = false;
};

}  // namespace webrtc::sctp
