/*
 * Builds a peer connection and serialises its negotiation under one mutex, `lock`. Work that
 * cannot be done at once is left as state: `renegotiate` for an offer behind an unanswered one,
 * `restartAfterGathering` for a local ICE restart, `pendingRestartIceOffer` for a remote one, and
 * `pendingCandidates` before a remote description. SetRemoteDescription picks up the first and the
 * last, the end of ICE gathering the other two. That mutex is not recursive, so follow-up offers
 * run on tasks of their own or after it is released.
 */
#include "ruzodoz/transport.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "core/task.h"
#include "sdp/ice_credential.h"
#include "webrtc/media/media_engine.h"

namespace ruzodoz {

const core::Error ErrAborted = core::Error::New("operation was aborted");
const core::Error ErrNoSCTP = core::Error::New("no SCTP");
const core::Error ErrNoDTLSTransport = core::Error::New("no DTLS transport");
const core::Error ErrNoICETransport = core::Error::New("no ICE transport");

namespace {

using namespace std::chrono_literals;
using webrtc::RTPCodecType;

constexpr auto kNegotiationDelay = 20ms;
constexpr size_t kMaxPendingCandidates = 256;

// The match is case-sensitive: "video/VP8" is video, while "Video/VP9" and everything else lands
// among the audio codecs.
bool IsVideoMimeType(std::string_view mime) { return mime.starts_with("video/"); }

}  // namespace

bool ICEStateIsConnected(webrtc::ICEConnectionState state) {
  return state == webrtc::ICEConnectionState::kConnected || state == webrtc::ICEConnectionState::kCompleted;
}

PCTransport::PCTransport() = default;
PCTransport::~PCTransport() = default;

// The media engine, the interceptor registry and the settings must be complete before they are
// moved into the API object, which makes the connection from them. A failure at any step returns
// its error and the half-built transport is dropped with the last reference.
core::Result<std::shared_ptr<PCTransport>> NewPCTransport(PCTransportParams params) {
  webrtc::MediaEngine me;
  if (!params.Codecs.empty()) {
    for (const auto& c : params.Codecs) {
      auto kind = IsVideoMimeType(c.Capability.MimeType) ? RTPCodecType::kVideo : RTPCodecType::kAudio;
      if (auto err = me.RegisterCodec(c, kind)) return core::Fail(err);
    }
  } else if (auto err = me.RegisterDefaultCodecs()) {
    return core::Fail(err);
  }

  // A header extension is registered per kind, so the capture time, wanted on both audio and
  // video, is listed twice.
  const std::pair<std::string_view, RTPCodecType> extensions[] = {
      {webrtc::kAudioLevelURI, RTPCodecType::kAudio},
      {webrtc::kSDESMidURI, RTPCodecType::kVideo},
      {webrtc::kSDESRTPStreamIDURI, RTPCodecType::kVideo},
      {webrtc::kAbsCaptureTimeURI, RTPCodecType::kAudio},
      {webrtc::kAbsCaptureTimeURI, RTPCodecType::kVideo},
  };
  for (const auto& [uri, kind] : extensions) {
    if (auto err = me.RegisterHeaderExtension({std::string(uri)}, kind)) return core::Fail(err);
  }

  webrtc::interceptor::Registry registry;
  std::shared_ptr<PCTransport> t(new PCTransport());
  t->debouncedNegotiate = std::make_unique<core::Debouncer>(kNegotiationDelay);
  // The router exists before the default chain because the chain is handed it; SetRTT and
  // handleRTTUpdate reach it later through the same pointer.
  t->rtt = std::make_shared<interceptor::RTTRouter>(params.OnRTTUpdate);
  t->serverLogs = params.ServerLogs ? params.ServerLogs : std::make_shared<core::LogThrottle>();

  bool defaults = true;
  if (params.Interceptors) {
    for (const auto& f : *params.Interceptors) registry.Add(f);
    // The flag is read only here, so it has no effect when no interceptor list was given: the
    // default chain is then registered regardless.
    defaults = params.IncludeDefaultInterceptors;
  }
  if (defaults) {
    t->nackGenerator = interceptor::RegisterDefaultInterceptors(
        {params.Pacer, params.RetransmitBufferSize, params.IsSender}, registry, t->rtt);
  }

  me.RegisterFeedback({"nack", ""}, RTPCodecType::kVideo);
  me.RegisterFeedback({"nack", "pli"}, RTPCodecType::kVideo);
  me.RegisterFeedback({"transport-cc", ""}, RTPCodecType::kVideo);
  if (auto err = me.RegisterHeaderExtension({std::string(webrtc::kTransportCCURI)}, RTPCodecType::kVideo)) {
    return core::Fail(err);
  }
  me.RegisterFeedback({"transport-cc", ""}, RTPCodecType::kAudio);
  if (auto err = me.RegisterHeaderExtension({std::string(webrtc::kTransportCCURI)}, RTPCodecType::kAudio)) {
    return core::Fail(err);
  }

  webrtc::SettingEngine se;
  se.SetSRTPProtectionProfiles({webrtc::SRTPProtectionProfile::kAEADAES128GCM,
                                webrtc::SRTPProtectionProfile::kAES128CMHMACSHA1_80});
  if (!params.DTLSEllipticCurves.empty()) se.SetDTLSEllipticCurves(params.DTLSEllipticCurves);
  se.SetDTLSRetransmissionInterval(100ms);
  se.SetICETimeouts(10s, 5s, 2s);
  // The stack logs through our own logger type; the library default is its destination.
  se.SetLogger(core::Logger());
  se.LocalAddresses = params.LocalAddresses;
  se.DataChannelReceiveLimit = params.DataChannelReceiveLimit;

  webrtc::API api(std::move(me), std::move(se), std::move(registry));
  auto pc = api.NewPeerConnection(params.Configuration);
  if (!pc) return core::Fail(pc.error());
  t->pc = *pc;

  // The transport owns the connection and the connection owns this handler; a strong pointer here
  // would be a cycle that keeps both alive.
  std::weak_ptr<PCTransport> weak = t;
  t->pc->OnICEGatheringStateChange([weak](webrtc::ICEGatheringState s) {
    if (auto self = weak.lock()) self->onICEGatheringStateChange(s);
  });
  return t;
}

// The logger has a mutex of its own so that Log() can be called while `lock` is held, as the
// negotiation methods do.
void PCTransport::SetLogger(core::Logger l) {
  std::lock_guard g(logMu);
  log = std::move(l);
}

core::Logger PCTransport::Log() const {
  std::lock_guard g(logMu);
  return log;
}

core::ThrottledLogger PCTransport::serverLog() const { return {Log(), serverLogs}; }

bool PCTransport::IsConnected() const { return ICEStateIsConnected(pc->GetICEConnectionState()); }

bool PCTransport::IsClosed() const {
  std::lock_guard l(lock);
  return closed;
}

void PCTransport::OnOffer(std::function<void(const webrtc::SessionDescription&)> cb) {
  std::lock_guard g(offerMu);
  onOffer = std::move(cb);
}

// The delayed call holds the transport weakly: a pending negotiation neither prolongs its life nor
// runs once it is gone.
void PCTransport::Negotiate() {
  std::weak_ptr<PCTransport> weak = weak_from_this();
  debouncedNegotiate->Call([weak] {
    if (auto self = weak.lock()) (void)self->createAndSendOffer();
  });
}

// The request passes three gates in order: closed, a restart during gathering, and an unanswered
// offer. A gate that postpones the request returns success, so success does not mean that the
// callback has run.
core::Error PCTransport::createAndSendOffer(std::optional<webrtc::OfferOptions> options) {
  std::function<void(const webrtc::SessionDescription&)> cb;
  {
    // The callback is copied out so that `offerMu` is not held while it runs; OnOffer can replace
    // it meanwhile without waiting for the negotiation.
    std::lock_guard g(offerMu);
    cb = onOffer;
  }
  if (!cb) return {};

  std::lock_guard l(lock);
  auto logger = Log();
  if (closed) {
    logger.Debugw("aborting Offer since transport is closed");
    return ErrAborted;
  }

  bool iceRestart = options && options->ICERestart;
  if (iceRestart) {
    if (pc->GetICEGatheringState() == webrtc::ICEGatheringState::kGathering) {
      // onGatheringComplete finds this flag and calls back in with ICERestart set.
      restartAfterGathering = true;
      return {};
    }
    logger.Debugw("restarting ICE");
  }

  if (pc->GetSignalingState() == webrtc::SignalingState::kHaveLocalOffer) {
    if (!iceRestart) {
      // A flag and not a counter: five requests behind one unanswered offer lead to one new offer,
      // made from the connection's state after the answer.
      renegotiate = true;
      return {};
    }
    if (auto current = pc->CurrentRemoteDescription()) {
      // The old answer ends the unanswered offer; when the offer added sections the old answer
      // cannot match, so the offer is rolled back instead (the restart offer carries them all).
      if (auto err = pc->SetRemoteDescription(*current)) {
        logger.Debugw("rolling back unanswered offer", "reason", err.Text());
        if (pc->SetLocalDescription({webrtc::SDPType::kRollback, ""})) return err;
      }
    }
  }

  logger.Debugw("starting to negotiate");
  auto offer = pc->CreateOffer(options.value_or(webrtc::OfferOptions{}));
  if (!offer) {
    logger.Errorw("could not negotiate", offer.error());
    return offer.error();
  }
  logger.Debugw("create offer", "offer", offer->SDP);

  if (auto err = pc->SetLocalDescription(*offer)) {
    logger.Errorw("could not set local description", err);
    return err;
  }

  // Only a restart offer settles a restart that waits for gathering.
  if (iceRestart) restartAfterGathering = false;
  // `lock` is still held, so an answer that arrives early waits in SetRemoteDescription until the
  // callback has returned.
  cb(*offer);
  return {};
}

// Compares "ufrag:pwd" with the credential last accepted. With "ab:p1" stored, an offer with
// "ab:p1" is a renegotiation and one with "cd:p2" a restart; with nothing stored, the first offer
// is never a restart. It only reads the stored value, which the caller updates once the
// description has been applied. Call with `lock` held.
core::Result<std::string> PCTransport::isRemoteOfferRestartICE(const webrtc::SessionDescription& sd,
                                                                bool& restart) {
  restart = false;
  auto parsed = sd.Unmarshal();
  if (!parsed) return core::Fail(parsed.error());
  auto cred = sdp::ExtractICECredential(*parsed);
  if (!cred) return core::Fail(cred.error());
  std::string credential = cred->Ufrag + ":" + cred->Pwd;
  restart = !currentOfferIceCredential.empty() && currentOfferIceCredential != credential;
  return credential;
}

core::Error PCTransport::SetRemoteDescription(const webrtc::SessionDescription& sd) {
  std::unique_lock l(lock);
  auto logger = serverLog();

  std::string credential;
  bool restart = false;
  if (sd.Type == webrtc::SDPType::kOffer) {
    auto c = isRemoteOfferRestartICE(sd, restart);
    if (!c) {
      logger.Errorw("check remote offer restart ICE failed", c.error());
      return c.error();
    }
    credential = std::move(*c);
  }

  if (restart && pc->GetICEGatheringState() == webrtc::ICEGatheringState::kGathering) {
    logger.Debugw("remote offer restart ice while ice gathering");
    // The offer is kept whole and success returned with no answer made. A later restart offer
    // overwrites it, so only the newest is applied when gathering ends.
    pendingRestartIceOffer = sd;
    return {};
  }

  // On failure the stored credential, the queued candidates and `renegotiate` stay as they were,
  // ready for the next description.
  if (auto err = pc->SetRemoteDescription(sd)) return err;

  // An answer leaves `credential` empty, so on a connection that receives only answers the stored
  // value remains empty.
  if (currentOfferIceCredential.empty() || restart) currentOfferIceCredential = credential;

  // The description is in place: a candidate the stack refuses is dropped on its own, so it
  // neither holds back the answer nor makes the others be added again later.
  for (const auto& c : pendingCandidates) {
    if (auto err = pc->AddICECandidate(c)) {
      logger.Warnw("could not add queued ICE candidate", err, "candidate", core::Wire(c.Candidate));
    }
  }
  pendingCandidates.clear();

  if (renegotiate) {
    renegotiate = false;
    // createAndSendOffer takes `lock`, which this task still holds; calling it directly would
    // deadlock.
    core::Go([self = shared_from_this()] { (void)self->createAndSendOffer(); });
  }

  // The callback is copied under the lock and run after it is released, so it may call back into
  // the transport.
  auto settled = onRemoteDescriptionSettled;
  l.unlock();
  if (!settled) return {};
  // A parked restart offer applied on the gathering task can settle while the reader task
  // settles the next offer; their answers must not interleave.
  std::lock_guard s(settleMu);
  return settled();
}

void PCTransport::OnRemoteDescriptionSettled(std::function<core::Error()> cb) {
  std::lock_guard l(lock);
  onRemoteDescriptionSettled = std::move(cb);
}

// The check and the queueing share the lock with SetRemoteDescription, so a candidate cannot slip
// into the queue just after it was drained and be stranded there.
core::Error PCTransport::AddICECandidate(const webrtc::ICECandidateInit& candidate) {
  std::lock_guard l(lock);
  if (pc->RemoteDescription()) return pc->AddICECandidate(candidate);
  // A peer has a handful of candidates; one that sends more before its description is not
  // followed past what any peer needs.
  if (pendingCandidates.size() >= kMaxPendingCandidates) {
    serverLog().Warnw("dropping ICE candidate: too many before the remote description", {}, "limit",
                      kMaxPendingCandidates);
    return {};
  }
  pendingCandidates.push_back(candidate);
  return {};
}

core::Error PCTransport::SetConfiguration(const webrtc::Configuration& configuration) {
  return pc->SetConfiguration(configuration);
}

// The ICE transport is reached through SCTP and then DTLS, so a connection with no SCTP transport
// yet reports ErrNoSCTP.
core::Result<webrtc::ICECandidatePair> PCTransport::GetSelectedCandidatePair() const {
  auto sctp = pc->SCTP();
  if (!sctp) return core::Fail(ErrNoSCTP);
  auto dtls = sctp->Transport();
  if (!dtls) return core::Fail(ErrNoDTLSTransport);
  auto ice = dtls->ICETransport();
  if (!ice) return core::Fail(ErrNoICETransport);
  return ice->GetSelectedCandidatePair();
}

core::Result<webrtc::SessionDescription> PCTransport::GetLocalOffer() {
  auto logger = Log();
  auto offer = pc->CreateOffer();
  if (!offer) {
    logger.Errorw("could not get offer", offer.error());
    return offer;
  }
  logger.Debugw("get offer", "offer", offer->SDP);
  return offer;
}

void PCTransport::SetLocalOffer(const webrtc::SessionDescription& offer) {
  if (auto err = pc->SetLocalDescription(offer)) Log().Errorw("could not set local description offer", err);
}

void PCTransport::SetRTT(uint32_t r) { rtt->SetRTT(r); }

void PCTransport::handleRTTUpdate(uint32_t r) { rtt->HandleRTTUpdate(r); }

core::Error PCTransport::Close() {
  std::lock_guard l(lock);
  // Set before the connection closes and under the lock: an offer being made finishes first, and
  // one that was waiting sees the flag.
  closed = true;
  return pc->Close();
}

void PCTransport::onICEGatheringStateChange(webrtc::ICEGatheringState state) {
  if (state != webrtc::ICEGatheringState::kComplete) return;
  // The follow-up needs `lock`. Taken on the stack's callback, it would deadlock if the state
  // change were reported from within a call made under that lock.
  core::Go([self = shared_from_this()] { self->onGatheringComplete(); });
}

void PCTransport::onGatheringComplete() {
  std::unique_lock l(lock);
  auto logger = serverLog();
  if (restartAfterGathering) {
    // The flag is left set on purpose; the restart offer clears it once it is the local
    // description, so a failed attempt stays pending for the next time gathering completes.
    l.unlock();
    logger.Debugw("restarting ICE after ICE gathering");
    if (auto err = createAndSendOffer(webrtc::OfferOptions{.ICERestart = true})) {
      logger.Errorw("could not restart ICE", err);
    }
  } else if (pendingRestartIceOffer) {
    logger.Debugw("accept remote restart ice offer after ICE gathering");
    auto sd = std::move(*pendingRestartIceOffer);
    // Moving the value out leaves the optional engaged; without the reset the emptied offer would
    // be taken again when gathering next completes.
    pendingRestartIceOffer.reset();
    l.unlock();
    if (auto err = SetRemoteDescription(sd)) logger.Errorw("could not accept remote restart ICE offer", err);
  }
}

}  // namespace ruzodoz
