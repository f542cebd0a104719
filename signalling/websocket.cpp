/*
 * Opens WebSocket client connections, plain or over TLS, directly or through an HTTP CONNECT
 * proxy, and offers blocking calls on top of asynchronous I/O. Dial checks the URL and picks the
 * proxy, DialWith builds a ConnImpl, and a coroutine then resolves, connects and does the
 * handshakes in turn. Each connection has a strand on a shared pool; callers post work to it and
 * wait on a future, so the connection's state needs no mutex. An operation that times out has its
 * socket closed, which makes it complete with an error.
 */
#include "signalling/websocket.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace ruzodoz::signalling::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bws = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Strand = net::strand<net::io_context::executor_type>;

namespace {

// The pool's threads, and the task pool's, are never joined: one may still free a TLS stream
// while the process exits, and OpenSSL's own exit-time cleanup would take its state from under
// it. Asked for before main, ahead of any other use of OpenSSL in the process; what OpenSSL
// holds is left to the process's end.
[[maybe_unused]] const bool kOpenSslOutlivesExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The signalling I/O pool: created on first use and never destroyed, so handlers still queued at
// exit touch nothing freed.
net::io_context& IoContext() {
  struct Pool {
    net::io_context ctx;
    // Keeps run() from returning while no work is queued; without it the threads would end before
    // the first dial.
    net::executor_work_guard<net::io_context::executor_type> guard{ctx.get_executor()};
  };
  static Pool* pool = [] {
    auto* p = new Pool();
    // Two threads serve all connections. The strands keep the handlers of one connection from
    // running at the same time.
    for (int i = 0; i < 2; ++i) std::thread([p] { p->ctx.run(); }).detach();
    return p;
  }();
  return pool->ctx;
}

std::string CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

// Code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; a code without a
// name, such as 4000, leaves out the parentheses.
Failure CloseFailure(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = CloseCodeName(code); !name.empty()) text += " (" + name + ")";
  if (!reason.empty()) text += ": " + std::string(reason);
  return Failure{core::Error::New(std::move(text)), FailureKind::kCloseFrame, code};
}

Failure ClosedConnFailure(std::string_view op) {
  return Failure{core::Error::New(std::string(op) + ": use of closed network connection"),
                 FailureKind::kClosedConn, 0};
}

// A null conn marks a failed dial, and error then says why.
struct DialOutcome {
  std::shared_ptr<Conn> conn;
  DialError error;
};

// Owns everything the dial needs, because the coroutine works from its own copy on a pool thread.
// on_step is called there too, while the thread that called Dial is blocked.
struct DialPlan {
  ParsedURL url;
  std::optional<ProxyURL> proxy;
  HTTPHeader header;
  size_t read_limit = 0;
  std::string ca_file;
  std::function<void(std::string_view)> on_step;

  void Step(std::string_view step) const {
    if (on_step) on_step(step);
  }
};

using PlainStream = bws::stream<tcp::socket>;
using TlsStream = bws::stream<beast::ssl_stream<tcp::socket>>;

// One connection, from dial to close. The public calls may come from other threads and do their
// work on the strand. Pending handlers hold a shared_ptr to the object, so it outlives each
// operation it has started.
template <class Stream>
class ConnImpl : public Conn, public std::enable_shared_from_this<ConnImpl<Stream>> {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  ConnImpl(Strand strand, const std::string& ca_file)
      : strand_(strand), resolver_(strand), dial_timer_(strand), read_timer_(strand),
        write_timer_(strand), linger_timer_(strand) {
    if constexpr (kTls) {
      ssl_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
      ErrorCode ec;
      ssl_->set_default_verify_paths(ec);
      // Certificates from ca_file are added to the system's default ones and do not replace them.
      if (!ca_file.empty()) ssl_->load_verify_file(ca_file, ec);
      ssl_->set_verify_mode(net::ssl::verify_peer);
      // The stream comes after the context's settings, since an OpenSSL connection object takes
      // its verify mode from the context when it is created.
      ws_.emplace(strand_, *ssl_);
    } else {
      ws_.emplace(strand_);
    }
  }

  // Runs on the strand; `done` receives the outcome exactly once.
  void StartDial(DialPlan plan, core::Context ctx, core::Duration handshake_timeout,
                 std::shared_ptr<std::promise<DialOutcome>> done) {
    auto self = this->shared_from_this();
    core::SteadyTime deadline = core::SteadyNow() + handshake_timeout;
    bool ctx_sooner = false;
    // The earlier deadline wins, and ctx_sooner remembers whose it was. With 2 s left on the
    // context and a 10 s handshake timeout, the dial stops after 2 s and reports the context's
    // error, not an i/o timeout.
    if (auto d = ctx.Deadline(); d && *d < deadline) {
      deadline = *d;
      ctx_sooner = true;
    }
    dial_timer_.expires_at(deadline);
    dial_timer_.async_wait([self, ctx_sooner](ErrorCode ec) {
      // An expiry already queued when the timer is cancelled still arrives without an error, so
      // dial_finished_ is checked too.
      if (ec || self->dial_finished_) return;
      self->dial_timed_out_ = true;
      self->dial_timeout_was_ctx_ = ctx_sooner;
      self->AbortDial();
    });
    // The hook holds a weak pointer, so a long-lived context does not keep the connection alive.
    // It only posts, because the flag and the socket belong to the strand.
    std::weak_ptr<ConnImpl> weak = self;
    uint64_t hook = ctx.OnDone([weak, strand = strand_] {
      net::post(strand, [weak] {
        if (auto s = weak.lock(); s && !s->dial_finished_) {
          s->dial_cancelled_ = true;
          s->AbortDial();
        }
      });
    });
    net::co_spawn(
        strand_, DialCoro(self, std::move(plan), ctx),
        [self, done, ctx, hook](std::exception_ptr ex, DialOutcome outcome) {
          ctx.RemoveOnDone(hook);
          self->dial_finished_ = true;
          self->dial_timer_.cancel();
          if (ex) {
            outcome.conn.reset();
            outcome.error.err = core::Error::New("websocket dial: internal error");
            try {
              std::rethrow_exception(ex);
            } catch (const std::exception& e) {
              outcome.error.err = core::Error::New(std::string("websocket dial: ") + e.what());
            } catch (...) {
            }
          }
          if (!outcome.conn) {
            // timed_out is reported for the handshake timeout alone; when the context's deadline
            // came first, the error itself carries that.
            outcome.error.timed_out = self->dial_timed_out_ && !self->dial_timeout_was_ctx_;
            self->CloseOnStrand();
          }
          // Comes last: it wakes the thread waiting in DialWith, which must find the dial's state
          // settled.
          done->set_value(std::move(outcome));
        });
  }

  std::expected<Message, Failure> Read(std::optional<core::Duration> timeout) override {
    auto p = std::make_shared<std::promise<std::expected<Message, Failure>>>();
    auto fut = p->get_future();
    // The caller blocks until the strand settles the promise. Called from the strand itself this
    // would wait forever, since the posted work could not start.
    net::post(strand_, [self = this->shared_from_this(), p, timeout] { self->StartRead(p, timeout); });
    return fut.get();
  }

  std::expected<void, Failure> WriteBinary(std::string data, core::Duration timeout) override {
    auto p = std::make_shared<std::promise<std::expected<void, Failure>>>();
    auto fut = p->get_future();
    // The bytes move into a shared buffer because the asynchronous write reads them until it
    // completes.
    net::post(strand_, [self = this->shared_from_this(), p, timeout,
                        buf = std::make_shared<std::string>(std::move(data))] {
      self->StartWrite(p, timeout, buf);
    });
    return fut.get();
  }

  void CloseNow() override {
    // On the strand the close is done directly; waiting for posted work would block the very
    // strand that has to run it.
    if (strand_.running_in_this_thread()) {
      if (!closing_) CloseOnStrand();
      return;
    }
    auto p = std::make_shared<std::promise<void>>();
    auto fut = p->get_future();
    net::post(strand_, [self = this->shared_from_this(), p] {
      // Once Close has begun, its lingering end is left to finish and is not cut short.
      if (!self->closing_) self->CloseOnStrand();
      p->set_value();
    });
    // The strand never blocks, so this is quick; the bound only guards a starved pool.
    fut.wait_for(std::chrono::seconds(5));
  }

  // Lets data already written reach the peer, for at most linger, before the socket is closed. On
  // the strand it cannot wait, so there it closes at once.
  void Close(core::Duration linger) override {
    if (strand_.running_in_this_thread()) {
      CloseOnStrand();
      return;
    }
    auto p = std::make_shared<std::promise<void>>();
    auto fut = p->get_future();
    net::post(strand_, [self = this->shared_from_this(), p, linger] {
      self->StartClose(p, linger);
    });
    fut.wait_for(linger + std::chrono::seconds(5));
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(*ws_); }

  // Cancelling the lookup and closing the socket makes the step in progress complete with an
  // error; the coroutine then sees the flag its caller has set and ends the dial.
  void AbortDial() {
    resolver_.cancel();
    ErrorCode ec;
    Socket().close(ec);
  }

  // May run more than once. Cancelling and closing again does no harm, and the waiters are taken
  // out of the list first, so no promise is set twice.
  void CloseOnStrand() {
    closed_ = true;
    resolver_.cancel();
    dial_timer_.cancel();
    read_timer_.cancel();
    write_timer_.cancel();
    linger_timer_.cancel();
    ErrorCode ec;
    Socket().close(ec);
    for (auto& w : std::exchange(close_waiters_, {})) w->set_value();
  }

  void StartClose(std::shared_ptr<std::promise<void>> done, core::Duration linger) {
    if (closed_) {
      done->set_value();
      return;
    }
    // Later closers join the same wait: the first call starts the timer, and its linger holds for
    // all of them.
    close_waiters_.push_back(std::move(done));
    if (closing_) return;
    closing_ = true;
    linger_timer_.expires_after(linger);
    linger_timer_.async_wait([self = this->shared_from_this()](ErrorCode ec) {
      // Still open when the linger runs out: close without waiting for the peer any longer. A
      // cancelled timer arrives with an error and does nothing.
      if (!ec) self->CloseOnStrand();
    });
    // A write in progress goes out whole first; its completion shuts the sending side.
    if (!write_pending_) ShutdownSend();
  }

  // Shuts one direction only, so the peer sees the end of the stream while this side goes on
  // reading. Closing a socket with unread data can make TCP send a reset, which may cost the peer
  // the last messages.
  void ShutdownSend() {
    if (closed_ || send_shut_) return;
    send_shut_ = true;
    ErrorCode ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      CloseOnStrand();
      return;
    }
    // A read in progress drains from its completion on.
    if (!read_pending_) Drain();
  }

  // Reads and drops messages until the peer ends the connection.
  void Drain() {
    // Marks the stream's single read slot as taken. Each message is dropped and the next read
    // started, until an error, usually the peer's end, closes the connection.
    read_pending_ = true;
    ws_->async_read(rbuf_, [self = this->shared_from_this()](ErrorCode ec, size_t) {
      self->read_pending_ = false;
      self->rbuf_.consume(self->rbuf_.size());
      if (ec || self->closed_) {
        self->CloseOnStrand();
        return;
      }
      self->Drain();
    });
  }

  // The text of a dial step's failure, with the timeout or cancellation when that caused it.
  core::Error DialStepError(const core::Context& ctx, std::string_view step, const ErrorCode& ec) {
    if (dial_cancelled_ || (dial_timed_out_ && dial_timeout_was_ctx_)) {
      // The dial's own timer may fire before the context has noted its deadline;
      // ErrDeadlineExceeded then stands in for the missing error.
      core::Error cause = ctx.Err() ? ctx.Err() : core::ErrDeadlineExceeded;
      return core::Error::Wrap(std::string(step), cause);
    }
    if (dial_timed_out_) return core::Error::New(std::string(step) + ": i/o timeout");
    return core::Error::New(std::string(step) + ": " + ec.message());
  }

  // Runs the steps in order and stops at the first failure with conn still null. The self
  // parameter lives in the coroutine frame and keeps the connection alive between steps.
  static net::awaitable<DialOutcome> DialCoro(std::shared_ptr<ConnImpl> self, DialPlan plan,
                                              core::Context ctx) {
    DialOutcome out;
    ErrorCode ec;
    // With a proxy, only the proxy's name is looked up here; the server's name goes to the proxy
    // unresolved.
    const std::string& host = plan.proxy ? plan.proxy->host : plan.url.host;
    uint16_t port = plan.proxy ? plan.proxy->port : plan.url.port;
    plan.Step("name resolution");
    auto results = co_await self->resolver_.async_resolve(
        host, std::to_string(port), net::redirect_error(net::use_awaitable, ec));
    // The flags count even when ec is clear: a step may succeed just before the abort runs. Going
    // on would then open the socket again after AbortDial closed it.
    if (ec || self->dial_timed_out_ || self->dial_cancelled_) {
      out.error.err = self->DialStepError(ctx, "dial tcp: lookup " + host, ec);
      // Tells trouble with the name server apart from a name that does not exist.
      out.error.name_server_failure =
          ec == net::error::host_not_found_try_again || ec == net::error::no_recovery;
      co_return out;
    }
    plan.Step("TCP connection");
    co_await net::async_connect(self->Socket(), results,
                                net::redirect_error(net::use_awaitable, ec));
    if (ec || self->dial_timed_out_ || self->dial_cancelled_) {
      out.error.err = self->DialStepError(ctx, "dial tcp " + host + ":" + std::to_string(port), ec);
      co_return out;
    }
    // Each message goes out when written: one held back behind an unacknowledged one would be
    // lost to the reset of a client that exits right after it, its leave above all.
    ErrorCode nodelay_ec;
    self->Socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (plan.proxy) {
      std::string authority = (plan.url.host_is_ipv6 ? "[" + plan.url.host + "]" : plan.url.host) +
                              ":" + std::to_string(plan.url.port);
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!plan.proxy->authorization.empty()) {
        req.set(http::field::proxy_authorization, plan.proxy->authorization);
      }
      plan.Step("proxy connection");
      co_await http::async_write(self->Socket(), req, net::redirect_error(net::use_awaitable, ec));
      if (!ec) {
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // a CONNECT answer has no body
        co_await http::async_read_header(self->Socket(), self->rbuf_, parser,
                                         net::redirect_error(net::use_awaitable, ec));
        if (!ec && parser.get().result_int() != 200) {
          out.error.err = core::Error::New("proxy refused connection: " +
                                           std::to_string(parser.get().result_int()) + " " +
                                           std::string(parser.get().reason()));
          co_return out;
        }
      }
      if (ec || self->dial_timed_out_ || self->dial_cancelled_) {
        out.error.err = self->DialStepError(ctx, "proxy connect", ec);
        co_return out;
      }
      // rbuf_ later collects messages, so nothing of the proxy's answer may stay in front of them.
      self->rbuf_.consume(self->rbuf_.size());
    }
    if constexpr (kTls) {
      SSL* ssl = self->ws_->next_layer().native_handle();
      const std::string& name = plan.url.host;
      bool is_ip = false;
      {
        ErrorCode parse_ec;
        net::ip::make_address(name, parse_ec);
        is_ip = !parse_ec;
      }
      // An address is matched against the certificate's IP entries. A name is matched as a host
      // name and also sent as SNI, which does not allow literal addresses. Both use the server's
      // host, even behind a proxy.
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        SSL_set1_host(ssl, name.c_str());
      }
      plan.Step("TLS handshake");
      co_await self->ws_->next_layer().async_handshake(
          net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
      if (ec || self->dial_timed_out_ || self->dial_cancelled_) {
        out.error.err = self->DialStepError(ctx, "tls handshake", ec);
        co_return out;
      }
    }
    auto& ws = *self->ws_;
    ws.set_option(bws::stream_base::decorator([header = plan.header](bws::request_type& req) {
      // set replaces a field of the same name, so when the header list repeats a name, the last
      // value is sent.
      for (const auto& [k, v] : header) req.set(k, v);
    }));
    // A larger message fails the read with message_too_big, which Classify reports as kTooLarge.
    ws.read_message_max(plan.read_limit);
    bws::response_type res;
    plan.Step("WebSocket handshake response");
    co_await ws.async_handshake(res, plan.url.Authority(), plan.url.target,
                                net::redirect_error(net::use_awaitable, ec));
    if (ec || self->dial_timed_out_ || self->dial_cancelled_) {
      // The server answered, but not with an upgrade. Its status and body go to the caller, unless
      // a timeout or cancellation came first, as that is then the cause to report.
      if (ec == bws::error::upgrade_declined && !self->dial_timed_out_ && !self->dial_cancelled_) {
        out.error.err = core::Error::New("websocket: bad handshake");
        out.error.response =
            HandshakeResponse{static_cast<int>(res.result_int()), std::string(res.reason()), res.body()};
      } else {
        out.error.err = self->DialStepError(ctx, "websocket handshake", ec);
      }
      co_return out;
    }
    // After the upgrade: no read or write deadline, no pings; only a close frame from the peer
    // waits (bounded) for its teardown.
    bws::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(5);
    opt.idle_timeout = bws::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.binary(true);
    out.conn = self;
    co_return out;
  }

  Failure Classify(const ErrorCode& ec, std::string_view op, bool timed_out) {
    // The timeout is tested first: the timer has closed the socket and set closed_, so the later
    // tests would report a closed connection instead.
    if (timed_out) {
      return Failure{core::Error::New(std::string(op) + ": i/o timeout"), FailureKind::kTimeout, 0};
    }
    if (ec == bws::error::closed) {
      int code = static_cast<int>(ws_->reason().code);
      // The peer's close frame carried no code, which the protocol names 1005.
      if (code == 0) code = 1005;
      return CloseFailure(code, std::string_view(ws_->reason().reason.data(),
                                                 ws_->reason().reason.size()));
    }
    if (closed_) return ClosedConnFailure(op);
    // The peer ended the stream without a close frame. Over TLS this shows up as a truncated
    // stream, and both count as 1006.
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
      return Failure{core::Error::New("websocket: close 1006 (abnormal closure): unexpected EOF"),
                     FailureKind::kAbnormal, 1006};
    }
    if (ec == net::error::connection_reset || ec == net::error::broken_pipe) {
      return Failure{core::Error::New(std::string(op) + ": connection reset by peer"),
                     FailureKind::kConnReset, 0};
    }
    if (ec == bws::error::message_too_big) {
      return Failure{core::Error::New("websocket: read limit exceeded"), FailureKind::kTooLarge, 0};
    }
    return Failure{core::Error::New(std::string(op) + ": " + ec.message()), FailureKind::kOther, 0};
  }

  void StartRead(std::shared_ptr<std::promise<std::expected<Message, Failure>>> p,
                 std::optional<core::Duration> timeout) {
    // closing_ refuses new reads even before the socket is closed, since from then on incoming
    // data is only drained.
    if (closed_ || closing_) {
      p->set_value(std::unexpected(ClosedConnFailure("read")));
      return;
    }
    // The stream allows one read at a time, and a second would share rbuf_ with the first.
    if (read_pending_) {
      p->set_value(std::unexpected(
          Failure{core::Error::New("read: concurrent read"), FailureKind::kOther, 0}));
      return;
    }
    read_pending_ = true;
    read_timed_out_ = false;
    auto self = this->shared_from_this();
    if (timeout) {
      read_timer_.expires_after(*timeout);
      read_timer_.async_wait([self](ErrorCode ec) {
        // The read may have completed while this expiry was queued; closing the socket then would
        // break a healthy connection.
        if (ec || !self->read_pending_) return;
        self->read_timed_out_ = true;
        ErrorCode ignored;
        self->Socket().close(ignored);
        self->closed_ = true;
      });
    }
    ws_->async_read(rbuf_, [self, p](ErrorCode ec, size_t) {
      self->read_pending_ = false;
      self->read_timer_.cancel();
      // Close began while this read was pending. The caller gets a closed-connection failure, even
      // if a message arrived.
      if (self->closing_) {
        // Closing: what arrives now is dropped, and the reading goes on until the peer's end.
        self->rbuf_.consume(self->rbuf_.size());
        if (ec || self->closed_) {
          self->CloseOnStrand();
        } else if (self->send_shut_) {
          // When a write is still going out, send_shut_ is false and no drain starts here;
          // ShutdownSend begins it after that write.
          self->Drain();
        }
        p->set_value(std::unexpected(ClosedConnFailure("read")));
        return;
      }
      if (ec) {
        // Classified before CloseOnStrand, which sets closed_ and would change the answer.
        Failure f = self->Classify(ec, "read", self->read_timed_out_);
        // A connection that failed a read is of no further use.
        if (f.kind != FailureKind::kClosedConn) self->CloseOnStrand();
        p->set_value(std::unexpected(std::move(f)));
        return;
      }
      Message m;
      m.type = self->ws_->got_text() ? MessageType::kText : MessageType::kBinary;
      m.data = beast::buffers_to_string(self->rbuf_.data());
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      self->rbuf_.consume(self->rbuf_.size());
      p->set_value(std::move(m));
    });
  }

  void StartWrite(std::shared_ptr<std::promise<std::expected<void, Failure>>> p,
                  core::Duration timeout, std::shared_ptr<std::string> buf) {
    if (closed_ || closing_) {
      p->set_value(std::unexpected(ClosedConnFailure("write")));
      return;
    }
    // The stream allows one write at a time; a second caller is refused, not queued.
    if (write_pending_) {
      p->set_value(std::unexpected(
          Failure{core::Error::New("write: concurrent write"), FailureKind::kOther, 0}));
      return;
    }
    write_pending_ = true;
    write_timed_out_ = false;
    auto self = this->shared_from_this();
    write_timer_.expires_after(timeout);
    write_timer_.async_wait([self](ErrorCode ec) {
      if (ec || !self->write_pending_) return;
      self->write_timed_out_ = true;
      ErrorCode ignored;
      self->Socket().close(ignored);
      self->closed_ = true;
    });
    ws_->binary(true);
    // The handler holds buf, which keeps the bytes in place until the write has completed.
    ws_->async_write(net::buffer(*buf), [self, p, buf](ErrorCode ec, size_t sent) {
      self->write_pending_ = false;
      self->write_timer_.cancel();
      // StartClose left the sending side open for this write; it is shut now, whether the write
      // succeeded or failed.
      if (self->closing_) self->ShutdownSend();
      // The stream aborts a write whose bytes all went to the socket when the peer's end was
      // read first (a server that closes right after the last request): that write succeeded.
      if (ec == net::error::operation_aborted && sent == buf->size() && !self->write_timed_out_) {
        ec = {};
      }
      if (ec) {
        p->set_value(std::unexpected(self->Classify(ec, "write", self->write_timed_out_)));
        return;
      }
      p->set_value({});
    });
  }

  Strand strand_;
  std::unique_ptr<net::ssl::context> ssl_;  // outlives the stream that refers to it
  // Optional because the TLS form can be built only after the constructor has set up ssl_.
  std::optional<Stream> ws_;
  tcp::resolver resolver_;
  net::steady_timer dial_timer_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  net::steady_timer linger_timer_;
  beast::flat_buffer rbuf_;
  std::vector<std::shared_ptr<std::promise<void>>> close_waiters_;
  // Strand-only state.
  bool closed_ = false;
  bool dial_finished_ = false;
  bool dial_timed_out_ = false;
  bool dial_timeout_was_ctx_ = false;
  bool dial_cancelled_ = false;
  // True for the caller's reads and for those of Drain.
  bool read_pending_ = false;
  bool read_timed_out_ = false;
  bool write_pending_ = false;
  bool write_timed_out_ = false;
  bool closing_ = false;    // Close(linger) has begun
  bool send_shut_ = false;  // the sending side is shut; reads only drain
};

template <class Stream>
std::expected<std::shared_ptr<Conn>, DialError> DialWith(DialPlan plan, const core::Context& ctx,
                                                         core::Duration handshake_timeout) {
  auto strand = net::make_strand(IoContext());
  auto conn = std::make_shared<ConnImpl<Stream>>(strand, plan.ca_file);
  auto done = std::make_shared<std::promise<DialOutcome>>();
  auto fut = done->get_future();
  // All work on the connection starts on its strand, and this thread waits for the outcome.
  // StartDial's own deadline ends the wait when the server does not answer.
  net::post(strand, [conn, plan = std::move(plan), ctx, handshake_timeout, done]() mutable {
    conn->StartDial(std::move(plan), ctx, handshake_timeout, done);
  });
  DialOutcome out = fut.get();
  if (!out.conn) return std::unexpected(std::move(out.error));
  return out.conn;
}

}  // namespace

std::expected<std::shared_ptr<Conn>, DialError> Dial(std::string_view url,
                                                     const core::Context& ctx, DialOptions opts) {
  // A context that is already done fails here, before any parsing or network work.
  if (ctx.Done()) return std::unexpected(DialError{core::Error::Wrap("dial", ctx.Err()), {}, false});
  auto parsed = ParseURL(url);
  if (!parsed) return std::unexpected(DialError{parsed.error(), {}, false});
  bool tls = parsed->scheme == "wss";
  if (!tls && parsed->scheme != "ws") {
    return std::unexpected(
        DialError{core::Error::New("websocket: bad scheme \"" + parsed->scheme + "\""), {}, false});
  }
  // A failure here means the proxy settings could not be used; an empty optional inside a good
  // result means a direct connection.
  auto proxy = ProxyForURL(parsed->scheme, parsed->host, parsed->port, opts.env);
  if (!proxy) return std::unexpected(DialError{proxy.error(), {}, false});
  DialPlan plan{std::move(*parsed), std::move(*proxy), std::move(opts.header), opts.read_limit,
                std::move(opts.ca_file), std::move(opts.on_step)};
  if (tls) return DialWith<TlsStream>(std::move(plan), ctx, opts.handshake_timeout);
  return DialWith<PlainStream>(std::move(plan), ctx, opts.handshake_timeout);
}

}  // namespace ruzodoz::signalling::websocket
