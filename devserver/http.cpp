/*
 * Accepts TCP connections and serves one request on each. Start reads the request under size and
 * time limits; OnRead then either moves the socket into a WsConn, for a WebSocket upgrade on /rtc,
 * or answers through Reply and closes. A request over a size limit leaves by Refuse and then Drain
 * instead. Pending operations hold a shared_ptr to their object, so a connection or the listener
 * lives until its last callback has run. Listen binds the port, but nothing is accepted before
 * Listener::Start.
 */
#include "devserver/http.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>

#include "devserver/descriptors.h"

namespace ruzodoz::devserver {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr size_t kMaxRequestBody = 1u << 20;
// The request line and the header fields together; the access token, which carries the room
// name and the identity, is most of them.
constexpr size_t kMaxRequestHeader = 8192;
// How long a refusal waits for the client to stop sending, so that what it did not read does
// not reset the connection before the client has read the answer.
constexpr auto kRefusalLinger = std::chrono::seconds(2);
// How long the listener waits after a failed accept (most often: no descriptor left).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Reads one HTTP request and answers it, or hands the connection over to a WebSocket.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(tcp::socket sock, std::weak_ptr<HttpHandler> handler, size_t maxMessage,
           core::Logger log)
      : stream_(std::move(sock)), handler_(std::move(handler)), maxMessage_(maxMessage),
        log_(std::move(log)) {}

  // The object must already be owned by a shared_ptr, or shared_from_this throws.
  void Start() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    parser_->body_limit(kMaxRequestBody);
    // One deadline for the whole exchange: Reply does not set it anew, so a request that took 25
    // seconds to read leaves 5 for handling it and writing the answer.
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       self->OnRead(ec);
                     });
  }

 private:
  // The two size errors are told apart first because they still get an answer; after another read
  // error the connection is just closed.
  void OnRead(boost::system::error_code ec) {
    // The status and its reason open the body too: a client may show the body alone.
    if (ec == http::error::header_limit) {
      Refuse(431, "431 Request Header Fields Too Large: the request line and header fields are over " +
                      std::to_string(kMaxRequestHeader) + " bytes");
      return;
    }
    if (ec == http::error::body_limit) {
      Refuse(413, "413 Request Entity Too Large: the body is over " + std::to_string(kMaxRequestBody) +
                      " bytes");
      return;
    }
    if (ec) {
      // A client that closes without sending a request, or a cancelled read, is ordinary and not
      // logged.
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted) {
        log_.Debugw("dropping unreadable HTTP request", "remote", EndpointText(stream_), "error",
                    ec.message());
      }
      Close();
      return;
    }
    Request req = parser_->release();
    // Locked for the rest of the call, so the handler cannot go away while it works on the
    // request. Once it is gone, the connection closes without an answer.
    auto handler = handler_.lock();
    if (!handler) {
      Close();
      return;
    }
    auto target = ParseTarget(std::string(req.target()));
    if (!target) {
      Reply(req, HttpReply{400, target.error().Text() + "\n"});
      return;
    }
    // The path is compared after percent-decoding. A plain request for /rtc, without the upgrade,
    // goes on to HandleHTTP.
    if (target->path == "/rtc" && websocket::is_upgrade(req)) {
      auto admission = handler->AdmitSignal(req, *target);
      if (admission.refuse) {
        Reply(req, *admission.refuse);
        return;
      }
      // The deadline set in Start would otherwise go along with the stream and end the WebSocket
      // after 30 seconds.
      stream_.expires_never();
      auto conn = std::make_shared<WsConn>(std::move(stream_), maxMessage_, log_);
      auto onOpen = std::move(admission.onOpen);
      // The callback holds conn until the handshake ends. From here on stream_ is moved from and
      // must not be used.
      conn->Accept(std::move(req), [conn, onOpen](bool ok) {
        if (ok && onOpen) onOpen(conn);
      });
      return;
    }
    // If the peer has gone already, the error is ignored and the handler gets the unspecified
    // address.
    boost::system::error_code aec;
    auto remote = stream_.socket().remote_endpoint(aec).address();
    Reply(req, handler->HandleHTTP(req, *target, remote));
  }

  void Reply(const Request& req, const HttpReply& r) {
    // Shared with the completion callback because async_write only refers to the message, which
    // must outlive the write.
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), req.version());
    res->set(http::field::server, "ruzodoz-devserver");
    res->set(http::field::content_type, r.contentType);
    res->keep_alive(false);
    res->body() = r.body;
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](boost::system::error_code, size_t) {
                        self->Close();
                      });
  }

  // Answers a request that was not read whole; the rest of it is read and dropped meanwhile.
  void Refuse(int status, std::string body) {
    log_.Debugw("refusing HTTP request", "remote", EndpointText(stream_), "status", status, "reason",
               std::string(http::obsolete_reason(static_cast<http::status>(status))));
    // 11 means HTTP/1.1. Reply takes the version from the request, but here no complete request
    // was released from the parser.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::server, "ruzodoz-devserver");
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    // Replaces the deadline from Start. It covers the write and all of Drain's reads together, so
    // a client that keeps sending is still cut off after 2 seconds.
    stream_.expires_after(kRefusalLinger);
    http::async_write(stream_, *res, [self = shared_from_this(), res](boost::system::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      boost::system::error_code sec;
      // Closes only the sending side: the client sees the end of the answer while its remaining
      // bytes can still be read.
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
      self->Drain();
    });
  }

  // Until the client closes, or the linger runs out.
  void Drain() {
    // Each read overwrites drain_, so memory use stays at 4096 bytes however much the client
    // sends. The client's close and the deadline both arrive as an error and end the loop.
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        self->stream_.close();
        return;
      }
      self->Drain();
    });
  }

  void Close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::array<char, 4096> drain_{};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::weak_ptr<HttpHandler> handler_;
  // Passed on to WsConn only; HTTP bodies are bounded by kMaxRequestBody.
  size_t maxMessage_;
  core::Logger log_;
};

}  // namespace

// The retry timer shares the acceptor's strand, so accepting, retrying and stopping never run at
// the same time. It takes its executor from acceptor_, which therefore has to be declared first.
Listener::Listener(asio::io_context& io, std::weak_ptr<HttpHandler> handler, size_t maxMessage,
                   core::Logger log)
    : io_(io), acceptor_(asio::make_strand(io)), retry_(acceptor_.get_executor()), handler_(std::move(handler)),
      maxMessage_(maxMessage), log_(std::move(log)) {}

core::Result<std::shared_ptr<Listener>> Listener::Listen(asio::io_context& io,
                                                         const std::string& host, uint16_t port,
                                                         std::weak_ptr<HttpHandler> handler,
                                                         size_t maxMessage, core::Logger log) {
  std::shared_ptr<Listener> l(new Listener(io, std::move(handler), maxMessage, std::move(log)));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return core::Fail(core::Error::New("not an IP address: " + host));
  tcp::endpoint ep(addr, port);
  l->acceptor_.open(ep.protocol(), ec);
  if (!ec) l->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(ep, ec);
  if (!ec) l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail(core::Error::New(host + ":" + std::to_string(port) + ": " + ec.message()));
  // Read back from the socket because with port 0 the system picks the number.
  l->port_ = l->acceptor_.local_endpoint().port();
  return l;
}

void Listener::Start() {
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->AcceptNext(); });
}

// Closing makes a pending accept finish with operation_aborted, which ends the loop. Connections
// accepted earlier are left running.
void Listener::Stop() {
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->retry_.cancel();
  });
}

void Listener::AcceptNext() {
  // The new socket gets a strand of its own, so connections run in parallel while the callbacks of
  // one stay in order.
  acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](
                                                     boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      // Out of descriptors the connection stays queued and the next accept fails at once: wait.
      core::ThrottledLogger(self->log_, self->logs_).Warnw("accept failed", FromBoost(ec), "retryMs",
                                                          kAcceptRetry.count());
      self->retry_.expires_after(kAcceptRetry);
      self->retry_.async_wait([self](boost::system::error_code wec) {
        // The timer may have fired just before Stop cancelled it; its callback then sees no error,
        // and only the closed acceptor tells it to end.
        if (!wec && self->acceptor_.is_open()) self->AcceptNext();
      });
      return;
    }
    // Checked after the accept, so the client is disconnected at once, without an HTTP answer,
    // rather than left waiting in the queue.
    if (FreeDescriptors() < kAcceptSpare) {
      // What is left is kept for the participants admitted already.
      core::ThrottledLogger(self->log_, self->logs_).Warnw("closing connection", ErrDescriptorLimit,
                                                          "descriptorLimit", DescriptorLimit());
      boost::system::error_code cec;
      s.close(cec);
    } else {
      std::make_shared<HttpConn>(std::move(s), self->handler_, self->maxMessage_, self->log_)
          ->Start();
    }
    if (self->acceptor_.is_open()) self->AcceptNext();
  });
}

}  // namespace ruzodoz::devserver
