/*
 * Plays the server side of signalling connections with blocking socket calls. The accept loop
 * gives every connection a number and a thread; that thread reads the request head, records it,
 * and then either answers a validate request or hands the session to a script. A script first
 * calls Accept, since the WebSocket calls need the stream it creates, while Reject, Drop and
 * HoldUntilGone work on the bare socket. Teardown shuts the sockets down to wake blocked threads,
 * and mu_ guards the descriptors, threads and records they share.
 */
#include "signalling/test_server.h"

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>

namespace ruzodoz::signalling::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
using tcp = net::ip::tcp;

bool Session::Accept() {
  ws_.emplace(sock_);
  beast::error_code ec;
  // ServeSession has already taken the request off the socket, so the upgrade is answered from
  // req_ instead of being read again.
  ws_->accept(req_, ec);
  return !ec;
}

void Session::Reject(int status, const std::string& body) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = body;
  res.prepare_payload();
  beast::error_code ec;
  http::write(sock_, res, ec);
  // Ends the sending side so that the client sees the end of the stream after the response.
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

bool Session::SendBinary(const pb::SignalResponse& res) {
  std::string data = res.SerializeAsString();
  beast::error_code ec;
  ws_->binary(true);
  ws_->write(net::buffer(data), ec);
  return !ec;
}

bool Session::SendText(const std::string& text) {
  beast::error_code ec;
  ws_->text(true);
  ws_->write(net::buffer(text), ec);
  return !ec;
}

void Session::CloseWith(int code) {
  beast::error_code ec;
  ws_->close(bws::close_reason(static_cast<bws::close_code>(code)), ec);
}

void Session::Drop() {
  // Only shut down: the descriptor stays ours until the session ends, so the server's teardown
  // never touches a reused descriptor.
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
}

std::optional<pb::SignalRequest> Session::Read(bool* close_frame) {
  beast::flat_buffer b;
  beast::error_code ec;
  ws_->read(b, ec);
  // Set ahead of both early returns, so the caller's flag is valid on every path; a frame that
  // does not decode leaves it false.
  if (close_frame) *close_frame = ec == bws::error::closed;
  if (ec) return std::nullopt;
  pb::SignalRequest req;
  if (!req.ParseFromString(beast::buffers_to_string(b.data()))) return std::nullopt;
  return req;
}

// Drops whatever messages arrive until a read fails. A close frame gives error::closed and so
// false; a bare end of the connection gives true.
bool Session::WaitUntilGone() {
  while (true) {
    bool close_frame = false;
    beast::flat_buffer b;
    beast::error_code ec;
    ws_->read(b, ec);
    close_frame = ec == bws::error::closed;
    if (ec) return !close_frame;
  }
}

// Reads the socket itself and not ws_, so it also works before Accept.
void Session::HoldUntilGone() {
  char buf[4096];
  beast::error_code ec;
  while (!ec) sock_.read_some(net::buffer(buf), ec);
}

TestServer::TestServer(std::vector<Script> scripts)
    : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
      scripts_(std::move(scripts)) {
  // Port 0 let the system choose, so the real number is read back here. The thread starts last,
  // once the port and the descriptor are set.
  port_ = acceptor_.local_endpoint().port();
  listen_fd_ = acceptor_.native_handle();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  // Order matters: the accept thread is stopped and joined first, so no connection can be added
  // while the open ones are shut down.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock, because each one takes mu_ at the end of Serve.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void TestServer::SetValidateAnswer(int status, std::string body) {
  std::lock_guard lock(mu_);
  validate_status_ = status;
  validate_body_ = std::move(body);
}

std::vector<RecordedRequest> TestServer::Upgrades() const {
  std::lock_guard lock(mu_);
  return upgrades_;
}

std::vector<RecordedRequest> TestServer::Validates() const {
  std::lock_guard lock(mu_);
  return validates_;
}

void TestServer::AcceptLoop() {
  size_t index = 0;
  while (!stopping_) {
    beast::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    std::lock_guard lock(mu_);
    // A connection accepted while teardown begins is dropped here, before it gets a thread.
    if (stopping_) return;
    fds_.push_back(sock.native_handle());
    // Validate requests use up numbers too: if one arrives first, the upgrade after it is
    // connection 1 and runs scripts[1].
    threads_.emplace_back([this, s = std::move(sock), i = index++]() mutable {
      Serve(std::move(s), i);
    });
  }
}

void TestServer::Serve(tcp::socket sock, size_t index) {
  Session session(std::move(sock));
  int fd = session.sock_.native_handle();
  ServeSession(session, index);
  std::lock_guard lock(mu_);
  // The descriptor leaves the list before the session closes it, since the lock is released before
  // session is destroyed.
  std::erase(fds_, fd);
}

void TestServer::ServeSession(Session& session, size_t index) {
  beast::error_code ec;
  // The head byte by byte, so the test sees it exactly as sent; the parser then reads it from
  // the buffer.
  std::string raw;
  char c;
  while (!raw.ends_with("\r\n\r\n") && raw.size() < 65536) {
    if (net::read(session.sock_, net::buffer(&c, 1), ec) != 1) return;
    raw += c;
  }
  session.buf_.commit(net::buffer_copy(session.buf_.prepare(raw.size()), net::buffer(raw)));
  RecordedRequest rec;
  rec.raw_head = raw;
  http::read(session.sock_, session.buf_, session.req_, ec);
  if (ec) return;
  rec.target = std::string(session.req_.target());
  if (auto it = session.req_.find(http::field::authorization); it != session.req_.end()) {
    rec.authorization = std::string(it->value());
    rec.has_authorization = true;
  }
  if (rec.target.starts_with("/rtc/validate")) {
    int status;
    std::string body;
    {
      // The answer is copied so that the lock is free while HoldUntilGone blocks; the destructor
      // needs mu_ to wake it.
      std::lock_guard lock(mu_);
      validates_.push_back(rec);
      status = validate_status_;
      body = validate_body_;
    }
    if (status == 0) {
      session.HoldUntilGone();
    } else {
      session.Reject(status, body);
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    upgrades_.push_back(rec);
  }
  // Counted after the request is recorded, so a test that sees a count of n finds at least n
  // entries in Upgrades.
  connections_++;
  // Without this return, size() - 1 would wrap around for an empty list.
  if (scripts_.empty()) return;
  scripts_[std::min(index, scripts_.size() - 1)](session);
}

}  // namespace ruzodoz::signalling::testing
