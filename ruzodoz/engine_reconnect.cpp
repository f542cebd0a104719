// RTCEngine: reconnection (resume and restart), server leave, and close.
#include <thread>
#include <tuple>

#include "core/task.h"
#include "ruzodoz/engine.h"
#include "signalling/errors.h"

namespace ruzodoz {

namespace {

using namespace std::chrono_literals;
constexpr auto kClosePoll = 50ms;
constexpr int kReconnectAttempts = 10;

// A reason or action by its name, which a reader of the log knows; the number when it has none.
std::string ReasonName(pb::DisconnectReason reason) {
  const std::string& name = pb::DisconnectReason_Name(reason);
  return name.empty() ? std::to_string(static_cast<int>(reason)) : name;
}
std::string ActionName(pb::LeaveRequest::Action action) {
  const std::string& name = pb::LeaveRequest::Action_Name(action);
  return name.empty() ? std::to_string(static_cast<int>(action)) : name;
}

}  // namespace

void RTCEngine::OnTransportClose() {
  endSignalSession();
  // The engine's own close of a connection it is replacing or leaving is no loss.
  if (ownSignalCloses_.load() > 0) return;
  handleDisconnect(false, true);
}

core::Context RTCEngine::SignalSession() const {
  std::lock_guard lock(sessionMu_);
  return signalSession_;
}

void RTCEngine::beginSignalSession() {
  std::lock_guard lock(sessionMu_);
  endSignalSession_();
  std::tie(signalSession_, endSignalSession_) = core::WithCancel(closeCtx_);
}

void RTCEngine::endSignalSession() {
  core::CancelFunc end;
  {
    std::lock_guard lock(sessionMu_);
    end = endSignalSession_;
  }
  // Its waiters' wake-ups run here: no lock held.
  end();
}

void RTCEngine::closingSignal(const std::function<void()>& f) {
  // The transport reports its reader's end before its Close returns, so the report falls
  // inside this window.
  ++ownSignalCloses_;
  f();
  --ownSignalCloses_;
}

void RTCEngine::handleDisconnect(bool fullReconnect, bool signalLost) {
  if (closed_ || leaving_ || !hasConnected_) return;
  if (fullReconnect) requiresFullReconnect_ = true;
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) {
    // The connection lost may be the one the attempt is replacing (a server closes it right
    // after asking for a reconnection); whether the new one is up is looked at when it ends.
    if (!signalLost) reconnectRequested_ = true;
    return;
  }
  reconnectRequested_ = false;
  auto self = shared_from_this();
  core::Go([self] { self->reconnectTask(); });
}

void RTCEngine::reconnectTask() {
  for (;;) {
    const bool settled = reconnectLoop();
    reconnecting_ = false;
    // A trigger that came after the loop's last look, while the room heard of the outcome, is
    // the next reconnection. None follows a give-up: the room closes the engine then.
    if (!settled || closed_ || !(reconnectRequested_ || requiresFullReconnect_ || signalDown())) return;
    bool expected = false;
    if (!reconnecting_.compare_exchange_strong(expected, true)) return;
  }
}

bool RTCEngine::signalDown() const {
  if (closed_ || leaving_) return false;
  auto st = transport();
  return !st || !st->IsStarted();
}

core::Duration RTCEngine::reconnectWait(int attempt) const {
  return options_.ReconnectBackoff ? options_.ReconnectBackoff(attempt)
                                   : core::Duration(std::chrono::milliseconds(attempt * attempt * 300));
}

bool RTCEngine::reconnectLoop() {
  bool restart = false, reportedResuming = false, reportedRestarting = false;
  // The room hears once of each kind; the first attempt of a kind says that it starts.
  std::optional<std::pair<int, bool>> announced;  // the attempt told of before its wait, and its kind
  auto announce = [&](int n) {
    if (std::exchange(announced, std::pair{n, restart}) == std::pair{n, restart}) return;
    auto log = Log();
    const char* starting = restart ? "restarting connection..." : "resuming connection...";
    if (std::exchange(restart ? reportedRestarting : reportedResuming, true)) {
      log.Debugw(starting, "reconnectCount", n);
      return;
    }
    if (auto h = handler()) restart ? h->OnRestarting() : h->OnResuming();
    log.Infow(starting, "reconnectCount", n);
  };
  int n = 0;
  std::optional<core::Duration> pause;
  // The last reconnection's connection did not last: that reconnection goes on, after the wait of
  // the attempt it was reported at, and the room hears of it before the wait.
  const auto sinceSettled = std::chrono::steady_clock::now() - settledAt_;
  if (const int last = std::exchange(settledAttempt_, -1); last >= 0 && sinceSettled < kReconnectionProvenAfter) {
    Log().Infow("connection lost again soon after reconnecting", "reconnectCount", last, "after", sinceSettled);
    n = last + 1;
    if (requiresFullReconnect_) restart = true;
    if (n < kReconnectAttempts) {
      pause = reconnectWait(last);
      announce(n);
    }
  }
  for (; n < kReconnectAttempts && !closed_; ++n) {
    if (pause) {
      closeCtx_.WaitFor(*std::exchange(pause, std::nullopt));
      if (closed_) break;
    }
    // Only what happens from here on can spoil this attempt.
    reconnectRequested_ = false;
    if (requiresFullReconnect_.exchange(false)) restart = true;
    announce(n);
    core::Error err = restart ? restartConnection() : resumeConnection();
    if (closed_) break;
    if (!err) {
      auto st = transport();
      const bool lostAgain = !st || !st->IsStarted();
      if (!lostAgain && !reconnectRequested_ && !requiresFullReconnect_) {
        settledAttempt_ = n;
        settledAt_ = std::chrono::steady_clock::now();
        reportReconnected(restart);
        return true;
      }
      if (!lostAgain) {
        // The server asked for more while the attempt ran: the next attempt goes at once, and a
        // restart's held events go with its session.
        Log().Infow("connection lost again while reconnecting", "reconnectCount", n, "fullReconnect",
                    requiresFullReconnect_.load());
        continue;
      }
      err = ErrSignalLostAgain;
    }
    Log().Errorw(restart ? "restart connection failed" : "resume connection failed", err, "reconnectCount", n);
    if (n < kReconnectAttempts - 1) pause = reconnectWait(n);
  }
  releaseEvents(false);
  // Whoever closed the engine has reported the disconnect, or chose not to.
  if (!closed_) {
    if (auto h = handler()) h->OnDisconnected(pb::SIGNAL_CLOSE);
  }
  return false;
}

void RTCEngine::reportReconnected(bool restarted) {
  auto h = handler();
  if (!restarted) {
    if (h) h->OnResumed();
    return;
  }
  std::optional<pb::JoinResponse> join;
  {
    std::lock_guard lock(connMu_);
    join = std::exchange(restartJoin_, std::nullopt);
  }
  if (h && join) {
    h->OnRoomJoined(join->room(), join->participant(), join->other_participants(),
                    join->server_info(), join->sif_trailer());
    h->OnRestarted(join->room(), join->participant(), join->other_participants());
  }
  releaseEvents(true);
}

RTCEngine::JoinTarget RTCEngine::joinTarget() const {
  std::lock_guard lock(connMu_);
  return {url_, token_, connParams_};
}

core::Error RTCEngine::resumeConnection() {
  auto target = joinTarget();
  std::string sid = cbGetLocalParticipantSID_ ? cbGetLocalParticipantSID_() : "";
  auto st = transport();
  if (!st) return ErrCannotConnectSignal;
  core::Error err;
  // The old connection goes once the new one is up.
  closingSignal([&] { err = st->Reconnect(target.url, target.token, *target.params, sid); });
  if (err) {
    if (closed_) return ErrEngineClosed;
    // As at the join: a server that let the attempt's wait run out is not asked again.
    if (core::Is(err, signalling::ErrSignalTimeout)) {
      return core::Error::Wrapping(ErrCannotConnectSignal.Text() + ": " + err.Text(), err);
    }
    std::string sid2 = cbGetLocalParticipantSID_ ? cbGetLocalParticipantSID_() : "";
    auto verr = validate(closeCtx_, target.url, Token(), *target.params, sid2);
    // The attempt's line is the only one: what the dial met goes with it when validate could
    // not say more.
    if (verr.SameAs(signalling::ErrCannotDialSignal) || !verr) {
      const core::Error& base = verr ? verr : ErrCannotConnectSignal;
      return core::Error::Wrapping(base.Text() + ": " + err.Text(), base);
    }
    return verr;
  }
  beginSignalSession();
  st->Start();
  std::shared_ptr<PCTransport> pub;
  bool offer;
  {
    std::lock_guard lock(pclock_);
    offer = !subscriberPrimary_ || hasPublish_;
    pub = publisher_;
  }
  if (!offer || !pub) return waitUntilConnected();
  // The connection has proven itself once the server answers on it: one that a server takes and
  // ends at the first request is no resume.
  const uint64_t answered = answers_.load();
  if (auto err = pub->createAndSendOffer(webrtc::OfferOptions{.ICERestart = true})) return err;
  err = waitUnlessClosed([&] { return answers_.load() > answered && IsConnected(); }, SignalSession());
  if (!err || closed_) return err;
  const bool wasAnswered = answers_.load() > answered;
  if (err.SameAs(ErrConnectionTimeout)) {
    if (wasAnswered) return iceTimeout();
    return core::Error::Wrapping(
        ErrConnectionTimeout.Text() + ": no answer to the resumed offer within " + core::BoundText(JoinTimeout()),
        ErrConnectionTimeout);
  }
  // The wait ends with the connection's session.
  if (wasAnswered) return ErrSignalLostAgain;
  return core::Error::Wrapping(ErrSignalLostAgain.Text() + " before the server answered the resumed offer",
                               ErrSignalLostAgain);
}

core::Error RTCEngine::restartConnection() {
  cleanupConnection();
  auto target = joinTarget();
  {
    std::lock_guard lock(connMu_);
    restartJoin_.reset();
  }
  // The room hears of the new session only once it is connected.
  holdEvents();
  joiningForRestart_ = true;
  auto res = JoinContext(core::Background(), target.url, target.token, target.params);
  joiningForRestart_ = false;
  core::Error err = res ? core::Error() : res.error();
  if (!err) {
    std::lock_guard lock(connMu_);
    if (!restartJoin_) err = ErrCannotConnectSignal;
  }
  if (err) releaseEvents(false);
  return err;
}

void RTCEngine::cleanupConnection() {
  // The local tracks stop before the server hears that the session is over: a sample sent after
  // it let the session go would be lost with it, while one a track holds back goes to the next
  // session.
  auto pub = Publisher();
  if (auto pc = pub ? pub->PeerConnection() : nullptr) {
    for (const auto& t : pc->GetTransceivers()) {
      if (auto sender = t->Sender()) (void)sender->Stop();
    }
  }
  auto st = transport();
  if (st && st->IsStarted()) (void)sendLeave(pb::UNKNOWN_REASON);
  if (st) closingSignal([&] { st->Close(); });
  closePeerConnections();
}

std::vector<std::shared_ptr<PCTransport>> RTCEngine::takePeerConnectionsLocked() {
  std::vector<std::shared_ptr<PCTransport>> out;
  if (publisher_) out.push_back(std::exchange(publisher_, nullptr));
  if (subscriber_) out.push_back(std::exchange(subscriber_, nullptr));
  return out;
}

void RTCEngine::closePeerConnections() {
  std::vector<std::shared_ptr<PCTransport>> old;
  {
    std::lock_guard lock(pclock_);
    old = takePeerConnectionsLocked();
  }
  for (auto& t : old) t->Close();
}

void RTCEngine::raise(std::function<void(engineHandler&)> event) {
  {
    std::lock_guard lock(heldMu_);
    if (holding_) {
      held_.push_back(std::move(event));
      return;
    }
  }
  if (auto h = handler()) event(*h);
}

void RTCEngine::holdEvents() {
  std::lock_guard lock(heldMu_);
  holding_ = true;
  held_.clear();
}

void RTCEngine::releaseEvents(bool deliver) {
  // Events that come while the held ones run queue behind them, so the order stays.
  for (;;) {
    std::vector<std::function<void(engineHandler&)>> batch;
    {
      std::lock_guard lock(heldMu_);
      if (!deliver || held_.empty()) {
        held_.clear();
        holding_ = false;
        return;
      }
      batch.swap(held_);
    }
    auto h = handler();
    for (auto& ev : batch) {
      if (h) ev(*h);
    }
  }
}

void RTCEngine::OnLeave(const pb::LeaveRequest& leave) {
  ServerLog().Debugw("received leave request", "action", ActionName(leave.action()));
  switch (leave.action()) {
    case pb::LeaveRequest::DISCONNECT:
      Close();
      ServerLog().Infow("server initiated leave", "reason", ReasonName(leave.reason()));
      if (auto h = handler()) h->OnDisconnected(leave.reason());
      break;
    case pb::LeaveRequest::RESUME:
      handleDisconnect(false);
      break;
    case pb::LeaveRequest::RECONNECT:
      handleDisconnect(true);
      break;
    default:
      break;
  }
}

core::Error RTCEngine::OnReconnectResponse(const pb::ReconnectResponse& res) {
  auto configuration = makeRTCConfiguration(
      res.ice_servers(), res.has_client_configuration() ? &res.client_configuration() : nullptr);
  std::shared_ptr<PCTransport> pub, sub;
  {
    std::lock_guard lock(pclock_);
    pub = publisher_;
    sub = subscriber_;
  }
  if (pub) {
    if (auto err = pub->SetConfiguration(configuration)) {
      ServerLog().Errorw("could not set rtc configuration for publisher", err);
      return err;
    }
  }
  if (sub) {
    if (auto err = sub->SetConfiguration(configuration)) {
      ServerLog().Errorw("could not set rtc configuration for subscriber", err);
      return err;
    }
  }
  return {};
}

void RTCEngine::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lock(pclock_);
    pendingPublisherOffer_ = {};
  }
  closeCancel_();
  auto self = shared_from_this();
  core::Go([self] { self->runClose(); });
}

void RTCEngine::runClose() {
  while (reconnecting_) std::this_thread::sleep_for(kClosePoll);
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(onCloseLock_);
    fns.swap(onClose_);
  }
  for (auto& f : fns) f();
  if (auto p = Publisher()) p->Close();
  if (auto s = Subscriber()) s->Close();
  if (auto st = transport()) st->Close();
}

void RTCEngine::OnClose(std::function<void()> f) {
  std::lock_guard lock(onCloseLock_);
  onClose_.push_back(std::move(f));
}

}  // namespace ruzodoz
