// Publishing the tracks again after a full reconnection, taking up what a lost connection cut
// short, and closing every track at teardown.
#include <algorithm>

#include "ruzodoz/engine.h"
#include "ruzodoz/localparticipant.h"
#include "ruzodoz/localtrack.h"

namespace ruzodoz {

namespace {

// A publication whose tracks the connection cannot take; not the server's doing.
const core::Error ErrNoTrackLocal = core::Error::New("no track local found");

// Refused on a working connection (an answer without a track, or none at all), or nothing to
// publish: the next connection would fare no better.
bool GivenUp(const core::Error& err) {
  return core::Is(err, ErrTrackPublishTimeout) || core::Is(err, ErrNoTrackInResponse) ||
         core::Is(err, ErrNoTrackLocal);
}

}  // namespace

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::republishTracks() {
  std::vector<std::shared_ptr<LocalTrackPublication>> dropped;
  const auto current = getPublishTransport();
  {
    std::lock_guard lock(republishMu_);
    if (tracksClosed_) return {};
    for (const auto& [sid, entry] : tracks_.Snapshot()) {
      auto pub = std::dynamic_pointer_cast<LocalTrackPublication>(entry);
      // Published on the new connection while the reconnection ran: the new session has it.
      if (pub && pub->publishedOn(current)) continue;
      if (!tracks_.LoadAndDeleteIf(sid, [&](const auto& v) { return v == entry; })) continue;
      audioTracks_.Delete(sid);
      videoTracks_.Delete(sid);
      if (!pub) continue;
      dropped.push_back(pub);
      if (pub->Track() || !pub->TrackLocalForSimulcast().empty()) retired_.push_back({pub, std::nullopt});
    }
  }
  auto me = self();
  for (const auto& pub : dropped) raise(&ParticipantCallback::OnLocalTrackUnpublished, pub, me);
  return republishRetired();
}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::republishRetired() {
  // The session the requests go on; once it ends, no answer comes for them.
  const auto session = engine_->SignalSession();
  std::vector<retiredTrack> waiting;
  std::vector<std::shared_ptr<LocalTrackPublication>> refused;
  {
    std::lock_guard lock(republishMu_);
    if (tracksClosed_) return {};
    waiting = retired_;
  }
  bool tornDown = false;
  for (size_t i = 0; i < waiting.size(); ++i) {
    auto& t = waiting[i];
    // Torn down meanwhile: teardown closes what retired_ holds, and nothing more goes to the
    // server.
    if (lifetime_.first.Done()) {
      tornDown = true;
      break;
    }
    if (session.Done()) {
      engine_->GetLogger().Infow("connection lost while republishing, the next reconnection goes on",
                                 "tracks", waiting.size() - i);
      break;
    }
    auto err = republish(t, session);
    if (err && !err.SameAs(ErrNoTrackLocal)) {
      engine_->GetLogger().Warnw("could not republish track", err, "track", t.old->SID());
    }
    std::lock_guard lock(republishMu_);
    // Gone when teardown has taken it to close.
    auto it = std::find_if(retired_.begin(), retired_.end(),
                           [&](const retiredTrack& r) { return r.old == t.old; });
    if (it == retired_.end()) continue;
    // Without a working connection the tracks wait for the next one.
    if (err && (session.Done() || !GivenUp(err))) {
      it->asked = std::move(t.asked);
      continue;
    }
    retired_.erase(it);
    if (err) refused.push_back(t.old);
  }
  // Out of retired_, teardown no longer sees them: they are closed here, torn down or not.
  for (const auto& pub : refused) pub->CloseTrack();
  if (tornDown) return {};
  return refused;
}

core::Error LocalParticipant::republish(retiredTrack& t, const core::Context& session) {
  const auto& old = t.old;
  auto layers = old->TrackLocalForSimulcast();
  const bool simulcast = !layers.empty();
  auto prepared = std::exchange(t.asked, std::nullopt);
  // Asked for on a connection a resume kept: asked for again as it is. One on a connection a
  // full reconnection replaced went with it.
  if (prepared && (prepared->pub->ended() || !prepared->pub->publishedOn(getPublishTransport()))) {
    prepared.reset();
  }
  if (!prepared) {
    auto opts = old->PublicationOptions();
    auto backup = old->getBackupCodecTrack();
    auto track = old->TrackLocal();
    if (!simulcast && !track) {
      engine_->GetLogger().Warnw("could not republish track as no track local found", {}, "track", old->SID());
      return ErrNoTrackLocal;
    }
    auto made =
        simulcast ? prepareSimulcastTrackPublication(layers, &opts, {WithBackupCodecForSimulcastTrack(backup.layers)})
                  : prepareTrackPublication(track, &opts, {WithBackupCodec(backup.track)});
    if (!made) return made.error();
    made->pub->succeed(*old);
    prepared = std::move(*made);
  }
  Prepared asked = *prepared;
  auto published = publish(std::move(*prepared), simulcast, session);
  if (published) return {};
  if (published.error().SameAs(ErrSignalLost)) t.asked = std::move(asked);
  return published.error();
}

void LocalParticipant::reportRefused(const std::vector<std::shared_ptr<LocalTrackPublication>>& refused) {
  auto me = self();
  for (const auto& pub : refused) {
    raise(&ParticipantCallback::OnLocalTrackUnpublished, pub, me);
    engine_->GetLogger().Infow("unpublished track", "name", pub->Name(), "trackID", pub->SID());
  }
}

void LocalParticipant::closeTracks() {
  std::vector<std::shared_ptr<LocalTrackPublication>> pubs;
  {
    std::lock_guard lock(republishMu_);
    tracksClosed_ = true;
    for (auto& t : std::exchange(retired_, {})) pubs.push_back(t.old);
    for (const auto& [sid, entry] : tracks_.TakeAll()) {
      if (auto pub = std::dynamic_pointer_cast<LocalTrackPublication>(entry)) pubs.push_back(pub);
    }
  }
  audioTracks_.Clear();
  videoTracks_.Clear();
  for (const auto& pub : pubs) pub->CloseTrack();
}

}  // namespace ruzodoz
