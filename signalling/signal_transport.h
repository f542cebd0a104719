// The signal transport: the one WebSocket connection between a client and the server's signal
// endpoint. The first server message of a join or resume is dispatched on the caller's task;
// after Start, a reader task dispatches every later message in arrival order.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fuse.h"
#include "core/log.h"
#include "core/task.h"
#include "proto/ruzodoz_rtc.pb.h"
#include "signalling/connect_params.h"
#include "signalling/errors.h"
#include "signalling/proxy.h"
#include "signalling/rtc_values.h"
#include "signalling/signalhandler.h"
#include "signalling/signalling.h"
#include "signalling/websocket.h"

namespace ruzodoz::signalling {

// Told when the reader task ends, on that task, whatever ended it; a Close that waits for the
// reader returns after the call. The engine implements it.
class SignalTransportHandler {
 public:
  virtual ~SignalTransportHandler() = default;
  virtual void OnTransportClose() = 0;
};

class SignalTransport {
 public:
  virtual ~SignalTransport() = default;
  // Closes the connection without a closing handshake, once what was sent has reached the
  // server (bounded), and waits for the reader task to end, its OnTransportClose included.
  // Close, Join and Reconnect must not be called from a handler of a server message.
  virtual void Close() = 0;
  virtual bool IsStarted() const = 0;
  virtual core::Error Join(const core::Context& ctx, std::string_view url, std::string_view token,
                           ConnectParams connectParams,
                           const std::vector<pb::AddTrackRequest>& addTrackRequests,
                           const SessionDescription& publisherOffer) = 0;
  virtual core::Error Reconnect(std::string_view url, std::string_view token,
                                ConnectParams connectParams, std::string_view participantSID) = 0;
  // Sends one request (a SignalRequest from a builder) as a binary message.
  virtual core::Error SendMessage(const google::protobuf::Message& message) = 0;
  virtual void SetLogger(core::Logger logger) = 0;
  virtual void Start() = 0;
};

class signalTransportUnimplemented : public SignalTransport {
 public:
  void Close() override {}
  bool IsStarted() const override { return false; }
  core::Error Join(const core::Context&, std::string_view, std::string_view, ConnectParams,
                   const std::vector<pb::AddTrackRequest>&, const SessionDescription&) override {
    return ErrUnimplemented;
  }
  core::Error Reconnect(std::string_view, std::string_view, ConnectParams,
                        std::string_view) override {
    return ErrUnimplemented;
  }
  core::Error SendMessage(const google::protobuf::Message&) override { return {}; }
  void SetLogger(core::Logger) override {}
  void Start() override {}
};

struct SignalTransportWebSocketParams {
  core::Logger Logger;
  std::string Version;  // the engine gives "2.16.6"
  int Protocol = 0;     // the engine gives 17
  std::shared_ptr<ruzodoz::signalling::Signalling> Signalling;
  // Held weakly: the engine owns the transport and is its handler.
  std::weak_ptr<ruzodoz::signalling::SignalTransportHandler> SignalTransportHandler;
  std::shared_ptr<ruzodoz::signalling::SignalHandler> SignalHandler;

  // How long Join (within its context) and Reconnect wait for the first server message after
  // the handshake; a silent server fails them instead of holding them for ever. This bound and
  // HandshakeTimeout fail with an error that wraps ErrSignalTimeout and names the wait.
  core::Duration FirstMessageTimeout = std::chrono::seconds(15);
  // How long one write may take; a server that stops reading gets its connection closed.
  core::Duration WriteTimeout = std::chrono::seconds(10);
  // Bounds the dial and the opening handshake, together with the caller's context.
  core::Duration HandshakeTimeout = std::chrono::seconds(45);
  // How long Close waits, after shutting its sending side, for the server to end the
  // connection: the last requests (a leave) are read before the socket goes.
  core::Duration CloseLinger = std::chrono::seconds(1);
  // Where the proxy settings come from.
  EnvLookup Env = SystemEnv;
  // Extra trust anchors (PEM file) for "wss", besides the system's default ones; for servers
  // with a private certificate authority.
  std::string CAFile;
  // A dial and first message that take longer are logged once at info level, with what they
  // wait for; not again until a connection has come up, so a reconnection's attempts at a
  // server that has stopped answering add no line of their own.
  core::Duration WaitNotice = std::chrono::seconds(2);
};

class signalTransportWebSocket final
    : public SignalTransport,
      public std::enable_shared_from_this<signalTransportWebSocket> {
 public:
  explicit signalTransportWebSocket(SignalTransportWebSocketParams params);

  void Close() override;
  bool IsStarted() const override;
  core::Error Join(const core::Context& ctx, std::string_view url, std::string_view token,
                   ConnectParams connectParams,
                   const std::vector<pb::AddTrackRequest>& addTrackRequests,
                   const SessionDescription& publisherOffer) override;
  core::Error Reconnect(std::string_view url, std::string_view token, ConnectParams connectParams,
                        std::string_view participantSID) override;
  core::Error SendMessage(const google::protobuf::Message& message) override;
  void SetLogger(core::Logger logger) override;
  void Start() override;

 private:
  using Conn = websocket::Conn;
  struct ReadOutcome {
    std::unique_ptr<pb::SignalResponse> message;
    core::Error err;
    bool ignored = false;  // an ordinary end of the connection, not worth a log line
    bool timedOut = false;  // the read's own bound ran out
  };

  core::Logger Log() const;
  // A failed dial is logged at error level for a join, whose caller hands it on; for a
  // reconnect, whose caller reports it with the attempt, at debug level.
  core::Result<std::unique_ptr<pb::SignalResponse>> connect(
      const core::Context& ctx, std::string_view urlPrefix, std::string_view token,
      const ConnectParams& connectParams, const std::vector<pb::AddTrackRequest>& addTrackRequests,
      const SessionDescription& publisherOffer, std::string_view participantSID, bool reconnect);
  ReadOutcome readResponse(const std::shared_ptr<Conn>& conn,
                           std::optional<core::Duration> timeout) const;
  void readWorker(std::shared_ptr<Conn> conn, std::shared_ptr<core::Fuse> done);

  SignalTransportWebSocketParams params_;
  mutable std::mutex logger_mu_;
  core::Logger logger_;

  // Guards the connection, the reader's state and the pending message together, so a reader
  // that ends can never forget a connection that a newer dial stored.
  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  bool started_ = false;
  std::shared_ptr<core::Fuse> reader_done_;
  std::thread::id reader_thread_;
  std::unique_ptr<pb::SignalResponse> pending_response_;

  // Serialises frame writes.
  std::mutex write_mu_;

  // Set once a slow dial has been logged; cleared when a connection comes up.
  std::shared_ptr<std::atomic<bool>> wait_logged_ = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<SignalTransport> NewSignalTransportWebSocket(SignalTransportWebSocketParams params);

}  // namespace ruzodoz::signalling
