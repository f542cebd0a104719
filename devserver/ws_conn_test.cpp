#include "devserver/ws_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "devserver/http.h"

namespace ruzodoz::devserver {
namespace {

using namespace std::chrono_literals;

// Admits every signal connection and hands it to the test.
class OpenAll : public HttpHandler {
 public:
  Admission AdmitSignal(const Request&, const Target&) override {
    return {std::nullopt, [this](std::shared_ptr<WsConn> c) { opened.set_value(std::move(c)); }};
  }
  HttpReply HandleHTTP(const Request&, const Target&, const asio::ip::address&) override {
    return {404, "not found"};
  }
  std::promise<std::shared_ptr<WsConn>> opened;
};

using Client = websocket::stream<tcp::socket>;

// A listener on two I/O threads, as the server runs it, and a blocking client. The server side
// of the connection can be held on its strand: a received message blocks there until Release,
// so that whatever the test sends meanwhile is queued behind it, deterministically.
class WsConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<OpenAll>();
    auto l = Listener::Listen(io_, "127.0.0.1", 0, handler_, 1 << 20,
                              core::Logger(std::make_shared<core::MemoryLogSink>()));
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = *l;
    listener_->Start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    client_ = std::make_unique<Client>(clientIO_);
    client_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener_->Port()));
    client_->handshake("127.0.0.1", "/rtc");
    auto fut = handler_->opened.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    conn_ = fut.get();
    auto entered = std::make_shared<std::promise<void>>();
    enteredFut_ = entered->get_future();
    auto release = releaseFut_;
    conn_->Start(
        [this, entered, release](std::string data, bool) {
          bool first;
          {
            std::lock_guard lock(mu_);
            first = received_.empty();
            received_.push_back(std::move(data));
          }
          if (!first) return;
          entered->set_value();
          release.wait();
        },
        [this](const core::Error& why) { closed_.set_value(why.Text()); });
  }

  void TearDown() override {
    Release();
    boost::system::error_code ec;
    client_->next_layer().close(ec);
    listener_->Stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Blocks the connection's strand in its message callback.
  void Hold() {
    client_->write(asio::buffer(std::string("hold")));
    ASSERT_EQ(enteredFut_.wait_for(10s), std::future_status::ready);
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::string Read() {
    beast::flat_buffer b;
    client_->read(b);
    return beast::buffers_to_string(b.data());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<OpenAll> handler_;
  std::shared_ptr<Listener> listener_;
  asio::io_context clientIO_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<WsConn> conn_;
  std::promise<void> release_;
  std::shared_future<void> releaseFut_ = release_.get_future().share();
  bool released_ = false;
  std::future<void> enteredFut_;
  std::promise<std::string> closed_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// The queue overflows while the write of an earlier message has completed but its completion
// has not run yet: the client is dropped, the message it was sent arrives whole, and the
// server's I/O threads go on.
TEST_F(WsConnTest, OverflowWithAWriteInFlightDropsOnlyThatClient) {
  Hold();
  const std::string first(1000, 'a');
  conn_->Send(first);  // written at once; its completion queues behind the next Send
  conn_->Send(std::string(WsConn::kMaxQueuedBytes, 'b'));
  Release();
  auto closed = closed_.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(closed.get(), "send queue overflow");
  EXPECT_EQ(Read(), first);
  beast::flat_buffer b;
  boost::system::error_code ec;
  client_->read(b, ec);
  EXPECT_TRUE(ec) << "the dropped client got more";

  // The listener and its threads still serve a new connection.
  handler_->opened = {};
  Client other(clientIO_);
  other.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener_->Port()));
  other.handshake("127.0.0.1", "/rtc");
  auto fut = handler_->opened.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto conn = fut.get();
  conn->Start([](std::string, bool) {}, [](const core::Error&) {});
  conn->Send(std::string("still here"));
  beast::flat_buffer ob;
  other.read(ob);
  EXPECT_EQ(beast::buffers_to_string(ob.data()), "still here");
}

// Behind a write in flight, a newer message of a key replaces the waiting one and goes last;
// unkeyed messages and other keys keep their order. A lazy message is made once however many
// connections send it.
TEST_F(WsConnTest, CoalescesWaitingMessagesByKey) {
  std::atomic<int> made{0};
  auto lazy = Outgoing::Lazy([&] {
    ++made;
    return std::string("x-v2");
  });
  Hold();
  conn_->Send(std::string("in-flight"));
  conn_->Send(Outgoing::Of("x-v1"), "x");
  conn_->Send(std::string("plain"));
  conn_->Send(Outgoing::Of("y-v1"), "y");
  conn_->Send(lazy, "x");
  Release();
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Read());
  EXPECT_EQ(got, (std::vector<std::string>{"in-flight", "plain", "y-v1", "x-v2"}));
  EXPECT_EQ(lazy->Bytes(), "x-v2");
  EXPECT_EQ(made.load(), 1);
}

// The client sends its last message and resets the connection with the server's messages unread,
// as a client that exits right after its leave does, while a write to it waits for room in its
// buffers. The write meets the reset before the message is read; the message is handed over
// all the same, before the close.
TEST_F(WsConnTest, MessageAheadOfAResetIsReadThoughAWriteFailedFirst) {
  // More than the sockets' buffers hold: the rest waits in a write.
  conn_->Send(std::string(24u << 20, 'x'));
  auto& sock = client_->next_layer();
  // Until the client's socket has taken in all it takes.
  size_t held = 0;
  const auto bound = std::chrono::steady_clock::now() + 10s;
  for (int stable = 0; stable < 10 && std::chrono::steady_clock::now() < bound;) {
    std::this_thread::sleep_for(20ms);
    const size_t now = sock.available();
    stable = now == held && now > 0 ? stable + 1 : 0;
    held = now;
  }
  // Sent at once, not held back behind the unacknowledged one before it: a reset drops what
  // has not left.
  sock.set_option(tcp::no_delay(true));
  Hold();
  client_->write(asio::buffer(std::string("leave")));
  sock.set_option(asio::socket_base::linger(true, 0));
  sock.close();
  // The reset reaches the waiting write while the strand is held; the message waits unread.
  std::this_thread::sleep_for(300ms);
  Release();
  auto closed = closed_.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Received(), (std::vector<std::string>{"hold", "leave"})) << closed.get();
}

}  // namespace
}  // namespace ruzodoz::devserver
