// A scripted signal server for the tests: Beast on 127.0.0.1 with an ephemeral port. Each
// accepted connection runs the next script on a thread of its own; "/rtc/validate" answers
// with the configured status and body. Destruction unblocks and joins every thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/ruzodoz_rtc.pb.h"

namespace ruzodoz::signalling::testing {

struct RecordedRequest {
  std::string target;
  std::string authorization;
  bool has_authorization = false;
  std::string raw_head;  // the request line and headers as they came
};

class Session {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  const Request& request() const { return req_; }
  // Completes the upgrade.
  bool Accept();
  // Answers the upgrade request with a plain HTTP response instead.
  void Reject(int status, const std::string& body);
  bool SendBinary(const pb::SignalResponse& res);
  bool SendText(const std::string& text);
  // Sends a close frame with `code` and waits (bounded by the server's teardown) for the reply.
  void CloseWith(int code);
  // Ends the TCP connection without a close frame.
  void Drop();
  // One client frame decoded as a SignalRequest; none when the connection ends or the frame does
  // not decode. `close_frame` tells whether the connection ended with a close frame.
  std::optional<pb::SignalRequest> Read(bool* close_frame = nullptr);
  // Blocks until the client is gone; true when it left without sending a close frame.
  bool WaitUntilGone();
  // Reads raw bytes until the client is gone, without answering (a stalled handshake).
  void HoldUntilGone();

 private:
  friend class TestServer;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  Request req_;
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>> ws_;
  explicit Session(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
};

class TestServer {
 public:
  using Script = std::function<void(Session&)>;
  // Connection i runs scripts[min(i, size-1)].
  explicit TestServer(std::vector<Script> scripts);
  ~TestServer();

  uint16_t port() const { return port_; }
  std::string WsURL() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string HttpURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Status 0: a validate request is read and never answered.
  void SetValidateAnswer(int status, std::string body);
  std::vector<RecordedRequest> Upgrades() const;
  std::vector<RecordedRequest> Validates() const;
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(boost::asio::ip::tcp::socket sock, size_t index);
  void ServeSession(Session& session, size_t index);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Script> scripts_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::vector<RecordedRequest> upgrades_;
  std::vector<RecordedRequest> validates_;
  int validate_status_ = 200;
  std::string validate_body_;
  std::thread accept_thread_;
};

}  // namespace ruzodoz::signalling::testing
