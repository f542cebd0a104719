/*
 * Carries media and data channels over one ICE path: a DTLS handshake runs on top of the ICE agent
 * and yields the SRTP keys and the channel for SCTP. Incoming datagrams go from the agent to
 * OnReceive, which hands them to DTLS or through SRTP to the media callbacks; sending runs the
 * other way. New builds the agent and SetRemote the DTLS endpoint, and DTLS starts once that
 * endpoint and an ICE connection both exist, in whichever order they come. The shared state lives
 * in Impl, mostly under `mu`.
 */
#include "webrtc/pc/transport.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "webrtc/dtls/dtls.h"
#include "webrtc/ice/agent.h"
#include "webrtc/srtp/demux.h"
#include "webrtc/srtp/srtp.h"

namespace webrtc {

const core::Error ErrTransportNotReady = core::Error::New("transport: SRTP not ready");
const core::Error ErrTransportClosed = core::Error::New("transport: closed");

namespace {

// DTLS records that arrive before our DTLS endpoint exists (the peer may start first).
constexpr size_t kMaxEarlyDatagrams = 32;
// SRTP and SRTCP that arrive before our half of the handshake is done: the peer that finishes
// first sends at once, and its first key frame would otherwise be lost.
constexpr size_t kMaxEarlyMedia = 128;

std::vector<ice::Server> ToServers(const Configuration& config) {
  std::vector<ice::Server> out;
  for (const auto& s : config.ICEServers) out.push_back(ice::Server{s.URLs, s.Username, s.Credential});
  return out;
}

ice::TransportPolicy ToPolicy(const Configuration& config) {
  return config.ICETransportPolicy == ICETransportPolicy::kRelay ? ice::TransportPolicy::kRelay
                                                                 : ice::TransportPolicy::kAll;
}

ICEConnectionState FromICE(ice::ConnectionState s) {
  switch (s) {
    case ice::ConnectionState::kNew: return ICEConnectionState::kNew;
    case ice::ConnectionState::kChecking: return ICEConnectionState::kChecking;
    case ice::ConnectionState::kConnected: return ICEConnectionState::kConnected;
    case ice::ConnectionState::kCompleted: return ICEConnectionState::kCompleted;
    case ice::ConnectionState::kDisconnected: return ICEConnectionState::kDisconnected;
    case ice::ConnectionState::kFailed: return ICEConnectionState::kFailed;
    case ice::ConnectionState::kClosed: return ICEConnectionState::kClosed;
  }
  return ICEConnectionState::kNew;
}

ICEGatheringState FromGathering(ice::GatheringState s) {
  switch (s) {
    case ice::GatheringState::kNew: return ICEGatheringState::kNew;
    case ice::GatheringState::kGathering: return ICEGatheringState::kGathering;
    case ice::GatheringState::kComplete: return ICEGatheringState::kComplete;
  }
  return ICEGatheringState::kNew;
}

std::optional<srtp::Profile> ToProfile(SRTPProtectionProfile p) {
  switch (p) {
    case SRTPProtectionProfile::kAEADAES128GCM: return srtp::Profile::kAeadAes128Gcm;
    case SRTPProtectionProfile::kAES128CMHMACSHA1_80: return srtp::Profile::kAes128CmHmacSha1_80;
    // A profile without an SRTP counterpart here yields no value, and SetRemote then leaves it out
    // of the DTLS offer instead of failing.
    default: return std::nullopt;
  }
}

dtls::Curve ToCurve(EllipticCurve c) {
  switch (c) {
    case EllipticCurve::kX25519: return dtls::Curve::kX25519;
    case EllipticCurve::kP256: return dtls::Curve::kP256;
    case EllipticCurve::kP384: return dtls::Curve::kP384;
  }
  return dtls::Curve::kP256;
}

// A datagram that finds no candidate pair (during a restart, say) is lost like any other on
// the path; only a closed transport is an error for the sender.
core::Error Dropped(core::Error err) {
  return core::Is(err, ice::ErrNotConnected) ? core::Error() : err;
}

core::Result<ICECandidate> CandidateFromText(const std::string& text) {
  auto c = sdp::ParseCandidate(text);
  if (!c) return core::Fail(c.error());
  return ICECandidate::FromSDP(*c);
}

}  // namespace

// State shared by the public methods and the callbacks of the agent, DTLS and SCTP. Those
// callbacks hold it through weak pointers, because Impl owns the objects that store them and a
// strong pointer would form a cycle that keeps all of them alive.
struct MediaTransport::Impl : std::enable_shared_from_this<MediaTransport::Impl> {
  SettingEngine settings;
  TransportCallbacks cb;
  core::Logger log;
  std::shared_ptr<ice::Agent> agent;
  std::shared_ptr<dtls::Certificate> cert;

  // Guards the mutable state below, except `dtlsForSend`, which has `sendMu`. SetRemote takes
  // `sendMu` while holding `mu`, so the opposite order must not be introduced. User callbacks are
  // called without `mu`, since they may call back into the transport and the mutex is not
  // recursive.
  mutable std::mutex mu;
  std::condition_variable srtpReady;
  // The DTLS endpoint for the send paths (SCTP sends from usrsctp's threads with its own locks
  // held), behind a lock of its own that nothing else is taken under.
  mutable std::mutex sendMu;
  std::shared_ptr<dtls::Transport> dtlsForSend;
  bool closed = false;
  std::shared_ptr<dtls::Transport> dtls;
  dtls::Role dtlsRole = dtls::Role::kClient;
  // Set once, under `mu`, by whichever of OnICEState and SetRemote gets to StartDTLS first with an
  // endpoint in place; it keeps the handshake from being started twice.
  bool dtlsStarted = false;
  dtls::State dtlsState = dtls::State::kNew;
  std::deque<std::vector<uint8_t>> early;
  // Media held until the SRTP context exists, then delivered in arrival order; while they are
  // being delivered, newer media queue behind them.
  std::deque<std::vector<uint8_t>> earlyMedia;
  bool drainingMedia = false;
  std::shared_ptr<srtp::Context> srtp;
  std::shared_ptr<sctp::SctpTransport> sctp;
  sctp::SctpStartParams sctpParams;
  bool sctpStarted = false;
  bool remoteSet = false;
  std::string remoteUfrag;

  void OnReceive(std::span<const uint8_t> d) {
    switch (srtp::Classify(d)) {
      case srtp::PacketKind::kDtls: {
        std::shared_ptr<dtls::Transport> t;
        {
          std::lock_guard lock(mu);
          if (!dtls) {
            // With 32 datagrams held, the next one is dropped. That costs time rather than the
            // connection, as DTLS retransmits handshake messages that get no answer.
            if (early.size() < kMaxEarlyDatagrams) early.emplace_back(d.begin(), d.end());
            return;
          }
          t = dtls;
        }
        t->HandleDatagram(d);
        return;
      }
      case srtp::PacketKind::kRtp:
      case srtp::PacketKind::kRtcp: {
        std::shared_ptr<srtp::Context> s;
        {
          std::lock_guard lock(mu);
          if (closed) return;
          // Checking `srtp` alone would let a new packet overtake the held ones while they are
          // being delivered, so it queues during the drain as well.
          if (!srtp || drainingMedia) {
            if (earlyMedia.size() < kMaxEarlyMedia) earlyMedia.emplace_back(d.begin(), d.end());
            return;
          }
          s = srtp;
        }
        DeliverMedia(*s, d);
        return;
      }
      default:
        return;
    }
  }

  // Decrypts one packet and passes it to the matching callback. A packet that fails to unprotect
  // is dropped without a log line or an error. Called without `mu`, so the callback may use the
  // transport.
  void DeliverMedia(srtp::Context& s, std::span<const uint8_t> d) {
    if (srtp::Classify(d) == srtp::PacketKind::kRtp) {
      auto p = s.UnprotectRtp(d);
      if (p && cb.onRTP) cb.onRTP(std::move(*p));
    } else {
      auto p = s.UnprotectRtcp(d);
      if (p && cb.onRTCP) cb.onRTCP(std::move(*p));
    }
  }

  // Takes one packet per turn under the lock and delivers it outside. If A and B are held and C
  // arrives while A is being delivered, C queues behind B and the loop picks it up too.
  void DrainEarlyMedia() {
    for (;;) {
      std::vector<uint8_t> d;
      std::shared_ptr<srtp::Context> s;
      {
        std::lock_guard lock(mu);
        // The flag is cleared under the same lock that finds the queue empty, so no packet can
        // slip into the queue after the last look and stay there. Without an SRTP context, as
        // after a failed key export, the held media is discarded.
        if (earlyMedia.empty() || !srtp || closed) {
          earlyMedia.clear();
          drainingMedia = false;
          return;
        }
        d = std::move(earlyMedia.front());
        earlyMedia.pop_front();
        s = srtp;
      }
      DeliverMedia(*s, d);
    }
  }

  std::shared_ptr<srtp::Context> SRTP() const {
    std::lock_guard lock(mu);
    return srtp;
  }

  void OnICEState(ice::ConnectionState s) {
    if (s == ice::ConnectionState::kConnected || s == ice::ConnectionState::kCompleted) {
      // An agent that reports connected and then completed gets here twice; the second StartDTLS
      // does nothing.
      StartDTLS();
    }
    if (cb.onICEState) cb.onICEState(FromICE(s));
  }

  void StartDTLS() {
    std::shared_ptr<dtls::Transport> t;
    {
      std::lock_guard lock(mu);
      // With no endpoint yet, ICE has connected before SetRemote was called. Nothing is recorded
      // here, because SetRemote asks the agent for its state itself and starts the handshake then.
      if (!dtls || dtlsStarted || closed) return;
      dtlsStarted = true;
      t = dtls;
    }
    if (auto err = t->Start()) log.Warnw("could not start DTLS", err);
  }

  // On connection, sets up SRTP first, then releases waiting senders and held media, then starts
  // SCTP, and reports to the user last, so the media keys are already in place when the callback
  // runs.
  void OnDTLSState(dtls::State s, const core::Error& err) {
    std::shared_ptr<sctp::SctpTransport> startSctp;
    sctp::SctpStartParams params;
    {
      std::lock_guard lock(mu);
      dtlsState = s;
    }
    if (s == dtls::State::kConnected) {
      std::shared_ptr<dtls::Transport> t;
      {
        std::lock_guard lock(mu);
        t = dtls;
      }
      auto keys = t ? t->ExportSrtpKeys() : core::Result<dtls::SrtpKeyMaterial>(core::Fail(ErrTransportClosed));
      if (!keys) {
        log.Errorw("could not export SRTP keys", keys.error());
      } else {
        // The two ends export the same key material, so the role decides which part protects what
        // we send and which part opens what we receive.
        auto ctx = srtp::Context::New(keys->ForRole(t->GetRole()));
        if (!ctx) {
          log.Errorw("could not create SRTP context", ctx.error());
        } else {
          std::lock_guard lock(mu);
          srtp = std::shared_ptr<srtp::Context>(std::move(*ctx));
          // Set in the same critical section that publishes `srtp`. Were it set later, a packet
          // arriving in between would see a context and no drain, and be delivered ahead of the
          // held ones.
          drainingMedia = !earlyMedia.empty();
        }
      }
      // Also runs when no context could be made; senders then find their condition still false and
      // go on waiting until their time is up.
      srtpReady.notify_all();
      DrainEarlyMedia();
      std::lock_guard lock(mu);
      // SCTP() can run between the state change above and this point and start the transport
      // itself. Both test and set `sctpStarted` under `mu`, so one of them starts it. If SCTP()
      // has not been called yet, it does the start later.
      if (sctp && !sctpStarted) {
        sctpStarted = true;
        startSctp = sctp;
        params = sctpParams;
        params.isDtlsClient = dtlsRole == dtls::Role::kClient;
      }
    } else if (s == dtls::State::kFailed) {
      log.Warnw("DTLS failed", err);
    }
    if (startSctp) {
    if (auto e = startSctp->Start(params)) log.Warnw("could not start SCTP", e);
    }
    // Other states, such as a handshake in progress, are reported as false, false.
    if (cb.onDTLSState) cb.onDTLSState(s == dtls::State::kConnected, s == dtls::State::kFailed);
  }
};

core::Result<std::shared_ptr<MediaTransport>> MediaTransport::New(const SettingEngine& settings,
                                                                  const Configuration& config,
                                                                  TransportCallbacks callbacks) {
  // The certificate is made here rather than with the DTLS endpoint because Fingerprint() must be
  // available for the local description before SetRemote is called.
  auto impl = std::make_shared<Impl>();
  impl->settings = settings;
  impl->cb = std::move(callbacks);
  impl->log = settings.Logger;
  auto cert = dtls::Certificate::Generate();
  if (!cert) return core::Fail(cert.error());
  impl->cert = *cert;

  ice::Config ic;
  // A starting value; the first SetRemote replaces it with the negotiated role.
  ic.role = ice::Role::kControlling;
  ic.servers = ToServers(config);
  ic.policy = ToPolicy(config);
  ic.local_addresses = settings.LocalAddresses;
  // Loopback is used in place of other addresses, not in addition to them, and configured
  // addresses take precedence over it.
  if (ic.local_addresses.empty() && settings.IncludeLoopbackCandidate) ic.local_addresses = {"127.0.0.1"};
  ic.disconnected_timeout = settings.ICEDisconnectedTimeout;
  ic.failed_timeout = settings.ICEFailedTimeout;
  ic.keepalive_interval = settings.ICEKeepaliveInterval;
  ic.log = settings.Logger;
  auto agent = ice::Agent::New(std::move(ic));
  if (!agent) return core::Fail(agent.error());
  impl->agent = *agent;
  std::weak_ptr<Impl> weak = impl;
  impl->agent->OnCandidate([weak](std::optional<std::string> c) {
    if (auto s = weak.lock(); s && s->cb.onCandidate) s->cb.onCandidate(std::move(c));
  });
  impl->agent->OnGatheringStateChange([weak](ice::GatheringState g) {
    if (auto s = weak.lock(); s && s->cb.onGatheringState) s->cb.onGatheringState(FromGathering(g));
  });
  impl->agent->OnConnectionStateChange([weak](ice::ConnectionState st) {
    if (auto s = weak.lock()) s->OnICEState(st);
  });
  impl->agent->OnReceive([weak](std::span<const uint8_t> d) {
    if (auto s = weak.lock()) s->OnReceive(d);
  });
  return std::shared_ptr<MediaTransport>(new MediaTransport(impl));
}

MediaTransport::~MediaTransport() { Close(); }

std::string MediaTransport::LocalUfrag() const { return impl_->agent->LocalCredentials().ufrag; }
std::string MediaTransport::LocalPwd() const { return impl_->agent->LocalCredentials().pwd; }
std::string MediaTransport::Fingerprint() const { return impl_->cert->Fingerprint(); }

core::Error MediaTransport::GatherCandidates() { return impl_->agent->GatherCandidates(); }
core::Error MediaTransport::RestartICE() { return impl_->agent->Restart(); }
core::Error MediaTransport::SetServers(const Configuration& config) {
  return impl_->agent->SetServers(ToServers(config), ToPolicy(config));
}

// The first call sets the ICE role and credentials and creates the DTLS endpoint. A later call
// with the same ufrag changes nothing; one with a new ufrag, as after an ICE restart, replaces the
// credentials alone and leaves the DTLS session, its role and its fingerprint as they were.
core::Error MediaTransport::SetRemote(const std::string& ufrag, const std::string& pwd,
                                      const std::string& fingerprint, bool controlling,
                                      DTLSRole role) {
  auto& s = *impl_;
  std::deque<std::vector<uint8_t>> early;
  std::shared_ptr<dtls::Transport> dtls;
  bool connected = false;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return ErrTransportClosed;
    if (!s.remoteSet) {
      if (auto err = s.agent->SetRole(controlling ? ice::Role::kControlling : ice::Role::kControlled)) {
        return err;
      }
    }
    if (!s.remoteSet || s.remoteUfrag != ufrag) {
      if (auto err = s.agent->SetRemoteCredentials({ufrag, pwd})) return err;
      // Stored after the agent has accepted the credentials, so a call that failed above can be
      // repeated with the same ufrag and is not taken for a duplicate.
      s.remoteUfrag = ufrag;
    }
    s.remoteSet = true;
    if (!s.dtls) {
      dtls::Config dc;
      dc.certificate = s.cert;
      // This is our own role, and anything but kServer makes us the client. It is kept in
      // `dtlsRole` because the SCTP start parameters need it later.
      s.dtlsRole = role == DTLSRole::kServer ? dtls::Role::kServer : dtls::Role::kClient;
      dc.role = s.dtlsRole;
      dc.remote_fingerprint = fingerprint;
      dc.srtp_profiles.clear();
      for (auto p : s.settings.EffectiveSRTPProtectionProfiles()) {
        if (auto sp = ToProfile(p)) dc.srtp_profiles.push_back(*sp);
      }
      for (auto c : s.settings.DTLSEllipticCurves) dc.curves.push_back(ToCurve(c));
      dc.retransmission_interval = s.settings.DTLSRetransmissionInterval;
      dc.log = s.log;
      std::weak_ptr<Impl> weak = impl_;
      auto t = dtls::Transport::New(std::move(dc), [weak](std::span<const uint8_t> d) -> core::Error {
        auto self = weak.lock();
        if (!self) return ErrTransportClosed;
        return self->agent->Send(d);
      });
      if (!t) return t.error();
      s.dtls = *t;
      s.dtls->OnStateChange([weak](dtls::State st, core::Error err) {
        if (auto self = weak.lock()) self->OnDTLSState(st, err);
      });
      s.dtls->OnData([weak](std::span<const uint8_t> d) {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<sctp::SctpTransport> sctp;
        {
          std::lock_guard lock(self->mu);
          sctp = self->sctp;
        }
        if (sctp) sctp->HandleIncoming(d);
      });
      // Emptied under the lock that also publishes `s.dtls`: OnReceive either queued its datagram
      // before this point or sees the endpoint and uses it directly, so none is left behind in the
      // queue.
      early.swap(s.early);
      dtls = s.dtls;
      {
        std::lock_guard sl(s.sendMu);
        s.dtlsForSend = s.dtls;
      }
      auto st = s.agent->GetConnectionState();
      connected = st == ice::ConnectionState::kConnected || st == ice::ConnectionState::kCompleted;
    }
  }
  // Replayed after `mu` is released, since OnDTLSState locks `mu` and would deadlock if handling a
  // datagram changed the state on this thread.
  for (const auto& d : early) dtls->HandleDatagram(d);
  if (connected) s.StartDTLS();
  return {};
}

core::Error MediaTransport::AddRemoteCandidate(const std::string& candidate) {
  return impl_->agent->AddRemoteCandidate(candidate);
}

core::Error MediaTransport::SendRTP(std::span<const uint8_t> packet, std::chrono::milliseconds wait) {
  // Encryption overwrites its buffer, so the caller's read-only packet is copied first.
  // SendRTPInPlace saves that copy, but leaves the protected packet in the caller's vector.
  std::vector<uint8_t> buf(packet.begin(), packet.end());
  return SendRTPInPlace(buf, wait);
}

core::Error MediaTransport::SendRTPInPlace(std::vector<uint8_t>& packet, std::chrono::milliseconds wait) {
  std::shared_ptr<srtp::Context> ctx;
  {
    std::unique_lock lock(impl_->mu);
    // The condition is tested before any waiting, so a wait of zero returns at once, with
    // ErrTransportNotReady if there are no keys. Closing also ends the wait and is reported as
    // ErrTransportClosed.
    impl_->srtpReady.wait_for(lock, wait, [&] { return impl_->srtp || impl_->closed; });
    if (impl_->closed) return ErrTransportClosed;
    ctx = impl_->srtp;
  }
  if (!ctx) return ErrTransportNotReady;
  if (auto err = ctx->ProtectRtpInPlace(packet)) return err;
  return Dropped(impl_->agent->Send(packet));
}

// Unlike RTP, this has no wait: before the keys exist the packet is refused at once.
core::Error MediaTransport::SendRTCP(std::span<const uint8_t> packet) {
  auto ctx = impl_->SRTP();
  if (!ctx) return ErrTransportNotReady;
  auto p = ctx->ProtectRtcp(packet);
  if (!p) return p.error();
  return Dropped(impl_->agent->Send(*p));
}

// Creates the SCTP transport on the first call and returns the same one afterwards. It may be
// called before or after DTLS connects; in the first case OnDTLSState starts it.
std::shared_ptr<sctp::SctpTransport> MediaTransport::SCTP(const sctp::SctpStartParams& params) {
  auto& s = *impl_;
  std::shared_ptr<sctp::SctpTransport> start;
  sctp::SctpStartParams p;
  std::shared_ptr<sctp::SctpTransport> out;
  // The outer level tells whether there is a limit to apply after unlocking, the inner one is the
  // value handed on.
  std::optional<std::optional<uint32_t>> limit;
  {
    std::lock_guard lock(s.mu);
    if (!s.sctp) {
      std::weak_ptr<Impl> weak = impl_;
      sctp::SctpTransportOptions opts;
      opts.logger = s.log;
      if (s.settings.DataChannelReceiveLimit) opts.receiveQueueBytes = s.settings.DataChannelReceiveLimit;
      if (s.settings.DataChannelMaxMessageSize) opts.localMaxMessageSize = s.settings.DataChannelMaxMessageSize;
      s.sctp = sctp::SctpTransport::New(
          [weak](std::span<const uint8_t> d) {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<dtls::Transport> t;
            {
              std::lock_guard lock(self->sendMu);
              t = self->dtlsForSend;
            }
            if (t) t->Send(d);
          },
          opts);
    }
    // Later calls carry the negotiated port and size limit.
    if (params.remotePort != sctp::kDefaultSctpPort || params.remoteMaxMessageSize) {
      s.sctpParams.remotePort = params.remotePort;
      s.sctpParams.remoteMaxMessageSize = params.remoteMaxMessageSize;
      // Once SCTP has been started, the stored parameters still change but the running transport
      // is not touched.
      if (!s.sctpStarted) limit = params.remoteMaxMessageSize;
    }
    if (!s.sctpStarted && s.dtlsState == dtls::State::kConnected) {
      s.sctpStarted = true;
      start = s.sctp;
      p = s.sctpParams;
      // The caller's own isDtlsClient is not used; the value comes from the role chosen in
      // SetRemote.
      p.isDtlsClient = s.dtlsRole == dtls::Role::kClient;
    }
    out = s.sctp;
  }
  // Outside `mu`: the SCTP transport's lock comes before ours on its send path.
  if (limit) out->SetRemoteMaxMessageSize(*limit);
  if (start) {
    if (auto err = start->Start(p)) s.log.Warnw("could not start SCTP", err);
  }
  return out;
}

std::shared_ptr<sctp::SctpTransport> MediaTransport::ExistingSCTP() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sctp;
}

ICEConnectionState MediaTransport::ICEState() const {
  return FromICE(impl_->agent->GetConnectionState());
}
ICEGatheringState MediaTransport::GatheringState() const {
  return FromGathering(impl_->agent->GetGatheringState());
}
bool MediaTransport::DTLSConnected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dtlsState == dtls::State::kConnected;
}
bool MediaTransport::DTLSFailed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dtlsState == dtls::State::kFailed;
}

core::Result<ICECandidatePair> MediaTransport::SelectedPair() const {
  auto p = impl_->agent->SelectedPair();
  if (!p) return core::Fail(ice::ErrNotConnected);
  auto l = CandidateFromText(p->local);
  if (!l) return core::Fail(l.error());
  auto r = CandidateFromText(p->remote);
  if (!r) return core::Fail(r.error());
  return ICECandidatePair{*l, *r};
}

// Runs its body once; later calls, including the one from the destructor, return at the flag.
void MediaTransport::Close() {
  std::shared_ptr<sctp::SctpTransport> sctp;
  std::shared_ptr<dtls::Transport> dtls;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    // Copied out so that the layers are closed without `mu`, which their callbacks lock.
    sctp = impl_->sctp;
    dtls = impl_->dtls;
  }
  impl_->srtpReady.notify_all();
  // Closed from the top down: SCTP sends through DTLS and DTLS through the agent, so each layer
  // still has a path for its last messages while it shuts down.
  if (sctp) sctp->Close();
  if (dtls) dtls->Close();
  impl_->agent->Close();
}

}  // namespace webrtc
