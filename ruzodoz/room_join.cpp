// The join road: connect options, region fallback for the hosted service, the engine's join and
// the tracks published with it.
#include "auth/accesstoken.h"
#include "e2ee/datacryptor.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/regionurlprovider.h"
#include "ruzodoz/room.h"
#include "ruzodoz/stream_receiver.h"
#include "signalling/errors.h"

namespace ruzodoz {

// Returned by runJoin when tracks were queued without WithSinglePeerConnection. The check comes
// before any change to the room, so the caller can join again with corrected options.
const core::Error ErrPublishRequiresSinglePC =
    core::Error::New("WithTrack requires WithSinglePeerConnection() to be enabled");

namespace {

using namespace std::chrono_literals;
// Set before the options run, so WithConnectTimeout replaces it, even with zero or a negative
// value.
constexpr core::Duration kDefaultConnectTimeout = 5s;
// What the engine waits for a connection when the connect timeout is not positive.
constexpr core::Duration kEngineJoinTimeout = 15s;

}  // namespace

// ---- options ----

ConnectOption WithAutoSubscribe(bool v) {
  // An option only captures its values; nothing happens until runJoin applies the closures in the
  // order given. For plain settings like this one the last option wins.
  return [v](connParams& p) { p.ConnectParams.AutoSubscribe = v; };
}
ConnectOption WithConnectTimeout(core::Duration d) {
  return [d](connParams& p) { p.ConnectParams.ConnectTimeout = d; };
}
ConnectOption WithDisableRegionDiscovery() {
  return [](connParams& p) { p.ConnectParams.DisableRegionDiscovery = true; };
}
ConnectOption WithRetransmitBufferSize(uint16_t n) {
  return [n](connParams& p) { p.ConnectParams.RetransmitBufferSize = n; };
}
ConnectOption WithPacer(std::shared_ptr<interceptor::pacer::Factory> pacer) {
  return [pacer](connParams& p) { p.ConnectParams.Pacer = pacer; };
}
ConnectOption WithInterceptors(std::vector<std::shared_ptr<webrtc::interceptor::Factory>> f) {
  return [f](connParams& p) { p.ConnectParams.Interceptors = f; };
}
ConnectOption WithICETransportPolicy(webrtc::ICETransportPolicy policy) {
  return [policy](connParams& p) { p.ConnectParams.ICETransportPolicy = policy; };
}
ConnectOption WithCodecs(std::vector<webrtc::RTPCodecParameters> codecs) {
  return [codecs](connParams& p) { p.ConnectParams.Codecs = codecs; };
}
ConnectOption WithLogger(core::Logger logger) {
  return [logger](connParams& p) { p.ConnectParams.Logger = logger; };
}
ConnectOption WithDataEncryption(std::shared_ptr<KeyProvider> provider) {
  // Only the provider is stored here. runJoin builds the cryptor from it, and a failure there
  // refuses the join.
  return [provider](connParams& p) { p.ConnectParams.DataEncryptionKeyProvider = provider; };
}
ConnectOption WithSinglePeerConnection() {
  return [](connParams& p) { p.ConnectParams.UseSinglePeerConnection = true; };
}
ConnectOption WithTrack(std::shared_ptr<webrtc::TrackLocal> track, TrackPublicationOptions opts,
                        std::vector<LocalTrackPublishOption> pubOpts) {
  // Appends, so repeated options add up and tracks keep their order. The empty second member marks
  // a single track; preparePublishWithJoin picks the path by whether that list is filled.
  return [=](connParams& p) { p.pubTracks.push_back({track, {}, opts, pubOpts}); };
}
ConnectOption WithStreamReceiveLimits(StreamReceiveLimits limits) {
  return [limits](connParams& p) { p.streamLimits = limits; };
}
ConnectOption WithSimulcastTrack(std::vector<std::shared_ptr<LocalTrack>> tracks, TrackPublicationOptions opts,
                                 std::vector<LocalTrackPublishOption> pubOpts) {
  // An empty list still queues an entry, with neither track nor layers; preparing it fails with
  // ErrInvalidParameter, and that fails the join attempt.
  return [=](connParams& p) { p.pubTracks.push_back({nullptr, tracks, opts, pubOpts}); };
}

// One track on its way from the join request to the server's confirmation. The cid keys the
// listener registered with the engine, so whoever drops an entry must unregister that cid first.
struct Room::trackPublicationWithJoin {
  std::shared_ptr<LocalTrackPublication> pub;
  std::string cid;
  TrackPublicationOptions opts;
  std::shared_ptr<TrackPublishedQueue> pubChan;
  std::shared_ptr<LocalParticipant::publishConfirmation> confirmation;
  bool simulcast = false;
};

// ---- joining ----

core::Result<std::shared_ptr<Room>> ConnectToRoom(const std::string& url, const ConnectInfo& info,
                                                  const RoomCallback* callback, std::vector<ConnectOption> opts,
                                                  RTCEngineOptions engineOptions) {
  auto room = NewRoom(callback, std::move(engineOptions));
  if (auto err = room->JoinWithContext(core::Background(), url, info, std::move(opts))) return core::Fail(err);
  return room;
}

core::Error Room::Join(const std::string& url, const ConnectInfo& info, std::vector<ConnectOption> opts) {
  return JoinWithContext(core::Background(), url, info, std::move(opts));
}

core::Error Room::JoinWithToken(const std::string& url, const std::string& token, std::vector<ConnectOption> opts) {
  return JoinWithContextAndToken(core::Background(), url, token, std::move(opts));
}

core::Error Room::JoinWithContext(const core::Context& ctx, const std::string& url, const ConnectInfo& info,
                                  std::vector<ConnectOption> opts) {
  // Claims the join before the token is built, so a second caller is turned away without that
  // work.
  if (auto err = takeJoin()) return err;
  auth::AccessToken at(info.APIKey, info.APISecret);
  auth::VideoGrant grant;
  grant.RoomJoin = true;
  grant.Room = info.RoomName;
  at.SetVideoGrant(grant).SetIdentity(info.ParticipantIdentity).SetMetadata(info.ParticipantMetadata);
  if (!info.ParticipantAttributes.empty()) at.SetAttributes(info.ParticipantAttributes);
  at.SetName(info.ParticipantName).SetKind(static_cast<pb::ParticipantInfo::Kind>(info.ParticipantKind));
  auto token = at.ToJWT();
  if (!token) {
    // Nothing but the claim has changed yet, so giving it back leaves the room free for another
    // join.
    joinTaken_ = false;
    return token.error();
  }
  return runJoin(ctx, url, *token, std::move(opts));
}

core::Error Room::PrepareConnection(const std::string& url, const std::string& token) {
  // For a URL that parseCloudURL does not accept there are no regions to fetch, and the call
  // succeeds without doing anything.
  auto host = parseCloudURL(url);
  if (!host) return {};
  return regionURLProvider_->RefreshRegionSettings(*host, token);
}

core::Error Room::JoinWithContextAndToken(const core::Context& ctx, const std::string& url,
                                          const std::string& token, std::vector<ConnectOption> opts) {
  if (auto err = takeJoin()) return err;
  return runJoin(ctx, url, token, std::move(opts));
}

core::Error Room::takeJoin() {
  // The exchange is one atomic step: of several callers at once, exactly one reads false and goes
  // on. The others learn whether the room is closed or merely taken.
  if (joinTaken_.exchange(true)) return tornDown_ ? ErrEngineClosed : ErrAlreadyJoined;
  // The winner can still find the room torn down. The claim then stays set, and later callers get
  // the same error from the line above.
  if (tornDown_) return ErrEngineClosed;
  return {};
}

core::Error Room::runJoin(const core::Context& callerCtx, const std::string& url, const std::string& token,
                          std::vector<ConnectOption> opts) {
  connParams params;
  params.ConnectParams.AutoSubscribe = true;
  params.ConnectParams.ConnectTimeout = kDefaultConnectTimeout;
  for (const auto& o : opts) o(params);
  auto& cp = params.ConnectParams;

  // Options refused before anything changes leave the room as new, free for another join.
  auto refuse = [&](core::Error err) {
    joinTaken_ = false;
    return err;
  };
  if (!params.pubTracks.empty() && !cp.UseSinglePeerConnection) return refuse(ErrPublishRequiresSinglePC);
  std::shared_ptr<e2ee::DataCryptor> cryptor;
  // The cryptor is built into a local while refusal is still possible, and handed to the engine
  // only once the options have passed.
  if (cp.DataEncryptionKeyProvider) {
    auto made = e2ee::NewDataCryptor(cp.DataEncryptionKeyProvider);
    if (!made) return refuse(made.error());
    cryptor = *made;
  }

  // From here on the room itself changes, so errors go through fail and its cleanup instead of
  // refuse.
  if (cp.Logger) SetLogger(*cp.Logger);
  if (params.streamLimits) streams_->SetLimits(*params.streamLimits);
  if (cryptor) engine_->SetDataCryptor(cryptor);
  useSinglePeerConnection_ = cp.UseSinglePeerConnection;
  // A failed join leaves nothing behind: no "connected" state, no SID() waiting, no connection.
  auto fail = [&](core::Error err) {
    // Ended by a teardown from elsewhere, not by the caller's context.
    if (tornDown_ && !callerCtx.Done()) err = ErrEngineClosed;
    cleanup();
    return err;
  };
  if (auto err = engine_->configureSignalling(cp.UseSinglePeerConnection)) return fail(err);

  // Copied after the last option has run and const from then on, so each join attempt and
  // connectParams_ see the same settings.
  auto shared = std::make_shared<const signalling::ConnectParams>(cp);
  {
    std::unique_lock lock(lock_);
    connectParams_ = shared;
  }
  // Every wait of the join also ends when the room is torn down meanwhile.
  core::UntilEither live(callerCtx, localParticipant_->lifetime_.first);
  // Ends for the caller's cancellation or the room's teardown alike, which is why fail asks
  // callerCtx, not this one, to tell the two apart.
  const core::Context& ctx = live.ctx;
  std::vector<trackPublicationWithJoin> entries;
  // Captures locals by reference, so the engine may call it only while runJoin is running. Each
  // call fills entries for the attempt under way.
  RTCEngine::PublishWithJoin publishWithJoin = [&]() { return preparePublishWithJoin(params.pubTracks, entries); };
  auto join = [&](const core::Context& c, const std::string& u) {
    auto joined = engine_->JoinContext(c, u, token, shared, publishWithJoin);
    // Empties entries before the next attempt prepares the tracks again; otherwise listeners of
    // the failed attempt would stay registered beside the new ones.
    if (!joined) undoPublishWithJoin(entries);
    return joined ? core::Error() : joined.error();
  };

  bool joined = false;
  auto host = parseCloudURL(url);
  if (!cp.DisableRegionDiscovery && host) {
    // Region trouble is not fatal: it is logged and the join falls through to the URL the caller
    // gave.
    if (auto err = regionURLProvider_->RefreshRegionSettings(*host, token)) {
      log().Errorw("failed to get best url", err);
    } else {
      for (int tries = 0; !joined; ++tries) {
        // An ended context returns at once; falling back to the plain URL would only start another
        // join nobody waits for.
        if (ctx.Done()) return fail(ctx.Err());
        auto regionURL = regionURLProvider_->PopBestURL(*host, token);
        if (!regionURL) {
          log().Errorw("failed to get best url", regionURL.error());
          break;
        }
        log().Debugw("RTC engine joining room", "url", *regionURL, "connectTimeout", cp.ConnectTimeout);
        // The timeout bounds one region's attempt, not the whole join, so several slow regions can
        // take several times as long.
        const auto attempt = cp.ConnectTimeout.count() > 0 ? cp.ConnectTimeout : kEngineJoinTimeout;
        auto [actx, cancel] = core::WithTimeout(ctx, attempt);
        auto err = join(actx, *regionURL);
        cancel();
        if (!err) {
          joined = true;
          break;
        }
        // Doubles from 100 ms: the first failure waits 100, the fourth 800, and from the seventh
        // on 6400, because the shift is capped at 6.
        const auto delay = std::chrono::milliseconds(100) * (1 << std::min(tries, 6));
        log().Errorw("failed to join room", err, "retrying in", delay, "url", *regionURL);
        if (ctx.WaitFor(delay)) return fail(ctx.Err());
      }
    }
  }
  if (!joined) {
    // Reached with discovery off, a URL that is not a cloud one, or no region that worked. Only
    // ctx is passed, without the per-region timeout.
    if (auto err = join(ctx, url)) return fail(err);
  }
  setConnectionState(ConnectionStateConnected);
  // Torn down while the join went on (a callback of the join, or another task, disconnected).
  if (tornDown_) {
    // The join itself succeeded, so its own undo did not run and the entries still hold registered
    // listeners.
    undoPublishWithJoin(entries);
    return ErrEngineClosed;
  }
  if (auto err = completePublishWithJoin(ctx, entries)) {
    // The connection is up but the caller gets no working room: leave rather than linger.
    DisconnectWithReason(pb::CLIENT_INITIATED);
    return err;
  }
  return {};
}

// Turns the queued tracks into requests to send with the join, all or none. Each listener is
// registered before its request is handed back, so a quick confirmation cannot arrive unheard.
core::Result<std::vector<pb::AddTrackRequest>> Room::preparePublishWithJoin(
    std::vector<connPubTrack>& tracks, std::vector<trackPublicationWithJoin>& entries) {
  std::vector<pb::AddTrackRequest> reqs;
  for (auto& t : tracks) {
    // Starts out as an error, so an entry with neither track nor layers is rejected by the common
    // check below.
    core::Result<LocalParticipant::Prepared> prepared = core::Fail(signalling::ErrInvalidParameter);
    if (!t.simulcastTracks.empty()) {
      prepared = localParticipant_->prepareSimulcastTrackPublication(t.simulcastTracks, &t.opts, t.pubOpts);
    } else if (t.track) {
      prepared = localParticipant_->prepareTrackPublication(t.track, &t.opts, t.pubOpts);
    }
    if (!prepared) {
      log().Errorw("failed to prepare publish track with join", prepared.error());
      // Takes back the tracks prepared before this one; the failing track has no entry yet.
      undoPublishWithJoin(entries);
      return core::Fail(prepared.error());
    }
    auto queue = std::make_shared<TrackPublishedQueue>(1);
    auto confirmation = localParticipant_->listenForConfirmation(prepared->req.cid(), queue, prepared->pub);
    // Must come before the next line, which moves the request away together with its cid.
    entries.push_back({prepared->pub, prepared->req.cid(), t.opts, queue, confirmation, !t.simulcastTracks.empty()});
    reqs.push_back(std::move(prepared->req));
  }
  return reqs;
}

// Clears the list at the end, so a second call, or one before anything was prepared, does nothing.
void Room::undoPublishWithJoin(std::vector<trackPublicationWithJoin>& entries) {
  for (const auto& e : entries) {
    engine_->UnregisterTrackPublishedListener(e.cid);
    // The server may have confirmed it before the join failed.
    if (LocalParticipant::settleConfirmation(*e.confirmation)) localParticipant_->dropConfirmed(e.pub);
    // A null transceiver detaches each simulcast layer, so a later attempt does not start with one
    // left from this attempt.
    for (const auto& layer : e.pub->TrackLocalForSimulcast()) layer->SetTransceiver(std::shared_ptr<TransceiverMid>());
  }
  entries.clear();
}

// Waits for the tracks in order. If the second of three times out, the first stays announced, the
// third is settled without waiting and dropped if confirmed, and the returned error makes runJoin
// disconnect.
core::Error Room::completePublishWithJoin(const core::Context& ctx, std::vector<trackPublicationWithJoin>& entries) {
  if (entries.empty()) return {};
  // One deadline for all; the first failure ends the wait for the others.
  auto [dctx, cancel] = core::WithTimeout(ctx, localParticipant_->publishTimeout_);
  core::Error failure;
  for (const auto& e : entries) {
    if (failure) {
      // The caller gets no working room: nothing confirmed after the failure is kept.
      if (LocalParticipant::settleConfirmation(*e.confirmation)) localParticipant_->dropConfirmed(e.pub);
    } else {
      auto res = e.pubChan->ReceiveOrDone(dctx);
      if (localParticipant_->afterWake_) localParticipant_->afterWake_();
      // Asked before the wait's result is judged, so a confirmation that landed just as the
      // deadline passed still counts as published.
      if (LocalParticipant::settleConfirmation(*e.confirmation)) {
        localParticipant_->announcePublished(e.pub, e.simulcast);
        localParticipant_->runAfterAnnounced(e.pub);
      } else if (!res) {
        // Teardown is tested first because it also ends dctx, whose error would hide the real
        // cause.
        failure = tornDown_ ? ErrEngineClosed : dctx.Err() ? dctx.Err() : ErrTrackPublishTimeout;
      } else {
        // A response arrived but the confirmation did not hold: without a track in it the answer
        // itself is at fault, otherwise the engine is reported closed.
        failure = res->has_track() ? ErrEngineClosed : ErrNoTrackInResponse;
      }
    }
    // Runs for confirmed, failed and skipped entries alike, so no listener outlives this call.
    engine_->UnregisterTrackPublishedListener(e.cid);
  }
  cancel();
  entries.clear();
  return failure;
}

}  // namespace ruzodoz
