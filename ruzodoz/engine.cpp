// RTCEngine: construction, signalling set-up, the join and the peer connections it makes.
#include "ruzodoz/engine.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "core/task.h"
#include "ruzodoz/local_addresses.h"
#include "signalling/errors.h"
#include "signalling/http_client.h"
#include "signalling/webrtc_mapping.h"

namespace ruzodoz {

// Callers tell these errors apart with core::Is or SameAs, so code that adds detail must wrap
// them, as iceTimeout does, instead of making a new error with a similar text.
const core::Error ErrConnectionTimeout = core::Error::New("could not connect after timeout");
const core::Error ErrCannotConnectSignal =
    core::Error::New("could not establish signal connection");
const core::Error ErrNoPeerConnection = core::Error::New("peer connection not established");
const core::Error ErrDataChannelNotFound = core::Error::New("datachannel not found");
const core::Error ErrEngineClosed = core::Error::New("engine closed");
const core::Error ErrSignalLostAgain = core::Error::New("signal connection lost again");
const core::Error ErrBufferWaitTimeout = core::Error::New("data channel did not drain in time");
const core::Error ErrAlreadyJoined = core::Error::New("already joined");

namespace {

using namespace std::chrono_literals;
// Waits for a connection test their condition at this interval, so success is noticed up to about
// 10 ms late.
constexpr auto kConnectionPoll = 10ms;
// Error bodies of the validate endpoint end up in an error text; keep them short.
constexpr size_t kMaxValidateBody = 64 << 10;

// Only s is lowered, so prefix must be given in lower case: "TURN:host" matches "turn:". The cast
// to unsigned char is needed because std::tolower is undefined for negative values.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Only the URLs: user names and credentials never reach a log line.
std::string ICEServerURLs(const google::protobuf::RepeatedPtrField<pb::ICEServer>& servers) {
  // Servers are braced and parted by spaces, for instance "[{stun:a turn:b} {stun:c}]"; an empty
  // list gives "[]".
  std::string out = "[";
  for (int i = 0; i < servers.size(); ++i) {
    if (i) out += " ";
    out += "{";
    for (int j = 0; j < servers[i].urls_size(); ++j) {
      if (j) out += " ";
      out += servers[i].urls(j);
    }
    out += "}";
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and signalling.

RTCEngine::RTCEngine(bool useSinglePeerConnection, std::weak_ptr<engineHandler> handler,
                     std::function<std::string()> getLocalParticipantSID, RTCEngineOptions options)
    : options_(std::move(options)),
      useSinglePeerConnection_(useSinglePeerConnection),
      engineHandler_(std::move(handler)),
      cbGetLocalParticipantSID_(std::move(getLocalParticipantSID)),
      connParams_(std::make_shared<ConnectParams>()) {
  std::tie(closeCtx_, closeCancel_) = core::WithCancel(core::Background());
  // The session context is a child of closeCtx_, so cancelling the engine's context ends the
  // session as well. It is cancelled at once, because no session runs until OnJoinResponse begins
  // one.
  std::tie(signalSession_, endSignalSession_) = core::WithCancel(closeCtx_);
  endSignalSession_();
}

RTCEngine::~RTCEngine() {
  std::shared_ptr<signalling::SignalTransport> st;
  {
    std::lock_guard lock(sigMu_);
    st = std::move(signalTransport_);
  }
  // The last owner may be a callback of one of these objects, which must not wait for
  // itself; the closing runs on a task of its own that keeps them alive.
  core::Go([st, pub = publisher_, sub = subscriber_] {
    if (st) st->Close();
    if (pub) pub->Close();
    if (sub) sub->Close();
  });
}

std::shared_ptr<RTCEngine> NewRTCEngine(bool useSinglePeerConnection,
                                        std::weak_ptr<engineHandler> handler,
                                        std::function<std::string()> getLocalParticipantSID,
                                        RTCEngineOptions options) {
  // The engine must be owned by a shared_ptr before the next steps: the signal handler takes a
  // weak pointer to it and configureSignalling calls shared_from_this, neither of which works in
  // the constructor.
  std::shared_ptr<RTCEngine> e(new RTCEngine(useSinglePeerConnection, std::move(handler),
                                             std::move(getLocalParticipantSID),
                                             std::move(options)));
  // The handler has to exist before configureSignalling, which passes it on to the transport it
  // creates.
  e->signalHandler_ = signalling::NewSignalHandler(
      signalling::SignalHandlerParams{core::Logger(), std::weak_ptr<signalling::SignalProcessor>(e), e->serverLogs_});
  (void)e->configureSignalling(useSinglePeerConnection);
  return e;
}

core::ThrottledLogger ServerLogOf(const std::shared_ptr<RTCEngine>& engine, core::Logger log) {
  if (engine) return engine->ServerLog(std::move(log));
  // Without an engine there is no shared throttle, so this logger gets one of its own.
  return {std::move(log), std::make_shared<core::LogThrottle>()};
}

core::Error RTCEngine::configureSignalling(bool useSinglePeerConnection) {
  // JoinContext sets joinBegun_ first of all, so the kind of signalling can't be switched under a
  // running join.
  if (joinBegun_) return ErrAlreadyJoined;
  useSinglePeerConnection_ = useSinglePeerConnection;
  auto log = Log();
  std::shared_ptr<signalling::Signalling> variant =
      useSinglePeerConnection
          ? signalling::NewSignallingJoinRequest(signalling::SignallingJoinRequestParams{log})
          : signalling::NewSignalling(signalling::SignallingParams{log});
  std::shared_ptr<signalling::SignalTransport> old;
  std::shared_ptr<signalling::SignalHandler> handler;
  {
    std::lock_guard lock(sigMu_);
    signalling_ = variant;
    // The old transport is moved out under the lock and closed after it, since transport() and
    // signallingVariant() take sigMu_ too. Until the new one is stored below, transport() returns
    // null and sendRequest reports ErrCannotConnectSignal.
    old = std::move(signalTransport_);
    handler = signalHandler_;
  }
  if (old) closingSignal([&] { old->Close(); });
  signalling::SignalTransportWebSocketParams p;
  p.Logger = log;
  p.Version = kClientVersion;
  p.Protocol = kProtocolVersion;
  p.Signalling = variant;
  // The transport gets a weak pointer because the engine owns the transport; a shared one would
  // form a cycle that keeps both alive.
  p.SignalTransportHandler = std::weak_ptr<signalling::SignalTransportHandler>(shared_from_this());
  p.SignalHandler = handler;
  // The transport is built without sigMu_ held; the lock is taken again just to store it.
  auto st = options_.SignalTransportFactory ? options_.SignalTransportFactory(std::move(p))
                                            : signalling::NewSignalTransportWebSocket(std::move(p));
  std::lock_guard lock(sigMu_);
  signalTransport_ = std::move(st);
  return {};
}

// Passes the logger to each part that exists now, taking the locks one after another and not
// nested. Peer connections made later pick it up from Log() when they are created.
void RTCEngine::SetLogger(core::Logger l) {
  {
    std::lock_guard lock(logMu_);
    log_ = l;
  }
  if (auto s = signallingVariant()) s->SetLogger(l);
  std::shared_ptr<signalling::SignalHandler> h;
  {
    std::lock_guard lock(sigMu_);
    h = signalHandler_;
  }
  if (h) h->SetLogger(l);
  if (auto t = transport()) t->SetLogger(l);
  if (auto p = Publisher()) p->SetLogger(l.WithValues("transport", pb::PUBLISHER));
  if (auto s = Subscriber()) s->SetLogger(l.WithValues("transport", pb::SUBSCRIBER));
}

void RTCEngine::SetDataCryptor(std::shared_ptr<e2ee::DataCryptor> cryptor) {
  std::lock_guard lock(connMu_);
  dataCryptor_ = std::move(cryptor);
}

core::Logger RTCEngine::Log() const {
  std::lock_guard lock(logMu_);
  return log_;
}

// Null once the handler's owner has gone, so callers must check the result before using it.
std::shared_ptr<engineHandler> RTCEngine::handler() const { return engineHandler_.lock(); }

// Returns a shared copy, so the caller can go on using the transport after the lock is released
// even if the engine replaces it meanwhile.
std::shared_ptr<signalling::SignalTransport> RTCEngine::transport() const {
  std::lock_guard lock(sigMu_);
  return signalTransport_;
}

std::shared_ptr<signalling::Signalling> RTCEngine::signallingVariant() const {
  std::lock_guard lock(sigMu_);
  return signalling_;
}

// The parameters are const and JoinContext swaps the pointer as a whole, so a caller keeps a
// consistent set even when another join begins.
std::shared_ptr<const RTCEngine::ConnectParams> RTCEngine::params() const {
  std::lock_guard lock(connMu_);
  return connParams_;
}

core::Duration RTCEngine::JoinTimeout() const {
  std::lock_guard lock(connMu_);
  return joinTimeout_;
}

std::string RTCEngine::Token() const {
  std::lock_guard lock(connMu_);
  return token_;
}

core::Error RTCEngine::sendRequest(std::unique_ptr<pb::SignalRequest> req) const {
  // A null request stands for a message that the current signalling variant does not offer.
  if (!req) return signalling::ErrUnimplemented;
  auto t = transport();
  if (!t) return ErrCannotConnectSignal;
  return t->SendMessage(*req);
}

// ---------------------------------------------------------------------------------------------
// Join.

core::Result<bool> RTCEngine::JoinContext(const core::Context& ctx, const std::string& url,
                                          const std::string& token,
                                          std::shared_ptr<const ConnectParams> connectParams,
                                          PublishWithJoin publishWithJoin) {
  if (!connectParams) connectParams = std::make_shared<ConnectParams>();
  joinBegun_ = true;
  {
    std::lock_guard lock(connMu_);
    url_ = url;
    token_ = token;
    connParams_ = connectParams;
    // A zero or negative timeout leaves the current joinTimeout_ in force.
    if (connectParams->ConnectTimeout.count() > 0) joinTimeout_ = connectParams->ConnectTimeout;
  }
  auto variant = signallingVariant();
  std::vector<pb::AddTrackRequest> addTracks;
  webrtc::SessionDescription offer;
  if (variant && variant->PublishInJoin()) {
    std::vector<std::shared_ptr<PCTransport>> old;
    core::Error err;
    {
      std::lock_guard lock(pclock_);
      // Old connections are taken out under pclock_ and closed after it is released, so that their
      // closing does not run under a lock that IsConnected() and Publisher() need.
      old = takePeerConnectionsLocked();
    }
    for (auto& t : old) t->Close();
    {
      std::lock_guard lock(pclock_);
      // The ICE servers arrive with the join response, so the publisher starts with an empty
      // configuration and configure() sets the real one on this same connection.
      err = createPublisherPCLocked(webrtc::Configuration{});
      // Three audio and three video receive-only sections give the first offer room for incoming
      // tracks, since this variant has no subscriber connection of its own.
      if (!err) err = addInitialMediaSectionsLocked(3, 3);
    }
    if (err) return core::Fail(err);
    if (publishWithJoin) {
      // The callback runs after the publisher exists and before the offer is made, so what it adds
      // to the publisher is part of that offer. pclock_ is free meanwhile, so it may call
      // Publisher().
      auto reqs = publishWithJoin();
      if (!reqs) return core::Fail(reqs.error());
      addTracks = std::move(*reqs);
    }
    std::lock_guard lock(pclock_);
    // The lock was released for the callback, so the publisher may have been taken away since it
    // was created.
    if (!publisher_) return core::Fail(ErrNoPeerConnection);
    auto local = publisher_->GetLocalOffer();
    if (!local) return core::Fail(local.error());
    // The offer is kept aside and becomes the local description in OnJoinResponse, after
    // configure() has passed on the ICE servers.
    pendingPublisherOffer_ = *local;
    offer = *local;
  }
  if (ctx.Done()) return core::Fail(ctx.Err());

  auto st = transport();
  if (!st) return core::Fail(ErrCannotConnectSignal);
  core::Error joinErr;
  {
    // The dial ends when either the caller's context or the engine's own is done, so closing the
    // engine does not have to wait for the server.
    core::UntilEither dial(ctx, closeCtx_);
    joinErr = st->Join(dial.ctx, url, token, *connectParams, addTracks, signalling::FromWebRTC(offer));
  }
  // A close that came during the dial found no transports to close; these are ours to end.
  if (closed_) {
    cleanupConnection();
    return core::Fail(ErrEngineClosed);
  }
  if (joinErr) {
    // A server that let the dial or the first message run out of time would leave the validate
    // request unanswered too: the join ends when the wait that ran out said it would, and says
    // which wait that was.
    if (core::Is(joinErr, signalling::ErrSignalTimeout)) {
      // Wrapping joinErr keeps the timeout visible to core::Is, while the text opens with the
      // general signalling failure.
      return core::Fail(core::Error::Wrapping(ErrCannotConnectSignal.Text() + ": " + joinErr.Text(), joinErr));
    }
    // The validate request asks the server over HTTP why the join failed. If the server finds
    // nothing wrong, validate returns no error and the general one below is given.
    if (auto verr = validate(ctx, url, token, *connectParams, "")) return core::Fail(verr);
    return core::Fail(ErrCannotConnectSignal);
  }
  // The signalling is up at this point, but media and data need ICE; on failure the transports
  // made so far are torn down.
  if (auto err = waitUntilConnected(ctx)) {
    cleanupConnection();
    return core::Fail(err);
  }
  hasConnected_ = true;
  return true;
}

// The order matters: the peer connections are configured, the handler hears of the join, a pending
// offer is put in place, and only then does the reader start. Any later message thus finds the
// connections ready and a handler that knows the room.
core::Error RTCEngine::OnJoinResponse(const pb::JoinResponse& res) {
  const bool isRestart = joiningForRestart_.load();
  if (auto err = configure(res.ice_servers(),
                           res.has_client_configuration() ? &res.client_configuration() : nullptr,
                           res.subscriber_primary())) {
    ServerLog().Warnw("could not configure", err);
    return err;
  }
  if (isRestart) {
    // The restart reports the join once the new connection is up, never for a failed attempt.
    std::lock_guard lock(connMu_);
    restartJoin_ = res;
  } else if (auto h = handler()) {
    h->OnRoomJoined(res.room(), res.participant(), res.other_participants(), res.server_info(),
                    res.sif_trailer());
  }
  auto variant = signallingVariant();
  const bool publishInJoin = variant && variant->PublishInJoin();
  if (publishInJoin) {
    // The offer went out with the join, and its answer can be the first message the reader
    // handles: the offer is in place before the reader starts.
    std::shared_ptr<PCTransport> pub;
    webrtc::SessionDescription offer;
    {
      std::lock_guard lock(pclock_);
      pub = publisher_;
      // The exchange empties the pending offer, so it is applied once and not again for a later
      // join response.
      if (pub) offer = std::exchange(pendingPublisherOffer_, {});
    }
    if (pub && !offer.SDP.empty()) pub->SetLocalOffer(offer);
  }
  if (auto st = transport()) {
    // The session has to begin before Start, because the reader may deliver messages as soon as it
    // runs.
    beginSignalSession();
    st->Start();
  }

  // The publisher negotiates now if it is the primary connection or the server asks for fast
  // publishing. With subscriber_primary true and fast_publish false nothing is offered here. When
  // the offer went out with the join, a second one is not needed.
  if (!publishInJoin && (!res.subscriber_primary() || res.fast_publish())) {
    if (auto pub = Publisher()) {
      pub->Negotiate();
    } else {
      ServerLog().Warnw("no publisher peer connection", ErrNoPeerConnection);
    }
  }
  return {};
}

// Updates peer connections that exist and creates those that don't. In the variant that publishes
// in the join, JoinContext has already made the publisher, which must be kept because its offer is
// already with the server.
core::Error RTCEngine::configure(const google::protobuf::RepeatedPtrField<pb::ICEServer>& iceServers,
                                 const pb::ClientConfiguration* clientConfig,
                                 std::optional<bool> subscriberPrimary) {
  ServerLog().Debugw("Using ICE servers", "servers", core::Wire(ICEServerURLs(iceServers)));
  auto configuration = makeRTCConfiguration(iceServers, clientConfig);
  {
    std::lock_guard lock(reliableMsgLock_);
    // Reliable messages are numbered from 1 again with each configuration.
    reliableMsgSeq_ = 1;
  }
  std::lock_guard lock(pclock_);
  // An absent value keeps the role from the earlier join.
  if (subscriberPrimary) subscriberPrimary_ = *subscriberPrimary;
  if (publisher_) {
    (void)publisher_->SetConfiguration(configuration);
  } else if (auto err = createPublisherPCLocked(configuration)) {
    return err;
  }
  if (subscriber_) {
    (void)subscriber_->SetConfiguration(configuration);
  } else if (auto err = createSubscriberPCLocked(configuration)) {
    // In single-connection mode the creation returns no error and subscriber_ stays null.
    return err;
  }
  return {};
}

webrtc::Configuration RTCEngine::makeRTCConfiguration(
    const google::protobuf::RepeatedPtrField<pb::ICEServer>& iceServers,
    const pb::ClientConfiguration* clientConfig) const {
  auto cp = params();
  auto servers = signalling::FromProtoIceServers(iceServers);
  // TURN servers are dropped before the conversion, so the peer connection does not learn of them.
  if (cp->DisableTURN) servers = filterTURNServers(servers);
  webrtc::Configuration c;
  for (const auto& s : servers) c.ICEServers.push_back(signalling::ToWebRTC(s));
  c.ICETransportPolicy = cp->ICETransportPolicy;
  // The server's wish to force relaying overrides the policy from the connect parameters.
  // clientConfig is null when the join response carried none.
  if (clientConfig && clientConfig->force_relay() == pb::ENABLED) {
    c.ICETransportPolicy = webrtc::ICETransportPolicy::kRelay;
  }
  return c;
}

std::vector<signalling::ICEServer> RTCEngine::filterTURNServers(
    const std::vector<signalling::ICEServer>& iceServers) {
  std::vector<signalling::ICEServer> out;
  for (const auto& s : iceServers) {
    // The copy keeps the server's other fields, and only its URL list is rebuilt. A server with
    // "stun:a" and "turn:b" keeps "stun:a"; one with just "turns:c" loses its last URL and is left
    // out.
    signalling::ICEServer kept = s;
    kept.urls.clear();
    for (const auto& u : s.urls) {
      if (!HasPrefixFold(u, "turn:") && !HasPrefixFold(u, "turns:")) kept.urls.push_back(u);
    }
    if (!kept.urls.empty()) out.push_back(std::move(kept));
  }
  return out;
}

void RTCEngine::registerTrickle(const std::shared_ptr<PCTransport>& t, pb::SignalTarget target) {
  // The callbacks live in a peer connection the engine owns, so they hold the engine weakly; a
  // shared pointer would keep it alive through its own connection.
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  t->PeerConnection()->OnICECandidate([weak, target](std::optional<webrtc::ICECandidate> c) {
    auto self = weak.lock();
    // An empty candidate marks the end of gathering, and nothing is sent for it.
    if (!self || !c) return;
    auto init = signalling::FromWebRTC(c->ToJSON());
    self->Log().Debugw("local ICE candidate", "transport", target, "candidate", init.candidate);
    auto variant = self->signallingVariant();
    if (!variant) return;
    if (auto err = self->sendRequest(
            variant->SignalICECandidate(signalling::ToProtoTrickle(init, target, false)))) {
      self->Log().Errorw("could not send ICE candidate", err, "transport", target);
    }
  });
  std::weak_ptr<PCTransport> weakT = t;
  t->PeerConnection()->OnICEConnectionStateChange(
      [weak, weakT, target](webrtc::ICEConnectionState state) {
        auto self = weak.lock();
        if (!self) return;
        auto tr = target == pb::PUBLISHER ? self->Publisher() : self->Subscriber();
        // A transport that a restart already replaced has nothing to say about the new one.
        if (!tr || tr != weakT.lock()) return;
        self->handleICEConnectionStateChange(tr, target, state);
      });
}

// The same handler serves the channels this side opens and those the server opens, so
// handleDataPacket sees the messages of both.
void RTCEngine::attachDataHandler(const std::shared_ptr<webrtc::DataChannel>& dc) {
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  dc->OnMessage([weak](const webrtc::DataChannelMessage& msg) {
    if (auto self = weak.lock()) self->handleDataPacket(msg);
  });
}

// The caller holds pclock_. While it is held this method also takes connMu_, logMu_ and dclock_,
// so code that holds one of those must not go on to take pclock_.
core::Error RTCEngine::createPublisherPCLocked(const webrtc::Configuration& configuration) {
  auto cp = params();
  PCTransportParams p;
  p.Configuration = configuration;
  p.Codecs = cp->Codecs;
  p.RetransmitBufferSize = cp->RetransmitBufferSize;
  p.Pacer = cp->Pacer;
  // An empty list is not passed on, which leaves the transport's own setting for interceptors
  // untouched.
  if (!cp->Interceptors.empty()) p.Interceptors = cp->Interceptors;
  p.IncludeDefaultInterceptors = cp->IncludeDefaultInterceptors;
  p.DTLSEllipticCurves = cp->DTLSEllipticCurves;
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  // The round-trip time measured on the publisher is handed to the subscriber through setRTT.
  p.OnRTTUpdate = [weak](uint32_t rtt) {
    if (auto self = weak.lock()) self->setRTT(rtt);
  };
  p.IsSender = true;
  p.LocalAddresses = localAddresses();
  p.DataChannelReceiveLimit = options_.DataChannelReceiveLimit;
  p.ServerLogs = serverLogs_;
  auto t = NewPCTransport(std::move(p));
  if (!t) {
    // A failed creation clears publisher_, so later null checks such as the one in
    // isConnectedLocked report that there is no connection.
    publisher_ = nullptr;
    return t.error();
  }
  publisher_ = *t;
  publisher_->SetLogger(Log().WithValues("transport", pb::PUBLISHER));
  registerTrickle(publisher_, pb::PUBLISHER);
  publisher_->OnOffer([weak](const webrtc::SessionDescription& offer) {
    auto self = weak.lock();
    if (!self) return;
    self->hasPublish_ = true;
    auto variant = self->signallingVariant();
    auto sd = signalling::ToProtoSessionDescription(signalling::FromWebRTC(offer), 0, {});
    // This error stands if there is no signalling variant or the offer can't be converted;
    // otherwise the outcome of the send replaces it.
    core::Error err = signalling::ErrInvalidParameter;
    if (variant && sd) err = self->sendRequest(variant->SignalSdpOffer(*sd));
    if (err) self->Log().Errorw("could not send offer for publisher pc", err);
  });
  // With a single connection the server's tracks arrive on the publisher, so they are passed to
  // the handler here instead of in createSubscriberPCLocked.
  if (useSinglePeerConnection_) {
    publisher_->PeerConnection()->OnTrack(
        [weak](std::shared_ptr<webrtc::TrackRemote> track,
               std::shared_ptr<webrtc::RTPReceiver> receiver) {
          if (auto self = weak.lock()) {
            if (auto h = self->handler()) h->OnMediaTrack(std::move(track), std::move(receiver));
          }
        });
  }
  std::unique_lock dlock(dclock_);
  webrtc::DataChannelInit lossyInit;
  // Unordered with at most one retransmission: a lost packet is soon given up and does not hold
  // back the ones after it.
  lossyInit.ordered = false;
  lossyInit.maxRetransmits = 1;
  auto lossy = publisher_->PeerConnection()->CreateDataChannel("_lossy", lossyInit);
  if (!lossy) return lossy.error();
  lossyDC_ = *lossy;
  attachDataHandler(lossyDC_);
  // The default settings give an ordered channel that retransmits until delivery. Both channels
  // are made here, before JoinContext asks for the offer, so that the offer covers data as well.
  auto reliable = publisher_->PeerConnection()->CreateDataChannel("_reliable", {});
  if (!reliable) return reliable.error();
  reliableDC_ = *reliable;
  attachDataHandler(reliableDC_);
  return {};
}

core::Error RTCEngine::createSubscriberPCLocked(const webrtc::Configuration& configuration) {
  // Success with subscriber_ left null is the normal outcome in single-connection mode, so users
  // of subscriber_ must allow for null.
  if (useSinglePeerConnection_) return {};
  auto cp = params();
  PCTransportParams p;
  p.Configuration = configuration;
  p.Codecs = cp->Codecs;
  p.RetransmitBufferSize = cp->RetransmitBufferSize;
  if (!cp->Interceptors.empty()) p.Interceptors = cp->Interceptors;
  p.IncludeDefaultInterceptors = cp->IncludeDefaultInterceptors;
  p.DTLSEllipticCurves = cp->DTLSEllipticCurves;
  p.IsSender = false;
  p.LocalAddresses = localAddresses();
  p.DataChannelReceiveLimit = options_.DataChannelReceiveLimit;
  p.ServerLogs = serverLogs_;
  auto t = NewPCTransport(std::move(p));
  if (!t) return t.error();
  subscriber_ = *t;
  subscriber_->SetLogger(Log().WithValues("transport", pb::SUBSCRIBER));
  std::weak_ptr<RTCEngine> weak = weak_from_this();
  // On this connection the server makes the offers. Once one is settled as the remote description,
  // this callback produces the answer.
  subscriber_->OnRemoteDescriptionSettled([weak]() -> core::Error {
    auto self = weak.lock();
    if (!self) return {};
    return self->createSubscriberPCAnswerAndSend();
  });
  registerTrickle(subscriber_, pb::SUBSCRIBER);
  auto pc = subscriber_->PeerConnection();
  pc->OnTrack([weak](std::shared_ptr<webrtc::TrackRemote> track,
                     std::shared_ptr<webrtc::RTPReceiver> receiver) {
    if (auto self = weak.lock()) {
      if (auto h = self->handler()) h->OnMediaTrack(std::move(track), std::move(receiver));
    }
  });
  // The server opens the receiving channels, and the label decides the slot. A channel with
  // another label gets no handler, so its messages are not processed.
  pc->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> dc) {
    auto self = weak.lock();
    if (!self || !dc) return;
    std::unique_lock dlock(self->dclock_);
    if (dc->Label() == "_reliable") {
      self->reliableDCSub_ = dc;
    } else if (dc->Label() == "_lossy") {
      self->lossyDCSub_ = dc;
    } else {
      return;
    }
    self->attachDataHandler(dc);
  });
  return {};
}

// Expects pclock_ to be held. Without a publisher it does nothing and reports no error.
core::Error RTCEngine::addInitialMediaSectionsLocked(int numAudio, int numVideo) {
  if (!publisher_) return {};
  auto pc = publisher_->PeerConnection();
  webrtc::RTPTransceiverInit init{webrtc::RTPTransceiverDirection::kRecvOnly, {}};
  for (int i = 0; i < numAudio; ++i) {
    if (auto r = pc->AddTransceiverFromKind(webrtc::RTPCodecType::kAudio, init); !r) return r.error();
  }
  for (int i = 0; i < numVideo; ++i) {
    if (auto r = pc->AddTransceiverFromKind(webrtc::RTPCodecType::kVideo, init); !r) return r.error();
  }
  return {};
}

void RTCEngine::handleICEConnectionStateChange(const std::shared_ptr<PCTransport>& transport,
                                               pb::SignalTarget target,
                                               webrtc::ICEConnectionState state) {
  if (!transport) return;
  switch (state) {
    case webrtc::ICEConnectionState::kConnected:
      if (auto pair = transport->GetSelectedCandidatePair()) {
        Log().Debugw("ICE connected", "transport", target, "iceCandidatePair", pair->String());
      } else {
        Log().Debugw("ICE connected");
      }
      break;
    // ICE may recover from a disconnection by itself, so it is only logged; the failed state is
    // what starts the handling of a lost connection.
    case webrtc::ICEConnectionState::kDisconnected:
      Log().Debugw("ICE disconnected", "transport", target);
      break;
    case webrtc::ICEConnectionState::kFailed:
      Log().Debugw("ICE failed", "transport", target);
      handleDisconnect(false);
      break;
    default:
      break;
  }
}

core::Error RTCEngine::createSubscriberPCAnswerAndSend() {
  auto sub = Subscriber();
  if (!sub) return ErrNoPeerConnection;
  auto pc = sub->PeerConnection();
  auto answer = pc->CreateAnswer();
  if (!answer) {
    ServerLog().Errorw("could not create answer", answer.error());
    return answer.error();
  }
  // The answer is set locally before it is sent, so this side is ready for what the server does on
  // receiving it.
  if (auto err = pc->SetLocalDescription(*answer)) {
    ServerLog().Errorw("could not set subscriber local description", err);
    return err;
  }
  ServerLog().Debugw("sending answer for subscriber", "answer", answer->SDP);
  auto variant = signallingVariant();
  auto sd = signalling::ToProtoSessionDescription(signalling::FromWebRTC(*answer), 0, {});
  core::Error err = signalling::ErrInvalidParameter;
  if (variant && sd) err = sendRequest(variant->SignalSdpAnswer(*sd));
  // A failed send is logged but not returned: by now the answer is applied locally, and the error
  // results above are kept for failures to make or apply it.
  if (err) ServerLog().Errorw("could not send answer for subscriber pc", err);
  return {};
}

core::Error RTCEngine::validate(const core::Context& ctx, const std::string& urlPrefix,
                                const std::string& token, const ConnectParams& connectParams,
                                const std::string& participantSID) {
  auto variant = signallingVariant();
  if (!variant) return signalling::ErrUnimplemented;
  // A server that accepts the request and never answers must not hold a join for ever.
  const auto bound = options_.ValidateTimeout;
  const auto callerDeadline = ctx.Deadline();
  // Tells whose limit would run out first. With a bound of 5 s and 3 s left to the caller this is
  // false, and a timeout is then not described as the validate request's own.
  const bool ownBound = !callerDeadline || *callerDeadline - core::SteadyNow() >= bound;
  auto [bounded, cancel] = core::WithTimeout(ctx, bound);
  auto req = variant->HTTPRequestForValidate(bounded, kClientVersion, kProtocolVersion, urlPrefix,
                                             token, connectParams, participantSID);
  if (!req) {
    // The context is cancelled on both ways out to release its timer; after the request the
    // response is already in hand.
    cancel();
    return req.error();
  }
  auto res = signalling::DoHTTPRequest(*req);
  cancel();
  // Within a reconnection the attempt's own line carries the outcome; one line per attempt.
  const bool quiet = reconnecting_.load();
  auto log = Log();
  // Writes a failure as a debug line during a reconnection and as an error otherwise.
  auto failed = [&](std::string_view msg, const core::Error& err, auto&&... kv) {
    if (quiet) {
      log.Debugw(msg, "error", err, kv...);
    } else {
      log.Errorw(msg, err, kv...);
    }
  };
  if (!res) {
    failed("error getting validation", res.error(), "httpResponse", 0);
    // The bound is named in the text only if it was the limit that ran out. Both results still
    // match ErrCannotDialSignal.
    if (ownBound && core::Is(res.error(), core::ErrDeadlineExceeded)) {
      return core::Error::Wrapping(signalling::ErrCannotDialSignal.Text() +
                                       ": validate request: no answer within " + core::BoundText(bound),
                                   signalling::ErrCannotDialSignal);
    }
    return signalling::ErrCannotDialSignal;
  }
  const long status = res->status;
  if (status == 200) {
    if (quiet) {
      log.Debugw("validate succeeded");
    } else {
      log.Infow("validate succeeded");
    }
    // An empty error means the server accepts these join parameters, so the cause of the failed
    // join lies elsewhere.
    return {};
  }
  if (status == 404) {
    auto err = core::Error::New("not found");
    failed("validation error", err);
    return err;
  }
  // The body is cut before it is decoded, so the decoder sees at most 64 KiB and may get an
  // incomplete text.
  std::string body = res->body.substr(0, kMaxValidateBody);
  std::string decoded = variant->DecodeErrorResponse(body);
  std::string text;
  if (status == 401) {
    text = "unauthorized: " + decoded;
  } else if (status == 503) {
    text = "unavailable: " + decoded;
  } else {
    // For other statuses the decoded text stands alone; if it is empty the number is given, as in
    // "validation failed: status 500".
    text = decoded.empty() ? "validation failed: status " + std::to_string(status) : decoded;
  }
  auto err = core::Error::New(text);
  failed("validation error", err, "httpResponse", status);
  return err;
}

core::Error RTCEngine::waitUntilConnected(core::Duration d, const std::function<bool()>& test,
                                          const core::Context& ctx) {
  // The condition is tested before any wait, so a zero duration still succeeds when it already
  // holds.
  if (test()) return {};
  const auto deadline = core::SteadyNow() + d;
  while (true) {
    // The last wait is cut to the deadline: with d = 25 ms the loop wakes at about 10, 20 and 25
    // ms and gives up at the last.
    auto next = std::min(core::SteadyNow() + kConnectionPoll, deadline);
    // WaitUntil returns true if the context ended first, and then its error is the result, not a
    // timeout.
    if (ctx.WaitUntil(next)) return ctx.Err();
    if (core::SteadyNow() >= deadline) return ErrConnectionTimeout;
    if (test()) return {};
  }
}

core::Error RTCEngine::waitUntilConnected(const core::Context& ctx) {
  auto err = waitUnlessClosed([this] { return IsConnected(); }, ctx);
  // Only the plain timeout is replaced by the text with the ICE states; a cancelled context or a
  // closed engine is passed on as it is.
  if (err.SameAs(ErrConnectionTimeout)) return iceTimeout();
  return err;
}

core::Error RTCEngine::iceTimeout() const {
  auto state = [](const std::shared_ptr<PCTransport>& t) {
    // A connection that was not created shows as "none", so the text tells a missing transport
    // from one whose ICE did not finish.
    return t ? std::string(webrtc::ICEConnectionStateName(t->PeerConnection()->GetICEConnectionState()))
             : std::string("none");
  };
  std::string states;
  {
    std::lock_guard lock(pclock_);
    states = "publisher: " + state(publisher_);
    if (!useSinglePeerConnection_) states += ", subscriber: " + state(subscriber_);
  }
  // Wrapping ErrConnectionTimeout lets callers still recognise the timeout with core::Is.
  return core::Error::Wrapping(
      ErrConnectionTimeout.Text() + ": ICE not connected within " + core::BoundText(JoinTimeout()) + " (" +
          states + ")",
      ErrConnectionTimeout);
}

std::vector<std::string> RTCEngine::localAddresses() const {
  // Addresses given in the options win; otherwise they are derived from the join URL. url_ must be
  // set by then, which is why JoinContext stores it before it creates a publisher.
  if (!options_.LocalAddresses.empty()) return options_.LocalAddresses;
  std::lock_guard lock(connMu_);
  return DefaultLocalAddresses(url_);
}

core::Error RTCEngine::waitUnlessClosed(const std::function<bool()>& test,
                                        const core::Context& ctx) {
  if (closed_) return ErrEngineClosed;
  if (test()) return {};  // every data send comes here: no set-up when there is nothing to wait for
  core::Error err;
  {
    // Closing the engine ends the wait through closeCtx_, without the caller's context being
    // cancelled.
    core::UntilEither wait(ctx, closeCtx_);
    err = waitUntilConnected(JoinTimeout(), test, wait.ctx);
  }
  // A close during the wait shows up as a cancelled context, so closed_ is checked again to name
  // the real cause. A test that passed in time still counts as success.
  if (err && closed_) return ErrEngineClosed;
  return err;
}

// The caller holds pclock_. All expected connections must exist, but the ICE state of the primary
// one alone decides: the subscriber if the server made it primary and it exists, else the
// publisher.
bool RTCEngine::isConnectedLocked() const {
  if (!publisher_) return false;
  if (!useSinglePeerConnection_ && !subscriber_) return false;
  // Single-connection mode has no subscriber: the publisher decides whatever the server says.
  const auto& primary = subscriberPrimary_ && subscriber_ ? subscriber_ : publisher_;
  return primary->PeerConnection()->GetICEConnectionState() ==
         webrtc::ICEConnectionState::kConnected;
}

bool RTCEngine::IsConnected() const {
  std::lock_guard lock(pclock_);
  return isConnectedLocked();
}

std::shared_ptr<PCTransport> RTCEngine::Publisher() const {
  std::lock_guard lock(pclock_);
  return publisher_;
}

std::shared_ptr<PCTransport> RTCEngine::Subscriber() const {
  std::lock_guard lock(pclock_);
  return subscriber_;
}

void RTCEngine::setRTT(uint32_t rtt) {
  // In single-connection mode there is no subscriber and the value is dropped.
  if (auto sub = Subscriber()) sub->SetRTT(rtt);
}

void RTCEngine::RegisterTrackPublishedListener(const std::string& cid,
                                               std::shared_ptr<TrackPublishedQueue> queue,
                                               TrackPublishedHook onMatched) {
  std::lock_guard lock(trackPublishedListenersLock_);
  // A second registration for the same cid replaces the first one's queue and hook.
  trackPublishedListeners_[cid] = {std::move(queue), std::move(onMatched)};
}

void RTCEngine::UnregisterTrackPublishedListener(const std::string& cid) {
  std::lock_guard lock(trackPublishedListenersLock_);
  // Erasing an unknown cid does nothing, so a caller may unregister without knowing whether its
  // entry is still there.
  trackPublishedListeners_.erase(cid);
}

}  // namespace ruzodoz
