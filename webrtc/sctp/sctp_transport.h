// SCTP over an abstract datagram transport (DTLS application data in a peer connection),
// built on usrsctp in AF_CONN mode, with RFC 8831 data channels and RFC 8832 (DCEP) in-band
// channel opening.
//
//   auto t = sctp::SctpTransport::New([dtls](std::span<const uint8_t> p) { dtls->Send(p); });
//   auto dc = t->CreateDataChannel("chat", {}).value();   // may come before Start
//   t->OnDataChannel([](std::shared_ptr<DataChannel> ch) { ... });
//   t->Start({.isDtlsClient = true, .remotePort = 5000, .remoteMaxMessageSize = 262144});
//   dtls->OnData([t](std::span<const uint8_t> p) { t->HandleIncoming(p); });
//
// Threads: every method is thread-safe and returns without waiting for the network.
// sendToLower runs on usrsctp's threads or inside calls into this class; it must not block for
// long and may call HandleIncoming (which only queues). Close waits for a sendToLower call in
// progress to return, so do not call Close while holding a lock that sendToLower takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "webrtc/sctp/data_channel.h"

namespace webrtc::sctp {

extern const core::Error ErrTransportClosed;   // "sctp transport closed"
extern const core::Error ErrAlreadyStarted;    // "sctp transport already started"
extern const core::Error ErrNoStreamId;        // "no free sctp stream id"
extern const core::Error ErrStreamIdInUse;     // "sctp stream id in use"
extern const core::Error ErrSctpSocket;        // "sctp socket error"

inline constexpr uint16_t kDefaultSctpPort = 5000;
// What we advertise as a=max-message-size and accept.
inline constexpr uint32_t kDefaultMaxMessageSize = 262144;
// The peer's limit when its SDP has no a=max-message-size (RFC 8841 section 6.1).
inline constexpr uint32_t kDefaultRemoteMaxMessageSize = 65536;
// Our own limit on one outgoing message when the peer says "any size" (max-message-size 0).
inline constexpr uint32_t kMaxSendMessageSize = 16 * 1024 * 1024;
inline constexpr uint64_t kDefaultReceiveQueueBytes = 32ull * 1024 * 1024;

enum class SctpTransportState { kNew, kConnecting, kConnected, kClosed };
std::string_view ToString(SctpTransportState state);

struct SctpTransportOptions {
  core::Logger logger;
  uint32_t localMaxMessageSize = kDefaultMaxMessageSize;
  // Streams asked for in INIT (both directions); channel ids must stay below the negotiated
  // count.
  uint16_t maxStreams = 1024;
  // Largest SCTP packet handed to sendToLower (DTLS over UDP leaves room for this).
  uint16_t mtu = 1200;
  uint32_t sendBufferSize = 1024 * 1024;
  uint32_t receiveBufferSize = 1024 * 1024;
  // Bytes waiting in our own send queue (not yet taken by SCTP) above which Send refuses.
  uint64_t maxQueuedBytes = 64ull * 1024 * 1024;
  // Received bytes one channel holds for its message handler. Past it a reliable channel (no
  // retransmission or lifetime limit) makes the association stop taking data from the peer, so
  // the peer's window closes and its sender waits; a partly reliable channel drops instead.
  uint64_t receiveQueueBytes = kDefaultReceiveQueueBytes;
};

struct SctpStartParams {
  // Stream ids: even for the DTLS client, odd for the DTLS server (RFC 8832).
  bool isDtlsClient = false;
  uint16_t localPort = kDefaultSctpPort;
  uint16_t remotePort = kDefaultSctpPort;  // the remote SDP's a=sctp-port
  // The remote SDP's a=max-message-size: absent means 65536, 0 means any size.
  std::optional<uint32_t> remoteMaxMessageSize;
};

class SctpTransport {
 public:
  using SendFunc = std::function<void(std::span<const uint8_t>)>;

  static std::shared_ptr<SctpTransport> New(SendFunc sendToLower, SctpTransportOptions options = {});
  ~SctpTransport();  // closes
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Creates the association; both sides start it (simultaneous open). Once only.
  core::Error Start(const SctpStartParams& params);
  // One datagram from the lower transport. Queued; processed on the transport's own task.
  void HandleIncoming(std::span<const uint8_t> datagram);

  // A channel of ours; before Start it waits (kConnecting) and gets its id at Start.
  core::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label,
                                                               DataChannelInit init = {});
  // Channels opened by the peer with DATA_CHANNEL_OPEN. Runs on the new channel's task, before
  // any of its other events, so handlers set inside it miss nothing. Set it before Start: a
  // channel the peer opens while no handler is set is kept but never announced.
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  // Runs on a task of the transport's own.
  void OnStateChange(std::function<void(SctpTransportState)> handler);

  SctpTransportState State() const;
  // Largest message Send accepts now: the peer's limit (capped at kMaxSendMessageSize).
  uint32_t MaxMessageSize() const;
  void SetRemoteMaxMessageSize(std::optional<uint32_t> size);

  // Aborts the association and closes every channel. Idempotent.
  void Close();

 private:
  explicit SctpTransport(std::shared_ptr<TransportCore> core) : core_(std::move(core)) {}
  std::shared_ptr<TransportCore> core_;
};

}  // namespace webrtc::sctp
