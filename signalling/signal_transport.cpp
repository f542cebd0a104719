/*
 * Runs the client's signal connection over a WebSocket. Join and Reconnect both go through
 * connect, which dials, puts the new connection in place of the old and reads the first message
 * under a time limit. Start then hands the connection to a reader, which passes messages to
 * SignalHandler until a read fails and then reports the close. A message that Reconnect does not
 * handle itself is parked in pending_response_ for that reader. mu_ guards the connection and
 * reader state and is not held while a handler runs; write_mu_ keeps writes one at a time.
 */
#include "signalling/signal_transport.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/timer.h"

#include "signalling/url.h"

namespace ruzodoz::signalling {

namespace {

constexpr size_t kMaxLoggedBody = 1024;

// Failures that count as an ordinary end of a connection, which readWorker does not log. Code 1000
// is a normal close and 1001 going away; 1005 and 1006 stand for no code received and for an
// abnormal end.
bool IsIgnoredFailure(const websocket::Failure& f) {
  switch (f.kind) {
    case websocket::FailureKind::kClosedConn:
    case websocket::FailureKind::kConnReset:
    case websocket::FailureKind::kAbnormal:
      return true;
    case websocket::FailureKind::kCloseFrame:
      return f.close_code == 1000 || f.close_code == 1001 || f.close_code == 1005 ||
             f.close_code == 1006;
    default:
      return false;
  }
}

// What a dial waits for at the moment and the bound of that wait, shared with the timer that
// reports a slow one.
class DialWait {
 public:
  struct Step {
    std::string name;
    core::Duration bound;
  };
  explicit DialWait(core::Duration bound) : step_{"name resolution", bound} {}
  void Set(std::string_view step) {
    std::lock_guard lock(mu_);
    step_.name = step;
  }
  void Set(std::string_view step, core::Duration bound) {
    std::lock_guard lock(mu_);
    step_ = {std::string(step), bound};
  }
  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  // Nothing once the dial has ended.
  std::optional<Step> Awaiting() const {
    std::lock_guard lock(mu_);
    if (done_) return std::nullopt;
    return step_;
  }

 private:
  mutable std::mutex mu_;
  Step step_;
  bool done_ = false;
};

// What ran out, and after how long, for a wait that our own bound ended.
core::Error TimedOut(const core::Error& err, core::Duration bound) {
  // Wraps ErrSignalTimeout, so that callers can tell our own time limit from other failures; err
  // itself survives only as text.
  return core::Error::Wrapping(err.Text() + " (no answer within " + core::BoundText(bound) + ")",
                               ErrSignalTimeout);
}

std::string ReasonName(pb::DisconnectReason reason) {
  const std::string& name = pb::DisconnectReason_Name(reason);
  if (name.empty()) return std::to_string(static_cast<int>(reason));
  return name;
}

}  // namespace

// logger_ is taken from params_, since params is already moved from; this needs params_ declared
// before logger_.
signalTransportWebSocket::signalTransportWebSocket(SignalTransportWebSocketParams params)
    : params_(std::move(params)), logger_(params_.Logger) {}

std::shared_ptr<SignalTransport> NewSignalTransportWebSocket(SignalTransportWebSocketParams params) {
  return std::make_shared<signalTransportWebSocket>(std::move(params));
}

core::Logger signalTransportWebSocket::Log() const {
  std::lock_guard lock(logger_mu_);
  return logger_;
}

void signalTransportWebSocket::SetLogger(core::Logger logger) {
  std::lock_guard lock(logger_mu_);
  logger_ = std::move(logger);
}

bool signalTransportWebSocket::IsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

void signalTransportWebSocket::Close() {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<core::Fuse> done;
  bool on_reader = false;
  {
    // Only a snapshot is taken under mu_. Waiting with the lock held would never end, because the
    // reader needs mu_ to finish.
    std::lock_guard lock(mu_);
    conn = conn_;
    done = reader_done_;
    on_reader = reader_thread_ == std::this_thread::get_id();
  }
  if (conn) conn->Close(params_.CloseLinger);
  // Waiting on the reader from the reader itself would never end; the reader ends on its own
  // once its connection is closed.
  if (done && !on_reader) done->Wait();
}

// Reads and decodes one message: either message is set, or err says why not. ignored and timedOut
// are filled in from the kind of a failed read, not for a message that cannot be decoded.
signalTransportWebSocket::ReadOutcome signalTransportWebSocket::readResponse(
    const std::shared_ptr<Conn>& conn, std::optional<core::Duration> timeout) const {
  ReadOutcome out;
  if (!conn) {
    out.err = core::Error::New("cannot read response without signal transport");
    return out;
  }
  auto msg = conn->Read(timeout);
  if (!msg) {
    out.err = msg.error().err;
    out.ignored = IsIgnoredFailure(msg.error());
    out.timedOut = msg.error().kind == websocket::FailureKind::kTimeout;
    return out;
  }
  auto res = std::make_unique<pb::SignalResponse>();
  if (msg->type == websocket::MessageType::kText) {
    google::protobuf::util::JsonParseOptions opts;
    // An unknown JSON field fails the decoding, and in readWorker such a failure ends the
    // connection; the binary form accepts unknown fields.
    opts.ignore_unknown_fields = false;
    auto status = google::protobuf::util::JsonStringToMessage(msg->data, res.get(), opts);
    if (!status.ok()) {
      // The parser quotes the message: cut, as any value from the wire.
      out.err = core::Error::New("could not decode signal response: " + core::BoundWireValue(status.ToString()));
      return out;
    }
  } else if (!res->ParseFromString(msg->data)) {
    out.err = core::Error::New("could not decode signal response: invalid protobuf message");
    return out;
  }
  out.message = std::move(res);
  return out;
}

// Validates its input, builds the URL, dials, replaces the old connection and returns the first
// message without delivering it. A failure up to and including the dial leaves an existing
// connection alone. The reconnect argument only lowers the log level of dial errors.
core::Result<std::unique_ptr<pb::SignalResponse>> signalTransportWebSocket::connect(
    const core::Context& ctx, std::string_view urlPrefix, std::string_view token,
    const ConnectParams& connectParams, const std::vector<pb::AddTrackRequest>& addTrackRequests,
    const SessionDescription& publisherOffer, std::string_view participantSID, bool reconnect) {
  if (urlPrefix.empty()) return core::Fail(ErrURLNotProvided);
  if (auto err = CheckServerURL(urlPrefix)) return core::Fail(err);
  if (!params_.Signalling) return core::Fail(ErrInvalidParameter);
  std::string prefix = ToWebsocketURL(urlPrefix);
  auto query = params_.Signalling->ConnectQueryParams(params_.Version, params_.Protocol,
                                                      connectParams, addTrackRequests,
                                                      publisherOffer, participantSID);
  if (!query) return core::Fail(query.error());
  std::string url = prefix + params_.Signalling->Path() + "?" + *query;
  if (auto parsed = ParseURL(url); !parsed) return core::Fail(parsed.error());

  websocket::DialOptions opts;
  opts.header = NewHTTPHeaderWithToken(token);
  opts.handshake_timeout = params_.HandshakeTimeout;
  opts.env = params_.Env;
  opts.ca_file = params_.CAFile;
  auto start = core::SteadyNow();
  // The bound that ends the dial first: a 10 s handshake limit with a deadline 4 s away gives 4 s,
  // used in the notice and in the timeout error.
  core::Duration bound = params_.HandshakeTimeout;
  if (auto d = ctx.Deadline()) bound = std::min<core::Duration>(bound, *d - start);
  auto wait = std::make_shared<DialWait>(bound);
  opts.on_step = [wait](std::string_view step) { wait->Set(step); };
  // The URL without its query: the query can be long, and says nothing about the wait. The
  // timeout is the bound of the wait named, the one that ends it.
  core::Timer notice = core::AfterFunc(
      params_.WaitNotice, [wait, logged = wait_logged_, log = Log(), server = prefix + params_.Signalling->Path(),
                           delay = params_.WaitNotice] {
        auto awaiting = wait->Awaiting();
        // The flag outlives this call and is cleared only when a first message arrives, so
        // repeated failing attempts log one notice. awaiting is tested first, so that a dial
        // already over does not use it up.
        if (!awaiting || logged->exchange(true)) return;
        // A caller's deadline leaves a bound in fractions of a millisecond; they say nothing.
        log.Infow("waiting for the signal server", "awaiting", awaiting->name, "url", server, "waited", delay,
                  "timeout", std::chrono::round<std::chrono::milliseconds>(awaiting->bound));
      });
  // Ends the notice on every return path from here on. Finish comes before Stop, so a callback
  // that starts at that moment finds nothing to report.
  struct StopNotice {
    std::shared_ptr<DialWait> wait;
    core::Timer timer;
    ~StopNotice() {
      wait->Finish();
      timer.Stop();
    }
  } stopNotice{wait, notice};
  auto dialed = websocket::Dial(url, ctx, std::move(opts));
  if (!dialed) {
    const websocket::DialError& de = dialed.error();
    auto duration = core::SteadyNow() - start;
    core::Error err = de.err;
    auto log = Log();
    if (de.response) {
      std::string body = de.response->body.substr(0, kMaxLoggedBody);
      std::string reason = de.response->reason.substr(0, kMaxLoggedBody);
      if (reconnect) {
        log.Debugw("error establishing signal connection", "error", de.err, "duration", duration, "status",
                   de.response->status, "reason", reason, "response", body);
      } else {
        log.Errorw("error establishing signal connection", de.err, "duration", duration, "status",
                   de.response->status, "reason", reason, "response", body);
      }
      std::string status = std::to_string(de.response->status);
      if (!reason.empty()) status += " " + reason;
      err = core::Error::Wrapping(de.err.Text() + " (status " + status + "): " + body, de.err);
    } else if (reconnect) {
      log.Debugw("error establishing signal connection", "error", de.err, "duration", duration);
    } else {
      log.Errorw("error establishing signal connection", de.err, "duration", duration);
    }
    // Takes precedence over a timeout; the details are only in the log entry above.
    if (de.name_server_failure) return core::Fail(ErrCannotDialSignal);
    if (de.timed_out) return core::Fail(TimedOut(err, bound));
    return core::Fail(err);
  }
  wait->Set("first signal message", params_.FirstMessageTimeout);
  std::shared_ptr<Conn> conn = std::move(*dialed);

  // The previous connection goes only now that a new one is up.
  Close();
  {
    // Stored after Close, which works on conn_ and would otherwise close the new connection.
    std::lock_guard lock(mu_);
    conn_ = conn;
  }

  // The first message is bounded by the caller's context and by the first-message limit.
  core::Duration limit = params_.FirstMessageTimeout;
  if (auto d = ctx.Deadline()) {
    // A deadline already past would give a negative limit, so the smallest positive duration is
    // used instead.
    limit = std::min<core::Duration>(limit, std::max<core::Duration>(*d - core::SteadyNow(),
                                                                     core::Duration(1)));
  }
  wait->Set("first signal message", limit);
  std::weak_ptr<Conn> weak = conn;
  // Cancelling ctx closes the connection, which ends the blocked read. The weak pointer keeps the
  // hook from holding the connection alive.
  uint64_t hook = ctx.OnDone([weak] {
    if (auto c = weak.lock()) c->CloseNow();
  });
  ReadOutcome first = readResponse(conn, limit);
  // Removed after the read, so that a later cancel of the join context does not cut an established
  // connection.
  ctx.RemoveOnDone(hook);
  if (!first.message) {
    auto deadline = ctx.Deadline();
    // Once ctx is over, the read error is only a consequence, so the context's cause is returned.
    // The clock is checked too, because the read's limit can expire just before the context
    // notices its deadline.
    if (ctx.Done() || (deadline && core::SteadyNow() >= *deadline)) {
      core::Error cause = ctx.Err() ? ctx.Err() : core::ErrDeadlineExceeded;
      return core::Fail(core::Error::Wrap("read first signal message", cause));
    }
    if (first.timedOut) {
      return core::Fail(TimedOut(core::Error::New("read first signal message: i/o timeout"), limit));
    }
    return core::Fail(first.err);
  }
  Log().Debugw("first message received", "elapsed", core::SteadyNow() - start);
  wait_logged_->store(false);
  return std::move(first.message);
}

// Delivers the first message on the caller's thread, and the handler's error becomes the result of
// Join. Without a handler the message is dropped and Join succeeds.
core::Error signalTransportWebSocket::Join(const core::Context& ctx, std::string_view url,
                                           std::string_view token, ConnectParams connectParams,
                                           const std::vector<pb::AddTrackRequest>& addTrackRequests,
                                           const SessionDescription& publisherOffer) {
  auto res = connect(ctx, url, token, connectParams, addTrackRequests, publisherOffer, "", false);
  if (!res) return res.error();
  if (!params_.SignalHandler) return {};
  return params_.SignalHandler->HandleMessage(res->get());
}

// Takes no caller context, so the handshake and first-message limits are what bound the dial and
// the first read. A leave or reconnect response goes to the handler here; another message waits
// for the reader.
core::Error signalTransportWebSocket::Reconnect(std::string_view url, std::string_view token,
                                                ConnectParams connectParams,
                                                std::string_view participantSID) {
  connectParams.Reconnect = true;
  auto res = connect(core::Background(), url, token, connectParams, {}, SessionDescription{},
                     participantSID, true);
  if (!res) return res.error();
  std::unique_ptr<pb::SignalResponse> msg = std::move(*res);
  Log().Debugw("reconnect received response", "response", core::Wire(RedactedText(*msg)));

  std::unique_lock lock(mu_);
  pending_response_.reset();
  switch (msg->message_case()) {
    case pb::SignalResponse::kLeave: {
      // Unlocked before the handler runs: a handler that called back into Close or SendMessage
      // would block on mu_.
      lock.unlock();
      std::string reason = ReasonName(msg->leave().reason());
      if (params_.SignalHandler) (void)params_.SignalHandler->HandleMessage(msg.get());
      return core::Error::New("reconnect received left, reason: " + reason);
    }
    case pb::SignalResponse::kReconnect:
      lock.unlock();
      if (!params_.SignalHandler) return {};
      return params_.SignalHandler->HandleMessage(msg.get());
    default:
      // This message came before anything the reader will read, so readWorker delivers it first,
      // once Start is called.
      pending_response_ = std::move(msg);
      return {};
  }
}

void signalTransportWebSocket::Start() {
  std::shared_ptr<Conn> conn;
  auto done = std::make_shared<core::Fuse>();
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    // Published together with started_, so a Close right after Start has a fuse to wait on even if
    // the reader has not run yet.
    reader_done_ = done;
    conn = conn_;
  }
  // Keeps the transport alive while the reader runs. It needs an object owned by a shared_ptr, as
  // NewSignalTransportWebSocket makes it.
  auto self = shared_from_this();
  core::Go([self, conn = std::move(conn), done] { self->readWorker(conn, done); });
}

void signalTransportWebSocket::readWorker(std::shared_ptr<Conn> conn,
                                          std::shared_ptr<core::Fuse> done) {
  std::unique_ptr<pb::SignalResponse> pending;
  {
    std::lock_guard lock(mu_);
    // Lets Close, when called from a handler on this thread, see that it must not wait.
    reader_thread_ = std::this_thread::get_id();
    pending = std::move(pending_response_);
  }
  if (pending && params_.SignalHandler) (void)params_.SignalHandler->HandleMessage(pending.get());

  ReadOutcome out;
  while (true) {
    out = readResponse(conn, std::nullopt);
    // Any failure ends the loop, including a message that does not decode and a Start without a
    // connection.
    if (!out.message) break;
    if (params_.SignalHandler) (void)params_.SignalHandler->HandleMessage(out.message.get());
  }
  if (!out.ignored) Log().Infow("error while reading from signal client", "error", out.err);

  // Forget only our own connection: a newer dial may already have stored its own.
  {
    std::lock_guard lock(mu_);
    // Cleared before the close is reported, so that Start is accepted again by then.
    started_ = false;
    if (conn_ == conn) conn_.reset();
  }
  if (conn) conn->CloseNow();
  // Reported before the fuse breaks, so that whoever closed the transport and waits for the
  // reader knows, when its Close returns, that this report was its own doing.
  if (auto handler = params_.SignalTransportHandler.lock()) handler->OnTransportClose();
  {
    std::lock_guard lock(mu_);
    // Thread ids can be reused, so a stale one could make Close skip its wait on an unrelated
    // thread. The check spares the id of a newer reader.
    if (reader_thread_ == std::this_thread::get_id()) reader_thread_ = std::thread::id();
  }
  done->Break();
}

core::Error signalTransportWebSocket::SendMessage(const google::protobuf::Message& message) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    // The local copy keeps the connection alive during the write without holding mu_, so a slow
    // write does not block the methods that need that lock.
    conn = conn_;
  }
  if (!conn) return core::Error::New("signal transport is not connected");
  std::string data;
  if (!message.SerializeToString(&data)) {
    return core::Error::New("could not encode signal request " + message.GetTypeName());
  }
  std::lock_guard lock(write_mu_);
  auto res = conn->WriteBinary(std::move(data), params_.WriteTimeout);
  if (!res) return res.error().err;
  return {};
}

}  // namespace ruzodoz::signalling
