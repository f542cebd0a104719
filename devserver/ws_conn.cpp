/*
 * Runs the server side of a WebSocket connection: the handshake, one read at a time, and a queue
 * that writes one message at a time. Accept comes first and Start after it; Send, CloseAfterFlush
 * and Drop only post work to the socket's executor. The queue and the flags finished_, closing_
 * and writing_ are used there without a mutex, which holds as long as that executor runs one
 * handler at a time. Finish ends the connection and calls the close callback at most once.
 */
#include "devserver/ws_conn.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace ruzodoz::devserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string EndpointText(const beast::tcp_stream& s) {
  boost::system::error_code ec;
  auto ep = s.socket().remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

core::Error FromBoost(const boost::system::error_code& ec) {
  return core::Error::New(ec.message());
}

std::shared_ptr<Outgoing> Outgoing::Of(std::string bytes) {
  auto m = std::make_shared<Outgoing>();
  // Uses up the once flag, so that Bytes() returns these bytes and does not call make_, which is
  // empty here.
  std::call_once(m->once_, [&] { m->bytes_ = std::move(bytes); });
  return m;
}

std::shared_ptr<Outgoing> Outgoing::Lazy(std::function<std::string()> make) {
  auto m = std::make_shared<Outgoing>();
  m->make_ = std::move(make);
  return m;
}

// One message may be queued on many connections. The first to ask builds the bytes while others
// wait, and clearing make_ then frees what it had captured. The reference is valid as long as the
// message lives.
const std::string& Outgoing::Bytes() {
  std::call_once(once_, [this] {
    bytes_ = make_();
    make_ = nullptr;
  });
  return bytes_;
}

WsConn::WsConn(beast::tcp_stream stream, size_t maxMessage, core::Logger log)
    : ws_(std::move(stream)), log_(std::move(log)), maxMessage_(maxMessage) {
  // Read now, because a closed socket no longer knows its peer and later log lines still need the
  // text.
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
        // Finish is not used, as there is no close callback yet; a later Start finds the flag and
        // reports the end.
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
    if (self->finished_) return;
    if (ec) {
      if (ec == websocket::error::message_too_big ||
          self->ws_.reason().code == websocket::close_code::too_big) {
        self->log_.Warnw("signal message too large, closing the connection", FromBoost(ec),
                         "remote", self->remote_, "limit", self->maxMessage_);
      }
      // A failed write came first: the peer's end, which this read reached.
      const auto& writeError = self->ws_.next_layer().WriteError();
      self->Finish(FromBoost(writeError ? writeError : ec));
      return;
    }
    std::string data = beast::buffers_to_string(self->buf_.data());
    self->buf_.consume(self->buf_.size());
    // Must be asked before the next read starts, as it describes the message just received.
    bool text = self->ws_.got_text();
    if (self->onMessage_) self->onMessage_(std::move(data), text);
    if (!self->finished_) self->ReadNext();
  });
}

void WsConn::Finish(const core::Error& why) {
  if (finished_) return;
  finished_ = true;
  // A write in flight keeps its own message; its completion finds the connection finished.
  ClearQueue();
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  // The callbacks are taken out of the object before the call, which also releases whatever they
  // captured and so breaks reference cycles.
  auto cb = std::move(onClose_);
  onClose_ = nullptr;
  onMessage_ = nullptr;
  if (cb) cb(why);
}

// The total also counted a message being written, so its completion must return before it
// subtracts that size again.
void WsConn::ClearQueue() {
  out_.clear();
  keyed_.clear();
  outBytes_ = 0;
}

void WsConn::Send(std::shared_ptr<Outgoing> msg, std::string key) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg),
                                  key = std::move(key)]() mutable {
    if (self->finished_ || self->closing_ || self->ws_.next_layer().WriteError()) return;
    const size_t size = msg->Bytes().size();
    if (!key.empty()) {
      // The older message with this key is taken out and the new one goes to the back. With 300
      // bytes replaced by 320, the total grows by 20. keyed_ holds iterators into out_, so both
      // entries have to go together.
      if (auto it = self->keyed_.find(key); it != self->keyed_.end()) {
        self->outBytes_ -= it->second->msg->Bytes().size();
        self->out_.erase(it->second);
        self->keyed_.erase(it);
      }
    }
    self->outBytes_ += size;
    self->out_.push_back({std::move(msg), key});
    if (!key.empty()) self->keyed_[key] = std::prev(self->out_.end());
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
  if (finished_ || ws_.next_layer().WriteError()) return;
  if (out_.empty()) {
    writing_ = false;
    // Everything queued is out, so the closing handshake can start. writing_ stays true until it
    // is done; the close callback comes from the pending read, not from here.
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
  Queued next = std::move(out_.front());
  out_.pop_front();
  // A message being written can no longer be replaced, so a newer one with its key is queued
  // behind it.
  if (!next.key.empty()) keyed_.erase(next.key);
  auto msg = std::move(next.msg);
  ws_.binary(true);
  ws_.async_write(asio::buffer(msg->Bytes()),
                  [self = shared_from_this(), msg](boost::system::error_code ec, size_t) {
                    if (self->finished_) return;
                    if (ec) {
                      self->Finish(FromBoost(ec));
                      return;
                    }
                    if (self->ws_.next_layer().WriteError()) {
                      // The peer is gone: nothing more goes out, and the reading ends the
                      // connection once it has handed over what arrived before.
                      self->writing_ = false;
                      self->ClearQueue();
                      return;
                    }
                    self->outBytes_ -= msg->Bytes().size();
                    self->WriteNext();
                  });
}

void WsConn::CloseAfterFlush() {
  // From here on Send drops new messages. If a write is in flight, its completion works through
  // the queue and then closes.
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->finished_ || self->closing_) return;
    self->closing_ = true;
    if (!self->writing_) self->WriteNext();
  });
}

void WsConn::Drop() {
  // Cuts the connection without a closing handshake and without sending what is queued. The
  // pending read then fails and calls Finish, which reports the end.
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->finished_) return;
    boost::system::error_code ec;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws_).socket().close(ec);
  });
}

}  // namespace ruzodoz::devserver
