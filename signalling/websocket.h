// A WebSocket client on Boost.Beast: dial with headers, a proxy from the environment and TLS
// verification; read whole messages; write binary messages; close the socket without a closing
// handshake. Each connection runs its I/O on a strand of the signalling I/O pool, so a read, a
// write and a close from different threads never touch the stream at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "signalling/proxy.h"
#include "signalling/url.h"

namespace ruzodoz::signalling::websocket {

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kBinary;
  std::string data;
};

enum class FailureKind {
  kClosedConn,  // closed on our side ("use of closed network connection")
  kConnReset,   // "connection reset by peer"
  kCloseFrame,  // the peer closed with a close frame; see close_code (1005 when it had none)
  kAbnormal,    // the connection ended without a close frame (close code 1006)
  kTimeout,     // a bound given to Read or WriteBinary ran out; the connection is closed
  kTooLarge,    // a message over the read limit; the connection is closed
  kOther,
};

struct Failure {
  core::Error err;
  FailureKind kind = FailureKind::kOther;
  int close_code = 0;
};

struct HandshakeResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase ("Request Header Fields Too Large")
  std::string body;
};

struct DialError {
  core::Error err;
  std::optional<HandshakeResponse> response;  // when the server answered the upgrade with HTTP
  bool name_server_failure = false;           // the resolver's name server failed
};

struct DialOptions {
  HTTPHeader header;
  // Bounds the dial and the opening handshake, together with the context.
  core::Duration handshake_timeout = std::chrono::seconds(45);
  EnvLookup env = SystemEnv;
  // The largest message Read accepts.
  size_t read_limit = 16 << 20;
  // Extra trust anchors (PEM file) for "wss", besides the system's default ones.
  std::string ca_file;
  // Told of each step the dial then waits for: "name resolution", "TCP connection",
  // "proxy connection", "TLS handshake", "WebSocket handshake response". Runs on the I/O pool;
  // it must not block.
  std::function<void(std::string_view step)> on_step;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // One whole message. With a timeout, a message that has not arrived in time closes the
  // connection and fails with kTimeout.
  virtual std::expected<Message, Failure> Read(std::optional<core::Duration> timeout) = 0;
  // One whole binary message. A write that has not finished within `timeout` closes the
  // connection and fails with kTimeout.
  virtual std::expected<void, Failure> WriteBinary(std::string data, core::Duration timeout) = 0;
  // Closes the socket at once, without a closing handshake; pending reads and writes fail.
  // During a Close(linger) it leaves that close to end, which it does within the linger.
  virtual void CloseNow() = 0;
  // Closes without a closing handshake and without losing what was written: the write in
  // progress finishes, the sending side is shut so that the peer reads everything up to the
  // end, whatever arrives meanwhile is dropped, and the socket closes once the peer has closed
  // too or after `linger`. A close with unread data would reset the connection instead, and the
  // peer could lose the last messages. Pending and later reads and writes fail as after CloseNow.
  virtual void Close(core::Duration linger) = 0;
};

// Dials a "ws" or "wss" URL, bounded by ctx and opts.handshake_timeout.
std::expected<std::shared_ptr<Conn>, DialError> Dial(std::string_view url,
                                                     const core::Context& ctx,
                                                     DialOptions opts = {});

}  // namespace ruzodoz::signalling::websocket
