// What the room does with each event the engine reports: the model brought up to date, then
// the application's callbacks.
#include <cmath>

#include "core/task.h"
#include "ruzodoz/data.h"
#include "ruzodoz/room.h"
#include "ruzodoz/stream_receiver.h"
#include "ruzodoz/transport.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {

// Handlers run their bodies inside gate_->Run, and several call one another from in there, so the
// gate has to admit nested entry on one task. lock_ guards the room's fields and maps for short
// blocks and is released before a callback is raised. raise calls the application on the event's
// own task, raiseAsync on another. Media that arrives ahead of its participant waits under the
// participant's SID until an update names it. A full reconnection runs OnRestarting, OnRoomJoined,
// then OnRestarted, and restarting_ stays set until the last has merged the participants.
DisconnectionReason GetDisconnectionReason(pb::DisconnectReason reason) {
  switch (reason) {
    case pb::CLIENT_INITIATED:
      return "leave requested by user";
    case pb::DUPLICATE_IDENTITY:
      return "duplicate identity";
    case pb::PARTICIPANT_REMOVED:
      return "removed by server";
    case pb::STATE_MISMATCH:
    case pb::JOIN_FAILURE:
    case pb::SIGNAL_CLOSE:
      return "connection to room failed";
    case pb::ROOM_CLOSED:
      return "room closed";
    case pb::USER_UNAVAILABLE:
      return "remote user unavailable";
    case pb::USER_REJECTED:
      return "rejected by remote user";
    // Also the text for reasons the switch does not list, among them the UNKNOWN_REASON and
    // MIGRATION that handlers below pass on.
    default:
      return "other reasons";
  }
}

namespace {

// A media stream ID is "<participant SID>|<rest>"; without a bar the whole text is the SID.
std::pair<std::string, std::string> unpackStreamID(const std::string& packed) {
  auto bar = packed.find('|');
  if (bar == std::string::npos) return {packed, ""};
  // Only the first bar splits: "P|a|b" gives "P" and "a|b".
  return {packed.substr(0, bar), packed.substr(bar + 1)};
}

}  // namespace

// Takes its arguments by value and captures the gate and the callback record instead of the room,
// so the task can outlive both the event's message and the room. Each call starts a task of its
// own, and nothing here orders two of them. A callback the application left unset is skipped.
template <typename C, typename F, typename... A>
void Room::raiseAsync(F C::*field, A... args) {
  core::Go([gate = gate_, cb = callback_, field, args...] {
    gate->Run([&] {
      if (const auto& f = cb.get()->*field) f(args...);
    });
  });
}

// Runs the callback before returning, which is why references are enough. The class of the member
// pointer is deduced by itself, so a ParticipantCallback member can be raised on the room's record
// too, as OnDataPacket does.
template <typename C, typename F, typename... A>
void Room::raise(F C::*field, const A&... args) {
  gate_->Run([&] {
    if (const auto& f = callback_.get()->*field) f(args...);
  });
}

// ---- joined, disconnected, resume and restart ----

void Room::OnRoomJoined(const pb::Room& room, const pb::ParticipantInfo& participant,
                        const List<pb::ParticipantInfo>& otherParticipants, const pb::ServerInfo& serverInfo,
                        const std::string& sifTrailer) {
  gate_->Run([&] {
    {
      std::unique_lock lock(lock_);
      name_ = room.name();
      // After a full reconnection the room update that follows compares them and reports what
      // changed while the room was away.
      if (!restarting_) {
        metadata_ = room.metadata();
        activeRecording_ = room.active_recording();
      }
      serverInfo_ = serverInfo;
      sifTrailer_ = sifTrailer;
    }
    // "connected" comes with the join's success (or the restart's), never before the connection
    // is up.
    setSid(room.sid(), false);
    localParticipant_->updateInfo(participant);
    localParticipant_->setServerInfo(serverInfo);
    localParticipant_->updateSubscriptionPermission();
    // These are added during a restart as well, so the participant update in OnRestarted finds
    // them by identity and refreshes them without announcing them a second time.
    for (const auto& info : otherParticipants) {
      bool created = false;
      auto rp = addRemoteParticipant(info, true, &created);
      clearParticipantDefers(info.sid(), info);
      // After a full reconnection every participant was reported gone; the ones still here are
      // announced again.
      if (created && restarting_) raiseAsync(&RoomCallback::OnParticipantConnected, rp);
    }
  });
}

void Room::OnDisconnected(pb::DisconnectReason reason) {
  gate_->Run([&] {
    {
      std::unique_lock lock(lock_);
      // Stored before the callbacks, so the reason is already in place while they run.
      disconnectReason_ = reason;
    }
    // Raised on this task, not with raiseAsync: both callbacks have returned by the time cleanup
    // starts.
    raise(&RoomCallback::OnDisconnected);
    raise(&RoomCallback::OnDisconnectedWithReason, GetDisconnectionReason(reason));
    cleanup();
  });
}

void Room::OnResuming() {
  gate_->Run([&] {
    setConnectionState(ConnectionStateReconnecting);
    raise(&RoomCallback::OnReconnecting);
  });
}

void Room::OnResumed() {
  gate_->Run([&] {
    // The state changes before the callback, so an application that asks for it inside
    // OnReconnected does not still read reconnecting.
    setConnectionState(ConnectionStateConnected);
    raise(&RoomCallback::OnReconnected);
    sendSyncState();
    localParticipant_->updateSubscriptionPermission();
    // Tracks a republish could not finish before the connection went again.
    localParticipant_->reportRefused(localParticipant_->republishRetired());
  });
}

void Room::OnRestarting() {
  gate_->Run([&] {
    // Set before anything else: OnRoomJoined reads it to leave the old metadata alone and to
    // announce participants again. OnRestarted clears it.
    restarting_ = true;
    setConnectionState(ConnectionStateReconnecting);
    raise(&RoomCallback::OnReconnecting);
    for (const auto& rp : GetRemoteParticipants()) OnParticipantDisconnect(rp, pb::UNKNOWN_REASON);
  });
}

void Room::OnRestarted(const pb::Room& room, const pb::ParticipantInfo& participant,
                       const List<pb::ParticipantInfo>& otherParticipants) {
  gate_->Run([&] {
    // Metadata and recording status still hold their values from before the restart, so this
    // comparison is what reports a change made meanwhile.
    OnRoomUpdate(room);
    localParticipant_->updateInfo(participant);
    localParticipant_->updateSubscriptionPermission();
    // Participants OnRoomJoined has already added are only updated here; one that appears first in
    // this list is added and announced by the update itself.
    OnParticipantUpdate(otherParticipants);
    restarting_ = false;
    // Runs while the state is still reconnecting, so the application hears OnReconnected only
    // after its tracks have been through the republish. The refused ones are kept for the report
    // at the end.
    auto refused = localParticipant_->republishTracks();
    // A Disconnect whose leave ended the republish: the room is not connected again.
    if (tornDown_) return;
    setConnectionState(ConnectionStateConnected);
    raise(&RoomCallback::OnReconnected);
    // Told once connected, so that they read apart from those the republish replaced.
    localParticipant_->reportRefused(refused);
  });
}

// ---- participants ----

void Room::OnParticipantUpdate(const List<pb::ParticipantInfo>& participants) {
  gate_->Run([&] {
    for (const auto& info : participants) {
      // Read again on each turn, because updateInfo on an earlier entry may have given the local
      // participant a new SID.
      const std::string localSID = localParticipant_->SID();
      // Identity counts as well as SID: after a rejoin the server's SID for us can differ from the
      // one held, and without the second test we would be added as our own remote participant.
      if (info.sid() == localSID || info.identity() == localParticipant_->Identity()) {
        localParticipant_->updateInfo(info);
        continue;
      }
      // Looked up by identity, so a participant that comes back under a new SID keeps its object.
      auto rp = GetParticipantByIdentity(info.identity());
      if (info.state() == pb::ParticipantInfo::DISCONNECTED) {
        // For a participant the room does not know, rp is null and the call does nothing, so
        // nobody is created just to be reported gone.
        OnParticipantDisconnect(rp, info.disconnect_reason());
        continue;
      }
      if (rp) {
        const std::string oldSID = rp->SID();
        rp->updateInfo(info);
        const std::string newSID = rp->SID();
        if (oldSID != newSID) {
          serverLog().Infow("participant sid update", "participant", core::Wire(rp->Identity()), "sid-old",
                            core::Wire(oldSID), "sid-new", core::Wire(newSID));
          // Both SID maps change under one lock, so a reader holding it cannot see the old and new
          // SID half swapped. Work deferred under the old SID is dropped, not moved to the new
          // one.
          std::unique_lock lock(lock_);
          sidDefers_.erase(oldSID);
          sidToIdentity_.erase(oldSID);
          sidToIdentity_[newSID] = rp->Identity();
        }
        clearParticipantDefers(info.sid(), info);
        // Runs what waited for this SID, such as a media track that came before the update that
        // carried it.
        runParticipantDefers(newSID, rp);
        continue;
      }
      rp = addRemoteParticipant(info, true);
      clearParticipantDefers(info.sid(), info);
      runParticipantDefers(info.sid(), rp);
      raiseAsync(&RoomCallback::OnParticipantConnected, rp);
    }
  });
}

// Does not enter the gate itself: the callers here are already inside it. The participant leaves
// the maps first, so lookups no longer find it while its tracks, calls and streams are being
// ended, and lock_ is free during that work.
void Room::OnParticipantDisconnect(const std::shared_ptr<RemoteParticipant>& rp, pb::DisconnectReason reason) {
  if (!rp) return;
  const std::string sid = rp->SID();
  {
    std::unique_lock lock(lock_);
    remoteParticipants_.erase(rp->Identity());
    sidToIdentity_.erase(sid);
    sidDefers_.erase(sid);
    // A participant that left speaks no more.
    std::erase_if(activeSpeakers_, [&](const auto& p) { return p == std::static_pointer_cast<Participant>(rp); });
  }
  rp->unpublishAllTracks();
  localParticipant_->handleParticipantDisconnected(rp->Identity());
  // Its streams get no trailer now: their readers end with an error rather than wait forever.
  streams_->abortFrom(rp->Identity(), ErrStreamSenderLeft);
  // Set before the callback is queued, so that the callback can already read why the participant
  // left.
  rp->setDisconnectReason(reason);
  raiseAsync(&RoomCallback::OnParticipantDisconnected, rp);
}

void Room::OnSpeakersChanged(const List<pb::SpeakerInfo>& speakers) {
  gate_->Run([&] {
    // The update is a change to the current list, not a new list: speakers it does not name stay.
    // With A at 0.5 and B at 0.3 active, an update of B inactive and C active at 0.8 leaves C, A.
    // Keying by SID keeps a speaker named again from being listed twice.
    std::map<std::string, std::shared_ptr<Participant>> working;
    for (const auto& p : ActiveSpeakers()) working[p->SID()] = p;
    const std::string localSID = localParticipant_->SID();
    for (const auto& s : speakers) {
      std::shared_ptr<baseParticipant> p;
      if (s.sid() == localSID) {
        p = localParticipant_;
      } else {
        p = GetParticipantBySID(s.sid());
      }
      // A speaker whose participant is not known is skipped; unlike media tracks, levels are not
      // deferred.
      if (!p) continue;
      p->setAudioLevel(s.level());
      p->setIsSpeaking(s.active());
      if (s.active()) {
        working[s.sid()] = p;
      } else {
        working.erase(s.sid());
      }
    }
    // Loudest first; a level that is not a number goes last.
    std::vector<std::pair<float, std::shared_ptr<Participant>>> ranked;
    // Each level is read once, so the sort compares fixed keys even if a participant's level
    // changes meanwhile.
    for (const auto& [sid, p] : working) ranked.emplace_back(p->AudioLevel(), p);
    // The two isnan tests keep the order consistent, which std::stable_sort requires and a bare >
    // on NaN would break: 0.2, NaN, 0.7 becomes 0.7, 0.2, NaN. Equal levels stay in SID order, the
    // order of the map.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (std::isnan(a.first)) return false;
      if (std::isnan(b.first)) return true;
      return a.first > b.first;
    });
    std::vector<std::shared_ptr<Participant>> list;
    for (auto& [level, p] : ranked) list.push_back(std::move(p));
    {
      std::unique_lock lock(lock_);
      activeSpeakers_ = list;
    }
    raiseAsync(&RoomCallback::OnActiveSpeakersChanged, list);
  });
}

void Room::OnConnectionQuality(const List<pb::ConnectionQualityInfo>& updates) {
  gate_->Run([&] {
    const std::string localSID = localParticipant_->SID();
    for (const auto& u : updates) {
      if (u.participant_sid() == localSID) {
        localParticipant_->setConnectionQualityInfo(u);
      } else if (auto rp = GetParticipantBySID(u.participant_sid())) {
        rp->setConnectionQualityInfo(u);
      } else {
        serverLog().Debugw("could not find participant", "sid", core::Wire(u.participant_sid()), "localParticipant",
                           localSID);
      }
    }
  });
}

// ---- the room ----

void Room::OnRoomUpdate(const pb::Room& room) {
  gate_->Run([&] {
    // The flags carry the result out of the locked block, so setSid and the raises run without
    // lock_. An update that repeats the known values raises nothing.
    bool metadataChanged = false, recordingChanged = false;
    {
      std::unique_lock lock(lock_);
      if (metadata_ != room.metadata()) {
        metadata_ = room.metadata();
        metadataChanged = true;
      }
      if (activeRecording_ != room.active_recording()) {
        activeRecording_ = room.active_recording();
        recordingChanged = true;
      }
    }
    setSid(room.sid(), false);
    if (metadataChanged) raiseAsync(&RoomCallback::OnRoomMetadataChanged, room.metadata());
    if (recordingChanged) raiseAsync(&RoomCallback::OnRecordingStatusChanged, room.active_recording());
  });
}

void Room::OnRoomMoved(const pb::RoomMovedResponse& moved) {
  gate_->Run([&] {
    serverLog().Infow("room moved", "newRoom", core::Wire(moved.room().name()));
    OnRoomUpdate(moved.room());
    // Everyone from the old room goes before the new list is merged. Otherwise a participant
    // present in both rooms would be matched by identity and updated in place, with neither a
    // departure nor an arrival reported.
    for (const auto& rp : GetRemoteParticipants()) OnParticipantDisconnect(rp, pb::MIGRATION);
    raiseAsync(&RoomCallback::OnRoomMoved, moved.room().name(), moved.token());
    // Our own entry goes first, so the local participant has its new details before the others are
    // compared with it.
    List<pb::ParticipantInfo> all;
    *all.Add() = moved.participant();
    for (const auto& p : moved.other_participants()) *all.Add() = p;
    OnParticipantUpdate(all);
  });
}

// ---- media ----

void Room::OnMediaTrack(std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RTPReceiver> receiver) {
  gate_->Run([&] {
    auto [participantID, streamID] = unpackStreamID(track->StreamID());
    // "P1|TR_2" gives track SID "TR_2"; when the part after the bar does not start with "TR_", or
    // there is no bar, the track's own ID serves.
    const std::string trackSID = streamID.starts_with("TR_") ? streamID : track->ID();
    // Captures by value because it may be kept and run long after this call, once an update names
    // the participant.
    auto update = [track, trackSID, receiver](const std::shared_ptr<RemoteParticipant>& rp) {
      rp->addSubscribedMediaTrack(track, trackSID, receiver);
    };
    if (auto rp = GetParticipantBySID(participantID)) {
      update(rp);
      runParticipantDefers(participantID, rp);
      return;
    }
    serverLog().Infow("could not find participant, deferring track update", "participantID", core::Wire(participantID),
                      "trackID", core::Wire(trackSID), "streamID", core::Wire(streamID));
    deferParticipantUpdate(participantID, trackSID, update);
  });
}

// A room needs a receive-only section for each track it takes over the publisher connection at
// once; a few dozen of a kind is far above what a room uses, and each costs memory and offer
// size, so a server that asks for more is not followed.
constexpr uint32_t kMaxReceiveOnlySectionsPerKind = 64;

void Room::OnMediaSectionsRequirement(const pb::MediaSectionsRequirement& req) {
  gate_->Run([&] {
    auto publisher = engine_->Publisher();
    if (!publisher) {
      serverLog().Warnw("no publisher peer connection", ErrNoPeerConnection);
      return;
    }
    auto pc = publisher->PeerConnection();
    std::string roomName, roomID;
    {
      std::shared_lock lock(lock_);
      roomName = name_;
      roomID = sid_;
    }
    auto log = serverLog().WithValues("room", roomName, "roomID", roomID, "participant", localParticipant_->Identity(),
                                      "participantID", localParticipant_->SID());
    // Nothing is added once the connection or the room has gone: the teardown waits for this.
    auto gone = [&] { return gate_->Closed() || engine_->IsClosed() || publisher->IsClosed(); };
    bool added = false, overLimit = false;
    // Counts the receive-only sections already there, so the limit holds across requests and not
    // just within one. With 60 present and 10 asked, 4 are added and overLimit is set.
    auto add = [&](webrtc::RTPCodecType kind, uint32_t asked) {
      const std::string kindName(webrtc::RTPCodecTypeName(kind));
      uint32_t have = 0;
      for (const auto& t : pc->GetTransceivers()) {
        if (t->Kind() == kind && t->Direction() == webrtc::RTPTransceiverDirection::kRecvOnly) ++have;
      }
      // The comparison comes before the subtraction because the counts are unsigned: 65 present
      // would otherwise wrap round to a huge allowance.
      const uint32_t free = have < kMaxReceiveOnlySectionsPerKind ? kMaxReceiveOnlySectionsPerKind - have : 0;
      if (asked > free) {
        overLimit = true;
        log.Warnw("ignoring media sections over the limit", {}, "kind", kindName, "asked", asked, "adding", free,
                  "limit", kMaxReceiveOnlySectionsPerKind);
      }
      // gone() is asked on every turn, so a teardown that begins midway stops the loop at the next
      // section.
      for (uint32_t i = 0; i < std::min(asked, free) && !gone(); ++i) {
        auto t = pc->AddTransceiverFromKind(kind,
                                            webrtc::RTPTransceiverInit{webrtc::RTPTransceiverDirection::kRecvOnly, {}});
        if (t) {
          added = true;
          log.Debugw("added transceiver of kind", "kind", kindName);
        } else {
          log.Warnw("could not add transceiver", t.error(), "kind", kindName);
        }
      }
    };
    add(webrtc::RTPCodecType::kAudio, req.num_audios());
    add(webrtc::RTPCodecType::kVideo, req.num_videos());
    // A requirement the limit refuses whole brings nothing new to offer.
    if (!gone() && (added || !overLimit)) publisher->Negotiate();
  });
}

// ---- the local participant's own tracks ----

// The three below may come right behind a confirmation: the publication is known then, and
// what they tell the application waits until it has heard of the publication.

void Room::OnTrackRemoteMuted(const pb::MuteTrackRequest& req) {
  gate_->Run([&] {
    for (const auto& p : localParticipant_->TrackPublications()) {
      if (p->SID() != req.sid()) continue;
      auto pub = std::dynamic_pointer_cast<LocalTrackPublication>(p);
      if (!pub) continue;
      // May run after this call has returned, so it copies the flag out of the request, holds the
      // gate rather than the room, and enters the gate anew.
      localParticipant_->afterAnnounced(req.sid(), [gate = gate_, pub, muted = req.muted()] {
        gate->Run([&] { pub->setMuted(muted, true); });
      });
    }
  });
}

void Room::OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse& res) {
  gate_->Run([&] {
    // Holds the room weakly, so a waiting step does not keep it alive; if the room has gone by
    // then, nothing is left to unpublish.
    localParticipant_->afterAnnounced(res.track_sid(), [weak = weak_from_this(), sid = res.track_sid()] {
      auto room = weak.lock();
      if (!room) return;
      room->gate_->Run([&] {
        if (auto err = room->localParticipant_->UnpublishTrack(sid)) {
          room->serverLog().Errorw("could not unpublish track", err, "trackID", core::Wire(sid));
        }
      });
    });
  });
}

void Room::OnLocalTrackSubscribed(const pb::TrackSubscribed& res) {
  gate_->Run([&] {
    auto pub = localParticipant_->getLocalPublication(res.track_sid());
    if (!pub) {
      serverLog().Debugw("received track subscribed for unknown track", "trackID", core::Wire(res.track_sid()));
      return;
    }
    // No gate_->Run is needed around this body, since raise enters the gate itself.
    localParticipant_->afterAnnounced(res.track_sid(), [weak = weak_from_this(), pub] {
      if (auto room = weak.lock()) room->raise(&RoomCallback::OnLocalTrackSubscribed, pub, room->localParticipant_);
    });
  });
}

void Room::OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& update) {
  gate_->Run([&] { localParticipant_->handleSubscribedQualityUpdate(update); });
}

void Room::OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& update) {
  gate_->Run([&] { localParticipant_->handleSubscribedAudioCodecUpdate(update); });
}

// ---- data and transcriptions ----

void Room::OnDataPacket(const std::string& identity, std::shared_ptr<ruzodoz::DataPacket> packet) {
  gate_->Run([&] {
    if (identity == localParticipant_->Identity()) return;
    auto rp = GetParticipantByIdentity(identity);
    // For an unknown sender rp is null, and the callback gets the identity with no participant.
    // The lambda below captures params by reference, so a topic filled in later reaches both
    // deliveries.
    DataReceiveParams params{rp, identity, ""};
    // A known sender's raise reaches the room's record too: each record hears a packet once.
    auto deliver = [&](auto field, const auto& value) {
      if (rp) {
        rp->raise(field, value, params);
      } else {
        raise(field, value, params);
      }
    };
    // A user packet is told twice, first as OnDataReceived and then as OnDataPacket, both with its
    // topic. Other kinds reach only OnDataPacket, with an empty topic.
    if (auto user = std::dynamic_pointer_cast<UserDataPacket>(packet)) {
      params.Topic = user->Topic;
      deliver(&ParticipantCallback::OnDataReceived, user->Payload);
    }
    deliver(&ParticipantCallback::OnDataPacket, packet);
  });
}

void Room::OnTranscription(const pb::Transcription& t) {
  gate_->Run([&] {
    std::shared_ptr<Participant> participant;
    std::shared_ptr<TrackPublication> publication;
    if (t.transcribed_participant_identity() == localParticipant_->Identity()) {
      participant = localParticipant_;
      // Null when no publication has this track ID; the transcription is still delivered, just
      // without one. An unknown remote participant, by contrast, drops it.
      publication = localParticipant_->getLocalPublication(t.track_id());
    } else {
      auto rp = GetParticipantByIdentity(t.transcribed_participant_identity());
      if (!rp) {
        serverLog().Debugw("received transcription for unknown participant", "participant",
                           core::Wire(t.transcribed_participant_identity()));
        return;
      }
      participant = rp;
      publication = std::dynamic_pointer_cast<RemoteTrackPublication>(rp->getPublication(t.track_id()));
    }
    std::vector<TranscriptionSegment> segments;
    for (const auto& s : t.segments()) {
      segments.push_back({s.id(), s.text(), s.language(), s.start_time(), s.end_time(), s.final()});
    }
    raise(&RoomCallback::OnTranscriptionReceived, segments, participant, publication);
  });
}

}  // namespace ruzodoz
