#include "devserver/http.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>

namespace ruzodoz::devserver {

namespace {

// A client that stops reading is dropped once this much is queued for it.
constexpr size_t kMaxQueuedBytes = 32u << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr size_t kMaxRequestBody = 1u << 20;

std::string EndpointText(const beast::tcp_stream& s) {
  boost::system::error_code ec;
  auto ep = s.socket().remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

core::Error FromBoost(const boost::system::error_code& ec) {
  return core::Error::New(ec.message());
}

// Reads one HTTP request and answers it, or hands the connection over to a WebSocket.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(tcp::socket sock, std::weak_ptr<HttpHandler> handler, size_t maxMessage,
           core::Logger log)
      : stream_(std::move(sock)), handler_(std::move(handler)), maxMessage_(maxMessage),
        log_(std::move(log)) {}

  void Start() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       self->OnRead(ec);
                     });
  }

 private:
  void OnRead(boost::system::error_code ec) {
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted) {
        log_.Debugw("dropping unreadable HTTP request", "remote", EndpointText(stream_), "error",
                    ec.message());
      }
      Close();
      return;
    }
    Request req = parser_->release();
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
    if (target->path == "/rtc" && websocket::is_upgrade(req)) {
      auto admission = handler->AdmitSignal(req, *target);
      if (admission.refuse) {
        Reply(req, *admission.refuse);
        return;
      }
      stream_.expires_never();
      auto conn = std::make_shared<WsConn>(std::move(stream_), maxMessage_, log_);
      auto onOpen = std::move(admission.onOpen);
      conn->Accept(std::move(req), [conn, onOpen](bool ok) {
        if (ok && onOpen) onOpen(conn);
      });
      return;
    }
    boost::system::error_code aec;
    auto remote = stream_.socket().remote_endpoint(aec).address();
    Reply(req, handler->HandleHTTP(req, *target, remote));
  }

  void Reply(const Request& req, const HttpReply& r) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), req.version());
    res->set(http::field::server, "ruzodoz-devserver");
    res->set(http::field::content_type, r.contentType);
    res->keep_alive(false);
    res->body() = r.body;
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](boost::system::error_code, size_t) {
                        self->Close();
                      });
  }

  void Close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::weak_ptr<HttpHandler> handler_;
  size_t maxMessage_;
  core::Logger log_;
};

}  // namespace

WsConn::WsConn(beast::tcp_stream stream, size_t maxMessage, core::Logger log)
    : ws_(std::move(stream)), log_(std::move(log)), maxMessage_(maxMessage) {
  remote_ = EndpointText(beast::get_lowest_layer(ws_));
}

void WsConn::Accept(Request req, std::function<void(bool)> done) {
  auto self = shared_from_this();
  asio::dispatch(ws_.get_executor(), [self, req = std::move(req), done = std::move(done)]() mutable {
    self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    self->ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "ruzodoz-devserver");
    }));
    self->ws_.read_message_max(self->maxMessage_);
    self->ws_.binary(true);
    auto reqPtr = std::make_shared<Request>(std::move(req));
    self->ws_.async_accept(*reqPtr, [self, reqPtr, done = std::move(done)](boost::system::error_code ec) {
      if (ec) {
        self->log_.Warnw("WebSocket handshake failed", FromBoost(ec), "remote", self->remote_);
        self->finished_ = true;
        done(false);
        return;
      }
      done(true);
    });
  });
}

void WsConn::Start(MessageFn onMessage, CloseFn onClose) {
  auto self = shared_from_this();
  asio::dispatch(ws_.get_executor(), [self, onMessage = std::move(onMessage),
                                      onClose = std::move(onClose)]() mutable {
    self->onMessage_ = std::move(onMessage);
    self->onClose_ = std::move(onClose);
    if (self->finished_) {
      auto cb = std::move(self->onClose_);
      self->onClose_ = nullptr;
      if (cb) cb(core::Error::New("connection closed"));
      return;
    }
    self->ReadNext();
  });
}

void WsConn::ReadNext() {
  ws_.async_read(buf_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
    if (ec) {
      if (ec == websocket::error::message_too_big ||
          self->ws_.reason().code == websocket::close_code::too_big) {
        self->log_.Warnw("signal message too large, closing the connection", FromBoost(ec),
                         "remote", self->remote_, "limit", self->maxMessage_);
      }
      self->Finish(FromBoost(ec));
      return;
    }
    std::string data = beast::buffers_to_string(self->buf_.data());
    self->buf_.consume(self->buf_.size());
    bool text = self->ws_.got_text();
    if (self->onMessage_) self->onMessage_(std::move(data), text);
    if (!self->finished_) self->ReadNext();
  });
}

void WsConn::Finish(const core::Error& why) {
  if (finished_) return;
  finished_ = true;
  out_.clear();
  outBytes_ = 0;
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  auto cb = std::move(onClose_);
  onClose_ = nullptr;
  onMessage_ = nullptr;
  if (cb) cb(why);
}

void WsConn::Send(std::string bytes) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    if (self->finished_ || self->closing_) return;
    self->outBytes_ += bytes.size();
    self->out_.push_back(std::move(bytes));
    if (self->outBytes_ > kMaxQueuedBytes) {
      self->log_.Warnw("signal client does not read, dropping it", core::Error(), "remote",
                       self->remote_, "queuedBytes", self->outBytes_);
      self->Finish(core::Error::New("send queue overflow"));
      return;
    }
    if (!self->writing_) self->WriteNext();
  });
}

void WsConn::WriteNext() {
  if (finished_) return;
  if (out_.empty()) {
    writing_ = false;
    if (closing_) {
      writing_ = true;
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](boost::system::error_code) {
                        self->writing_ = false;
                      });
    }
    return;
  }
  writing_ = true;
  ws_.binary(true);
  ws_.async_write(asio::buffer(out_.front()),
                  [self = shared_from_this()](boost::system::error_code ec, size_t) {
                    if (ec) {
                      self->Finish(FromBoost(ec));
                      return;
                    }
                    self->outBytes_ -= self->out_.front().size();
                    self->out_.pop_front();
                    self->WriteNext();
                  });
}

void WsConn::CloseAfterFlush() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->finished_ || self->closing_) return;
    self->closing_ = true;
    if (!self->writing_) self->WriteNext();
  });
}

void WsConn::Drop() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->finished_) return;
    boost::system::error_code ec;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws_).socket().close(ec);
  });
}

Listener::Listener(asio::io_context& io, std::weak_ptr<HttpHandler> handler, size_t maxMessage,
                   core::Logger log)
    : io_(io), acceptor_(asio::make_strand(io)), handler_(std::move(handler)),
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
  l->port_ = l->acceptor_.local_endpoint().port();
  return l;
}

void Listener::Start() {
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->AcceptNext(); });
}

void Listener::Stop() {
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

void Listener::AcceptNext() {
  acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](
                                                     boost::system::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      self->log_.Warnw("accept failed", FromBoost(ec));
    } else {
      std::make_shared<HttpConn>(std::move(s), self->handler_, self->maxMessage_, self->log_)
          ->Start();
    }
    if (self->acceptor_.is_open()) self->AcceptNext();
  });
}

}  // namespace ruzodoz::devserver
