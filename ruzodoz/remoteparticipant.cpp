/*
 * Keeps a remote participant's track publications in step with the server's participant info and
 * ties arriving media to them. updateInfo() adds, updates and removes publications and raises the
 * matching callbacks. Media may arrive before its publication is known or announced, so
 * addSubscribedMediaTrack() tries bindMediaTrack() and, if that fails, goes on trying in a
 * background task. The two paths meet in unannounced_ under announceMu_, which keeps the
 * subscribed callback behind the published one.
 */
#include "ruzodoz/remoteparticipant.h"

#include <set>
#include <thread>

#include "core/task.h"
#include "ruzodoz/engine.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {

RemoteParticipant::RemoteParticipant(std::shared_ptr<const RoomCallback> roomCallback,
                                     std::shared_ptr<RTCEngine> engine, PLIWriter pliWriter,
                                     core::Logger log, std::shared_ptr<CallbackGate> gate)
    : baseParticipant(std::move(roomCallback), std::move(gate), log.WithValues("isLocal", false)),
      engine_(std::move(engine)),
      pliWriter_(std::move(pliWriter)) {}

std::shared_ptr<RemoteParticipant> newRemoteParticipant(std::shared_ptr<const RoomCallback> roomCallback,
                                                        std::shared_ptr<RTCEngine> engine,
                                                        PLIWriter pliWriter, core::Logger log,
                                                        std::shared_ptr<CallbackGate> gate) {
  return std::shared_ptr<RemoteParticipant>(new RemoteParticipant(
      std::move(roomCallback), std::move(engine), std::move(pliWriter), std::move(log), std::move(gate)));
}

void RemoteParticipant::SetLogger(core::Logger log) {
  baseParticipant::SetLogger(log.WithValues("isLocal", false));
}

core::Logger RemoteParticipant::engineLog() const {
  return engine_ ? engine_->GetLogger() : log();
}

core::ThrottledLogger RemoteParticipant::serverLog() const { return ServerLogOf(engine_, engineLog()); }

void RemoteParticipant::WritePLI(uint32_t ssrc) {
  if (pliWriter_) pliWriter_(ssrc);
}

void RemoteParticipant::updateInfo(const pb::ParticipantInfo& pi) {
  auto me = self();
  // When the base class turns the info down, the tracks are left alone too.
  if (!baseParticipant::updateInfo(pi, me)) return;

  std::set<std::string> listed;
  std::vector<std::shared_ptr<RemoteTrackPublication>> added;
  for (const auto& ti : pi.tracks()) {
    listed.insert(ti.sid());
    auto held = std::dynamic_pointer_cast<RemoteTrackPublication>(getPublication(ti.sid()));
    if (held) {
      // Read before updateInfo() overwrites it; the mute callbacks are raised only on a change.
      const bool wasMuted = held->IsMuted();
      held->updateInfo(ti);
      if (ti.muted() != wasMuted) {
        raise(ti.muted() ? &ParticipantCallback::OnTrackMuted : &ParticipantCallback::OnTrackUnmuted,
              std::shared_ptr<TrackPublication>(held), std::shared_ptr<Participant>(me));
      }
      continue;
    }
    auto pub = newRemoteTrackPublication(engine_, SID(), gate_);
    // Filled in before it is added, so that a lookup does not find it without its data.
    pub->updateInfo(ti);
    {
      std::lock_guard lock(announceMu_);
      unannounced_.insert(ti.sid());
      addPublication(pub);
    }
    added.push_back(std::move(pub));
  }
  for (const auto& pub : added) {
    // The mark goes only after the callback is raised. Erased earlier, it would let media bind in
    // between and raise OnTrackSubscribed first.
    raise(&ParticipantCallback::OnTrackPublished, pub, me);
    std::lock_guard lock(announceMu_);
    unannounced_.erase(pub->SID());
  }

  // The SIDs are gathered first and removed afterwards, so tracks_ is not changed while its
  // snapshot is being walked.
  std::vector<std::string> gone;
  for (const auto& [sid, pub] : tracks_.Snapshot()) {
    if (!listed.count(sid)) gone.push_back(sid);
  }
  for (const auto& sid : gone) unpublishTrack(sid, true);
}

bool RemoteParticipant::bindMediaTrack(const std::shared_ptr<webrtc::TrackRemote>& track,
                                       const std::string& trackSID,
                                       const std::shared_ptr<webrtc::RTPReceiver>& receiver) {
  std::shared_ptr<RemoteTrackPublication> pub;
  {
    // A publication is added and marked unannounced under this lock, so that media looking for
    // it never finds it before the mark.
    std::lock_guard lock(announceMu_);
    // False means "not yet", for an unannounced publication as for an unknown one, and the caller
    // may try again.
    if (unannounced_.count(trackSID)) return false;
    pub = std::dynamic_pointer_cast<RemoteTrackPublication>(getPublication(trackSID));
  }
  if (!pub) return false;
  // Set before the callback is raised, so that its receiver finds the track on the publication.
  pub->setReceiverAndTrack(receiver, track);
  engineLog().Infow("track subscribed", "participant", core::Wire(Identity()), "trackID", core::Wire(pub->SID()),
                    "kind", pub->Kind().String());
  raise(&ParticipantCallback::OnTrackSubscribed, track, pub, self());
  return true;
}

void RemoteParticipant::addSubscribedMediaTrack(std::shared_ptr<webrtc::TrackRemote> track,
                                                const std::string& trackSID,
                                                std::shared_ptr<webrtc::RTPReceiver> receiver) {
  if (bindMediaTrack(track, trackSID, receiver)) return;
  // Holding me keeps the participant alive while the task waits. It tries every kBindPoll until
  // kBindWait has passed.
  core::Go([me = self(), track = std::move(track), trackSID, receiver = std::move(receiver)] {
    const auto until = core::SteadyNow() + kBindWait;
    while (core::SteadyNow() < until) {
      // With the gate closed the task ends quietly, without reporting a failed subscription.
      if (me->gate_->Closed()) return;
      if (me->bindMediaTrack(track, trackSID, receiver)) return;
      std::this_thread::sleep_for(kBindPoll);
    }
    me->raise(&ParticipantCallback::OnTrackSubscriptionFailed, trackSID, me);
  });
}

void RemoteParticipant::unpublishTrack(const std::string& sid, bool sendUnpublish) {
  auto pub = std::dynamic_pointer_cast<RemoteTrackPublication>(getPublication(sid));
  if (!pub) {
    serverLog().Warnw("could not find track to unpublish", {}, "sid", core::Wire(sid));
    return;
  }
  // Removed before the callbacks are raised, so a lookup made from one no longer finds the track.
  removePublication(sid);
  auto me = self();
  // Unsubscribed comes before unpublished, and only if media was ever bound.
  if (auto track = pub->TrackRemote()) raise(&ParticipantCallback::OnTrackUnsubscribed, track, pub, me);
  if (sendUnpublish) raise(&ParticipantCallback::OnTrackUnpublished, pub, me);
}

void RemoteParticipant::unpublishAllTracks() {
  auto me = self();
  // TakeAll() empties tracks_ up front. Unlike unpublishTrack() with sendUnpublish set, this
  // raises no OnTrackUnpublished.
  for (const auto& [sid, p] : tracks_.TakeAll()) {
    auto pub = std::dynamic_pointer_cast<RemoteTrackPublication>(p);
    if (!pub) continue;
    if (auto track = pub->TrackRemote()) raise(&ParticipantCallback::OnTrackUnsubscribed, track, pub, me);
  }
  audioTracks_.Clear();
  videoTracks_.Clear();
}

}  // namespace ruzodoz
