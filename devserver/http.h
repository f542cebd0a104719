// The server's HTTP side on Boost.Beast: one listener, one task per HTTP request, and the
// WebSocket of each signal connection. Every connection runs its I/O on a strand of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "devserver/join_params.h"

namespace ruzodoz::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
};

// One signal connection. Messages are handed over on the connection's strand, in order; the
// close callback runs once, after the last message.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using MessageFn = std::function<void(std::string data, bool text)>;
  using CloseFn = std::function<void(const core::Error& why)>;

  WsConn(beast::tcp_stream stream, size_t maxMessage, core::Logger log);
  // Completes the upgrade; `done(true)` once the handshake succeeded.
  void Accept(Request req, std::function<void(bool)> done);
  void Start(MessageFn onMessage, CloseFn onClose);
  // One binary message, queued.
  void Send(std::string bytes);
  // A close frame once everything queued is written.
  void CloseAfterFlush();
  // Ends the TCP connection at once, without a close frame.
  void Drop();
  const std::string& Remote() const { return remote_; }

 private:
  void ReadNext();
  void WriteNext();
  void Finish(const core::Error& why);

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  core::Logger log_;
  std::string remote_;
  size_t maxMessage_;
  // On the strand.
  std::deque<std::string> out_;
  size_t outBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  MessageFn onMessage_;
  CloseFn onClose_;
};

// What the listener asks of the server.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  struct Admission {
    std::optional<HttpReply> refuse;
    // Runs once the WebSocket handshake is done.
    std::function<void(std::shared_ptr<WsConn>)> onOpen;
  };
  virtual Admission AdmitSignal(const Request& req, const Target& target) = 0;
  virtual HttpReply HandleHTTP(const Request& req, const Target& target,
                               const asio::ip::address& remote) = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static core::Result<std::shared_ptr<Listener>> Listen(asio::io_context& io,
                                                        const std::string& host, uint16_t port,
                                                        std::weak_ptr<HttpHandler> handler,
                                                        size_t maxMessage, core::Logger log);
  uint16_t Port() const { return port_; }
  void Start();
  void Stop();

 private:
  Listener(asio::io_context& io, std::weak_ptr<HttpHandler> handler, size_t maxMessage,
           core::Logger log);
  void AcceptNext();

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::weak_ptr<HttpHandler> handler_;
  size_t maxMessage_;
  core::Logger log_;
  uint16_t port_ = 0;
};

}  // namespace ruzodoz::devserver
