// One signal connection of the server: a WebSocket whose incoming messages are handed over in
// order and whose outgoing messages wait in a bounded queue. A message may carry a coalescing
// key: a newer message with the same key replaces one that is still waiting, so a client that
// reads slowly gets the latest participant state instead of every step of it. A failed write
// ends the sending only: what the peer sent before it went away is still handed over, then the
// close.
//
//   conn->Start(onMessage, onClose);
//   conn->Send(Outgoing::Of(bytes));
//   conn->Send(Outgoing::Lazy([snapshot] { return Serialize(*snapshot); }), "PA_x");
//   conn->CloseAfterFlush();
//
// Lifetime: owned by shared_ptr; every pending operation holds one, so the connection lives
// until its last completion has run. A write in flight owns the message it writes.
// Threads: every method may be called from any thread. The callbacks run on the connection's
// strand, one at a time; the close callback runs once, after the last message, and may call
// back into the connection. A lazy message is made on the strand of the first connection that
// queues it, never on the caller's thread.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/log.h"
#include "devserver/read_on_stream.h"

namespace ruzodoz::devserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Request = http::request<http::string_body>;

// The bytes of one outgoing message, shared by every connection it goes to.
class Outgoing {
 public:
  static std::shared_ptr<Outgoing> Of(std::string bytes);
  // `make` runs once, on the first strand that needs the bytes.
  static std::shared_ptr<Outgoing> Lazy(std::function<std::string()> make);
  const std::string& Bytes();

 private:
  std::once_flag once_;
  std::function<std::string()> make_;
  std::string bytes_;
};

// "host:port" of the peer, or "unknown".
std::string EndpointText(const beast::tcp_stream& s);
core::Error FromBoost(const boost::system::error_code& ec);

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using MessageFn = std::function<void(std::string data, bool text)>;
  using CloseFn = std::function<void(const core::Error& why)>;

  // A client that stops reading is dropped once this much waits for it.
  static constexpr size_t kMaxQueuedBytes = 32u << 20;

  WsConn(beast::tcp_stream stream, size_t maxMessage, core::Logger log);
  // Completes the upgrade; `done(true)` once the handshake succeeded.
  void Accept(Request req, std::function<void(bool)> done);
  void Start(MessageFn onMessage, CloseFn onClose);
  // One binary message, queued; with a key it replaces a waiting message of that key.
  void Send(std::shared_ptr<Outgoing> msg, std::string key = {});
  void Send(std::string bytes) { Send(Outgoing::Of(std::move(bytes))); }
  // A close frame once everything queued is written.
  void CloseAfterFlush();
  // Ends the TCP connection at once, without a close frame.
  void Drop();
  const std::string& Remote() const { return remote_; }

 private:
  struct Queued {
    std::shared_ptr<Outgoing> msg;
    std::string key;
  };

  void ReadNext();
  void WriteNext();
  void Finish(const core::Error& why);
  void ClearQueue();

  websocket::stream<ReadOnStream> ws_;
  beast::flat_buffer buf_;
  core::Logger log_;
  std::string remote_;
  size_t maxMessage_;
  // On the strand.
  std::list<Queued> out_;
  std::unordered_map<std::string, std::list<Queued>::iterator> keyed_;
  size_t outBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  MessageFn onMessage_;
  CloseFn onClose_;
};

}  // namespace ruzodoz::devserver
