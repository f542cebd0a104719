/*
 * Checks the no-op defaults and the merging of callback records against a table of all their
 * fields. Each table entry can set its field to a callback that writes the field's name into a
 * string, and can call the field with placeholder arguments. The tests merge a record into a fresh
 * one, call the fields and see from the string which callback ran.
 */
#include "ruzodoz/callback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ruzodoz {
namespace {

// Sets one field of a record to a callback that notes `name` in `hit`.
struct Field {
  std::string name;
  std::function<void(RoomCallback&, std::string* hit)> set;
  std::function<void(const RoomCallback&)> call;
};

std::vector<Field> AllFields() {
  // The returned callback accepts any arguments and keeps the raw hit pointer, so the string must
  // outlive the record it is set on.
  auto note = [](std::string* hit, std::string name) { return [hit, name](auto&&...) { *hit = name; }; };
  std::vector<Field> f;
// The field name serves as both the member and, through #name, the text to compare; the remaining
// macro arguments are passed when the field is called.
#define RUZO_FIELD(name, ...)                                                  \
  f.push_back({#name, [note](RoomCallback& r, std::string* hit) { r.name = note(hit, #name); }, \
               [](const RoomCallback& r) { r.name(__VA_ARGS__); }})
  RUZO_FIELD(OnDisconnected);
  RUZO_FIELD(OnDisconnectedWithReason, "x");
  RUZO_FIELD(OnParticipantConnected, nullptr);
  RUZO_FIELD(OnParticipantDisconnected, nullptr);
  RUZO_FIELD(OnActiveSpeakersChanged, {});
  RUZO_FIELD(OnRoomMetadataChanged, "m");
  RUZO_FIELD(OnRecordingStatusChanged, true);
  RUZO_FIELD(OnRoomMoved, "r", "t");
  RUZO_FIELD(OnReconnecting);
  RUZO_FIELD(OnReconnected);
  RUZO_FIELD(OnLocalTrackSubscribed, nullptr, nullptr);
  RUZO_FIELD(OnLocalTrackPublished, nullptr, nullptr);
  RUZO_FIELD(OnLocalTrackUnpublished, nullptr, nullptr);
  RUZO_FIELD(OnTrackMuted, nullptr, nullptr);
  RUZO_FIELD(OnTrackUnmuted, nullptr, nullptr);
  RUZO_FIELD(OnMetadataChanged, "old", nullptr);
  RUZO_FIELD(OnAttributesChanged, {}, nullptr);
  RUZO_FIELD(OnIsSpeakingChanged, nullptr);
  RUZO_FIELD(OnConnectionQualityChanged, pb::ConnectionQualityInfo(), nullptr);
  RUZO_FIELD(OnTrackSubscribed, nullptr, nullptr, nullptr);
  RUZO_FIELD(OnTrackUnsubscribed, nullptr, nullptr, nullptr);
  RUZO_FIELD(OnTrackSubscriptionFailed, "TR_x", nullptr);
  RUZO_FIELD(OnTrackPublished, nullptr, nullptr);
  RUZO_FIELD(OnTrackUnpublished, nullptr, nullptr);
  RUZO_FIELD(OnDataReceived, "data", DataReceiveParams{});
  RUZO_FIELD(OnDataPacket, nullptr, DataReceiveParams{});
  RUZO_FIELD(OnTranscriptionReceived, {}, nullptr, nullptr);
#undef RUZO_FIELD
  return f;
}

TEST(CallbackRecords, DefaultsAreEveryFieldAndDoNothing) {
  auto cb = NewRoomCallback();
  for (const auto& f : AllFields()) {
    SCOPED_TRACE(f.name);
    f.call(cb);  // an empty std::function would throw
  }
}

TEST(CallbackRecords, MergingOneFieldReplacesOnlyThatField) {
  const auto fields = AllFields();
  // 11 room fields and 16 participant fields. A new field needs an entry in AllFields and a higher
  // count here.
  ASSERT_EQ(fields.size(), 27u);
  for (const auto& chosen : fields) {
    SCOPED_TRACE(chosen.name);
    std::string hit;
    RoomCallback given;  // every other field absent
    chosen.set(given, &hit);
    auto room = NewRoomCallback();
    room.Merge(&given);
    for (const auto& f : fields) {
      // A no-op leaves hit alone, so it is cleared before each call; otherwise the chosen name
      // would linger and the next field would seem to have been replaced too.
      hit.clear();
      f.call(room);
      EXPECT_EQ(hit, f.name == chosen.name ? chosen.name : "") << f.name;
    }
  }
}

TEST(CallbackRecords, AbsentRecordLeavesDefaults) {
  auto room = NewRoomCallback();
  room.Merge(nullptr);
  // Unlike the null record, this one goes through the overlay, with each field found empty.
  RoomCallback empty;
  room.Merge(&empty);
  for (const auto& f : AllFields()) f.call(room);
}

TEST(CallbackRecords, LaterChangesToTheGivenRecordDoNotReachTheMergedOne) {
  std::string hit;
  RoomCallback given;
  given.OnReconnected = [&] { hit = "first"; };
  auto room = NewRoomCallback();
  room.Merge(&given);
  // Merge copied the std::function, so this assignment touches the given record alone.
  given.OnReconnected = [&] { hit = "second"; };
  room.OnReconnected();
  EXPECT_EQ(hit, "first");
}

TEST(CallbackRecords, ParticipantMergeOverlaysPresentFieldsOnly) {
  std::string order;
  ParticipantCallback base = NewParticipantCallback();
  base.OnTrackMuted = [&](auto, auto) { order += "base "; };
  ParticipantCallback other;
  other.OnTrackUnmuted = [&](auto, auto) { order += "other "; };
  // Only OnTrackUnmuted is set in other, so the base callback for OnTrackMuted has to survive.
  base.Merge(other);
  base.OnTrackMuted(nullptr, nullptr);
  base.OnTrackUnmuted(nullptr, nullptr);
  EXPECT_EQ(order, "base other ");
}

}  // namespace
}  // namespace ruzodoz
