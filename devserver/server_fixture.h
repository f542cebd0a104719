// The fixture of the server's tests that start the server themselves: one on an ephemeral
// loopback port with the control interface, started again with other options when a test asks,
// its log's last lines shown when a test fails; and a bare signal connection for them.
//
//   class MyTest : public testing::ServerFixture {
//    protected:
//     MyTest() : ServerFixture("key", "secret-of-the-tests") {}
//   };
//   TEST_F(MyTest, X) { StartServer([](Options& o) { o.MaxParticipants = 2; }); ... }
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "core/log.h"
#include "devserver/server.h"
#include "devserver/test_client.h"

namespace ruzodoz::devserver::testing {

// A signal connection and nothing more (no peer connections), so that thousands of joins cost
// little on the client's side. Reads give up after `readTimeout` (never when 0).
class RawSignal {
 public:
  RawSignal() : ws_(io_) {}
  ~RawSignal() { Close(); }

  bool Open(uint16_t port, const std::string& token, const std::string& query,
            std::chrono::seconds readTimeout = std::chrono::seconds(10)) {
    namespace websocket = boost::beast::websocket;
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.read_message_max(64u << 20);
    boost::system::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    // A request goes out when written, not behind an unacknowledged one.
    ws_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (readTimeout.count() > 0) {
      timeval tv{static_cast<time_t>(readTimeout.count()), 0};
      ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ws_.handshake("127.0.0.1", "/rtc?" + query, ec);
    return !ec;
  }

  // The next message; nothing once the connection has ended or the wait ran out.
  std::optional<pb::SignalResponse> Read() {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws_.read(b, ec);
    pb::SignalResponse res;
    if (ec || !res.ParseFromString(boost::beast::buffers_to_string(b.data()))) return std::nullopt;
    return res;
  }

  // The first leave, reading past everything else.
  std::optional<pb::LeaveRequest> ReadLeave() {
    while (auto r = Read()) {
      if (r->has_leave()) return r->leave();
    }
    return std::nullopt;
  }

  bool Leave() {
    pb::SignalRequest req;
    req.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
    boost::system::error_code ec;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(req.SerializeAsString()), ec);
    return !ec;
  }

  void Close() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Closes at once with a reset, whatever the server's messages left unread, as a client that
  // exits does.
  void Reset() {
    boost::system::error_code ec;
    ws_.next_layer().set_option(boost::asio::socket_base::linger(true, 0), ec);
    ws_.next_layer().close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture(std::string key, std::string secret) : key_(std::move(key)), secret_(std::move(secret)) {}

  void StartServer(const std::function<void(Options&)>& adjust = {}) {
    if (server_) server_->Stop();
    Options opts;
    opts.Port = 0;
    opts.APIKey = key_;
    opts.APISecret = secret_;
    opts.Control = true;
    opts.Logger = core::Logger(sink_);
    if (adjust) adjust(opts);
    auto s = Server::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
  }
  void SetUp() override { StartServer(); }
  void TearDown() override {
    if (server_) server_->Stop();
    if (!HasFailure()) return;
    const std::string log = sink_->Dump();
    std::cerr << "server log (last lines):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  std::string Token(const std::string& identity, const std::string& room = "room") const {
    return MakeToken({key_, secret_, room, identity});
  }

  const std::string key_, secret_;
  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<Server> server_;
};

}  // namespace ruzodoz::devserver::testing
