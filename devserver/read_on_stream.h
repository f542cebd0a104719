// The TCP stream under a signal connection's WebSocket, on which a failed write ends the writing
// only. The WebSocket fails as a whole at its first error, and what the peer sent before it went
// away would be lost unread: a client that sends its leave and exits with our messages unread
// resets the connection, and the write that meets the reset would lose the leave behind it.
// Here the writes from that one on complete at once, as if sent, and the reading goes on to the
// peer's end, which a connection whose write failed has reached: the kernel still hands over
// what arrived before a reset, then the end.
//
// Lifetime: owned by the WebSocket stream, whose operations keep their connection alive.
// Threads: as the stream below it: used on the connection's strand only.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <utility>

namespace ruzodoz::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

class ReadOnStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using error_code = boost::system::error_code;

  explicit ReadOnStream(beast::tcp_stream next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }
  // The error of the first write that failed, or none.
  const error_code& WriteError() const { return writeError_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          const std::size_t size = asio::buffer_size(b);
          auto ex = asio::get_associated_executor(h, next_.get_executor());
          if (writeError_) {
            asio::post(ex, beast::bind_front_handler(std::move(h), error_code(), size));
            return;
          }
          auto done = [this, size, h = std::move(h)](error_code ec, std::size_t sent) mutable {
            // An abort is our own close, which ends the reading too.
            if (ec && ec != asio::error::operation_aborted) {
              writeError_ = ec;
              ec = {};
              sent = size;
            }
            std::move(h)(ec, sent);
          };
          next_.async_write_some(b, asio::bind_executor(ex, std::move(done)));
        },
        handler, buffers);
  }

  friend void teardown(beast::role_type role, ReadOnStream& s, error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, ReadOnStream& s, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }

 private:
  beast::tcp_stream next_;
  error_code writeError_;
};

}  // namespace ruzodoz::devserver
