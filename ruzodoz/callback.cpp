/*
 * Fills and merges callback records field by field through two tuples of member pointers, one for
 * the participant level and one for the room level. A fold over the tuple applies the same
 * assignment to each listed field, whatever its signature. A field added to a record must also be
 * added to its tuple, or it stays empty in a new record and is skipped by Merge.
 */
#include "ruzodoz/callback.h"

#include <tuple>

namespace ruzodoz {
namespace {

constexpr auto kParticipantFields = std::make_tuple(
    &ParticipantCallback::OnLocalTrackPublished, &ParticipantCallback::OnLocalTrackUnpublished,
    &ParticipantCallback::OnTrackMuted, &ParticipantCallback::OnTrackUnmuted,
    &ParticipantCallback::OnMetadataChanged, &ParticipantCallback::OnAttributesChanged,
    &ParticipantCallback::OnIsSpeakingChanged, &ParticipantCallback::OnConnectionQualityChanged,
    &ParticipantCallback::OnTrackSubscribed, &ParticipantCallback::OnTrackUnsubscribed,
    &ParticipantCallback::OnTrackSubscriptionFailed, &ParticipantCallback::OnTrackPublished,
    &ParticipantCallback::OnTrackUnpublished, &ParticipantCallback::OnDataReceived,
    &ParticipantCallback::OnDataPacket, &ParticipantCallback::OnTranscriptionReceived);

constexpr auto kRoomFields = std::make_tuple(
    &RoomCallback::OnDisconnected, &RoomCallback::OnDisconnectedWithReason,
    &RoomCallback::OnParticipantConnected, &RoomCallback::OnParticipantDisconnected,
    &RoomCallback::OnActiveSpeakersChanged, &RoomCallback::OnRoomMetadataChanged,
    &RoomCallback::OnRecordingStatusChanged, &RoomCallback::OnRoomMoved,
    &RoomCallback::OnReconnecting, &RoomCallback::OnReconnected,
    &RoomCallback::OnLocalTrackSubscribed);

template <typename Record, typename Fields>
void FillNoOps(Record& r, const Fields& fields) {
  // The generic lambda takes any arguments, so one expression fits the signature of each field.
  std::apply([&](auto... field) { ((r.*field = [](auto&&...) {}), ...); }, fields);
}

template <typename Record, typename Fields>
void Overlay(Record& to, const Record& from, const Fields& fields) {
  // An empty std::function tests false and leaves the target as it was. Both branches are cast to
  // void so that the conditional has one type.
  std::apply(
      [&](auto... field) {
        ((from.*field ? void(to.*field = from.*field) : void()), ...);
      },
      fields);
}

}  // namespace

void ParticipantCallback::Merge(const ParticipantCallback& other) {
  Overlay(*this, other, kParticipantFields);
}

void RoomCallback::Merge(const RoomCallback* other) {
  if (!other) return;
  Overlay(*this, *other, kRoomFields);
  // The qualified name is needed because RoomCallback::Merge hides the inherited one.
  ParticipantCallback::Merge(*other);
}

ParticipantCallback NewParticipantCallback() {
  ParticipantCallback cb;
  FillNoOps(cb, kParticipantFields);
  return cb;
}

RoomCallback NewRoomCallback() {
  RoomCallback cb;
  FillNoOps(cb, kRoomFields);
  FillNoOps(static_cast<ParticipantCallback&>(cb), kParticipantFields);
  return cb;
}

}  // namespace ruzodoz
