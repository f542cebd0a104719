// RTCEngine: the handlers of server messages, the relays of requests to the server, and the
// test scenarios.
#include "core/task.h"
#include "ruzodoz/engine.h"
#include "signalling/errors.h"
#include "signalling/webrtc_mapping.h"

namespace ruzodoz {

// The answer belongs to the publisher, whose offer went out from this side. closed_ is tested
// first, so an answer that comes in after Close leaves one debug line and no error about a missing
// peer connection. The offer id and the mid map are not used here.
void RTCEngine::OnAnswer(const signalling::SessionDescription& sd, uint32_t,
                         const signalling::MidToTrackID&) {
  if (closed_) {
    ServerLog().Debugw("ignoring SDP answer after closed");
    return;
  }
  auto pub = Publisher();
  // A missing publisher becomes ErrNoPeerConnection and so takes the same error path as a
  // description the transport refuses; an empty Error means success.
  core::Error err = pub ? pub->SetRemoteDescription(signalling::ToWebRTC(sd)) : ErrNoPeerConnection;
  if (err) {
    ServerLog().Errorw("could not set remote description", err);
  } else {
    ++answers_;
    ServerLog().Debugw("successfully set publisher answer");
  }
}

void RTCEngine::OnOffer(const signalling::SessionDescription& sd, uint32_t offerID,
                        const signalling::MidToTrackID&) {
  if (closed_) {
    ServerLog().Debugw("ignoring SDP offer after closed");
    return;
  }
  ServerLog().Debugw("received offer for subscriber", "offer", core::Wire(sd.sdp), "offerId", offerID);
  auto sub = Subscriber();
  // Setting the remote description is all that happens here; the answer to the server is not built
  // in this handler.
  core::Error err = sub ? sub->SetRemoteDescription(signalling::ToWebRTC(sd)) : ErrNoPeerConnection;
  if (err) ServerLog().Errorw("could not set remote description", err);
}

void RTCEngine::OnTrickle(const signalling::ICECandidateInit& init, pb::SignalTarget target) {
  if (closed_) {
    ServerLog().Debugw("ignoring trickle after closed");
    return;
  }
  // Logged before the target is looked at, so a candidate for an unknown target still leaves this
  // line: target 7 gives one debug entry and then returns without an error.
  ServerLog().Debugw("remote ICE candidate", "target", target, "candidate", core::Wire(init.candidate));
  std::shared_ptr<PCTransport> t;
  if (target == pb::PUBLISHER) {
    t = Publisher();
  } else if (target == pb::SUBSCRIBER) {
    t = Subscriber();
  } else {
    return;
  }
  core::Error err = t ? t->AddICECandidate(signalling::ToWebRTC(init)) : ErrNoPeerConnection;
  if (err) ServerLog().Errorw("could not add ICE candidate", err);
}

void RTCEngine::OnLocalTrackPublished(const pb::TrackPublishedResponse& res) {
  trackPublishedListener l;
  {
    // The lock covers the lookup and the copy only. onMatched and the queue run after its release,
    // so a slow callback does not hold up other users of the map. An unknown cid leaves l empty,
    // and both steps below do nothing.
    std::lock_guard lock(trackPublishedListenersLock_);
    auto it = trackPublishedListeners_.find(res.cid());
    if (it != trackPublishedListeners_.end()) l = it->second;
  }
  // Runs before the queue is fed, so whatever onMatched does is done by the time a waiter on the
  // queue wakes with the response.
  if (l.onMatched) l.onMatched(res);
  // Never blocks the reader: a response for a full slot is one nobody waits for.
  if (l.queue && !l.queue->TrySend(res)) {
    ServerLog().Debugw("dropping extra track published response", "cid", core::Wire(res.cid()));
  }
}

void RTCEngine::OnTokenRefresh(const std::string& token) {
  std::lock_guard lock(connMu_);
  token_ = token;
}

void RTCEngine::OnConnectionQuality(
    const google::protobuf::RepeatedPtrField<pb::ConnectionQualityInfo>& updates) {
  // The lambda owns a copy of the message, as in the handlers below, so the event does not depend
  // on how long the caller's reference lives.
  raise([updates](engineHandler& h) { h.OnConnectionQuality(updates); });
}
void RTCEngine::OnLocalTrackSubscribed(const pb::TrackSubscribed& res) {
  raise([res](engineHandler& h) { h.OnLocalTrackSubscribed(res); });
}
void RTCEngine::OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse& res) {
  raise([res](engineHandler& h) { h.OnLocalTrackUnpublished(res); });
}
void RTCEngine::OnMediaSectionsRequirement(const pb::MediaSectionsRequirement& req) {
  raise([req](engineHandler& h) { h.OnMediaSectionsRequirement(req); });
}
void RTCEngine::OnParticipantUpdate(
    const google::protobuf::RepeatedPtrField<pb::ParticipantInfo>& participants) {
  raise([participants](engineHandler& h) { h.OnParticipantUpdate(participants); });
}
void RTCEngine::OnRoomMoved(const pb::RoomMovedResponse& res) {
  raise([res](engineHandler& h) { h.OnRoomMoved(res); });
}
void RTCEngine::OnRoomUpdate(const pb::Room& room) {
  raise([room](engineHandler& h) { h.OnRoomUpdate(room); });
}
void RTCEngine::OnSpeakersChanged(
    const google::protobuf::RepeatedPtrField<pb::SpeakerInfo>& speakers) {
  raise([speakers](engineHandler& h) { h.OnSpeakersChanged(speakers); });
}
void RTCEngine::OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& update) {
  raise([update](engineHandler& h) { h.OnSubscribedAudioCodecUpdate(update); });
}
void RTCEngine::OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& update) {
  raise([update](engineHandler& h) { h.OnSubscribedQualityUpdate(update); });
}
void RTCEngine::OnTrackRemoteMuted(const pb::MuteTrackRequest& req) {
  raise([req](engineHandler& h) { h.OnTrackRemoteMuted(req); });
}

// ---------------------------------------------------------------------------------------------
// Relays.

#define RUZO_RELAY(Name, Type, Builder)                       \
  core::Error RTCEngine::Name(Type m) {                       \
    auto variant = signallingVariant();                       \
    if (!variant) return signalling::ErrUnimplemented;        \
    return sendRequest(variant->Builder(std::move(m)));       \
  }
// Each relay takes its message by value and moves it into the builder. ErrUnimplemented means that
// there is no signalling variant to build with; otherwise the caller gets whatever sendRequest
// returns.
RUZO_RELAY(SendAddTrack, pb::AddTrackRequest, SignalAddTrack)
RUZO_RELAY(SendSubscriptionPermission, pb::SubscriptionPermission, SignalSubscriptionPermission)
RUZO_RELAY(SendUpdateTrackSettings, pb::UpdateTrackSettings, SignalUpdateTrackSettings)
RUZO_RELAY(SendUpdateParticipantMetadata, pb::UpdateParticipantMetadata,
           SignalUpdateParticipantMetadata)
RUZO_RELAY(SendUpdateSubscription, pb::UpdateSubscription, SignalUpdateSubscription)
RUZO_RELAY(SendSyncState, pb::SyncState, SignalSyncState)
#undef RUZO_RELAY

core::Error RTCEngine::SendMuteTrack(const std::string& sid, bool muted) {
  auto variant = signallingVariant();
  if (!variant) return signalling::ErrUnimplemented;
  pb::MuteTrackRequest m;
  m.set_sid(sid);
  m.set_muted(muted);
  return sendRequest(variant->SignalMuteTrack(std::move(m)));
}

core::Error RTCEngine::SendLeaveWithReason(pb::DisconnectReason reason) {
  // Having said goodbye, the server's close of the connection is no loss to recover from.
  leaving_ = true;
  // leaving_ is set before the send, since the server may close the connection as soon as it has
  // read the leave.
  return sendLeave(reason);
}

core::Error RTCEngine::sendLeave(pb::DisconnectReason reason) {
  auto variant = signallingVariant();
  if (!variant) return signalling::ErrUnimplemented;
  // No action is set, so the request carries the default, DISCONNECT. leaving_ stays as it is
  // here; marking the goodbye is left to SendLeaveWithReason.
  pb::LeaveRequest m;
  m.set_reason(reason);
  return sendRequest(variant->SignalLeaveRequest(std::move(m)));
}

void RTCEngine::Simulate(int scenario) {
  auto variant = signallingVariant();
  pb::SimulateScenario m;
  switch (scenario) {
    case SimulateSignalClose: {
      // Off the caller's task: the caller may be a handler on the signal reader, which Close
      // waits for.
      auto st = transport();
      // The captured st keeps the transport alive until Close returns, even if the engine takes
      // another one meanwhile.
      if (st) core::Go([st] { st->Close(); });
      return;
    }
    case SimulateSwitchCandidateTLS: {
      m.set_switch_candidate_protocol(pb::TLS);
      if (variant) (void)sendRequest(variant->SignalSimulateScenario(m));
      pb::LeaveRequest leave;
      leave.set_reason(pb::CLIENT_INITIATED);
      leave.set_action(pb::LeaveRequest::RECONNECT);
      // The leave goes to the engine's own handler as if the server had sent it; it is not put on
      // the wire. The request above is best effort: without a connection its error is dropped and
      // the reconnection is still asked for.
      OnLeave(leave);
      return;
    }
    case SimulateSpeakerUpdate:
      m.set_speaker_update(5);
      break;
    case SimulateMigration:
      m.set_migration(true);
      break;
    case SimulateServerLeave:
      m.set_server_leave(true);
      break;
    case SimulateNodeFailure:
      m.set_node_failure(true);
      break;
    default:
      // An unknown scenario returns before the send, so no empty request goes out.
      return;
  }
  if (variant) (void)sendRequest(variant->SignalSimulateScenario(m));
}

}  // namespace ruzodoz
