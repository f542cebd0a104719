// The server's HTTP side on Boost.Beast: one listener and one task per HTTP request, which
// either answers it or hands the connection over to a signal WebSocket (devserver/ws_conn.h).
//
//   auto l = Listener::Listen(io, "127.0.0.1", 0, handler, maxMessage, log).value();
//   l->Start();  // HttpHandler answers requests and admits WebSockets
//   l->Stop();
//
// Lifetime: owned by shared_ptr; the accept loop holds one; the handler is held weakly.
// Threads: every connection runs its I/O on a strand of its own; the handler's calls come from
// those strands, concurrently.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/log_throttle.h"
#include "devserver/join_params.h"
#include "devserver/ws_conn.h"

namespace ruzodoz::devserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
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
  asio::steady_timer retry_;  // on the acceptor's strand
  std::weak_ptr<HttpHandler> handler_;
  size_t maxMessage_;
  core::Logger log_;
  // Failed and refused accepts come as fast as clients connect.
  std::shared_ptr<core::LogThrottle> logs_ = std::make_shared<core::LogThrottle>(4);
  uint16_t port_ = 0;
};

}  // namespace ruzodoz::devserver
