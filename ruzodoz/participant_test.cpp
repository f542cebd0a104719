/*
 * Checks how a remote participant turns successive server descriptions into state and callbacks.
 * The participant tests build a fresh fixture, push hand-made descriptions or media in through
 * ModelTestAccess, and compare the lines that the recording callbacks wrote to a shared log. The
 * last test calls attributeChanges directly. Descriptions are compared with the one already held,
 * so the order of the calls and their version numbers decide what a test sees.
 */
#include "ruzodoz/participant.h"

#include <gtest/gtest.h>

#include <thread>

#include "ruzodoz/model_testaccess.h"
#include "ruzodoz/remoteparticipant.h"
#include "ruzodoz/room_testutil.h"

namespace ruzodoz {

namespace {

using namespace std::chrono_literals;
using testing::EventLog;

// The defaults let a case give just a SID: {"TR_a"} is an unmuted camera video track.
struct TrackSpec {
  std::string sid;
  pb::TrackType type = pb::VIDEO;
  bool muted = false;
  pb::TrackSource source = pb::CAMERA;
};

// Identity is fixed, while name, kind and permission stay unset, so a test that needs them sets
// them on the result. Empty attrs leave the attribute map empty, which is how a case says that the
// attributes were dropped.
pb::ParticipantInfo Info(std::string sid, uint32_t version, std::vector<TrackSpec> tracks = {},
                         std::string metadata = "", std::map<std::string, std::string> attrs = {}) {
  pb::ParticipantInfo pi;
  pi.set_sid(std::move(sid));
  pi.set_identity("alice");
  pi.set_version(version);
  pi.set_metadata(std::move(metadata));
  for (const auto& [k, v] : attrs) (*pi.mutable_attributes())[k] = v;
  for (const auto& t : tracks) {
    auto* ti = pi.add_tracks();
    ti->set_sid(t.sid);
    ti->set_type(t.type);
    ti->set_muted(t.muted);
    ti->set_source(t.source);
  }
  return pi;
}

// The log is shared with the room callback that writes to it, and the gate is the one handed to
// the participant, so a test can close it to silence that participant.
struct ModelFixture {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  testing::RecordingEngine engine = testing::RecordingEngine::Make();
  std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
  std::shared_ptr<RemoteParticipant> rp;

  ModelFixture() {
    auto cb = std::make_shared<RoomCallback>(testing::RecordingRoomCallback(log));
    rp = newRemoteParticipant(cb, engine.engine, nullptr, core::Logger(), gate);
  }
};

// One description after another on the same participant; each step lists the callbacks it
// raises, in order.
TEST(RemoteParticipantModel, DescriptionDiffs) {
  struct Step {
    pb::ParticipantInfo info;
    std::vector<std::string> events;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Within a step the events come as metadata, attributes, then tracks in the order of the
  // description, with tracks that are gone last. Version 2 of the second case shows it: TR_b is
  // unmuted, TR_c is new, and after them the missing TR_a is unpublished. A track first seen muted
  // raises no muted event.
  const std::vector<Case> cases = {
      {"first description: metadata from empty, tracks published whatever their mute",
       {{Info("PA_1", 1, {{"TR_a"}, {"TR_b", pb::AUDIO, true}}, "m1"),
         {"room:metadata(->m1)", "room:published(TR_a)", "room:published(TR_b)"}}}},
      {"track added, removed, muted and unmuted in one description",
       {{Info("PA_1", 1, {{"TR_a"}, {"TR_b", pb::AUDIO, true}}), {"room:published(TR_a)", "room:published(TR_b)"}},
        {Info("PA_1", 2, {{"TR_b", pb::AUDIO, false}, {"TR_c"}}),
         {"room:unmuted(TR_b)", "room:published(TR_c)", "room:unpublished(TR_a)"}},
        {Info("PA_1", 3, {{"TR_b", pb::AUDIO, true}, {"TR_c"}}), {"room:muted(TR_b)"}}}},
      {"a stale version with the same SID is ignored; the same version is applied",
       {{Info("PA_1", 5, {{"TR_a"}}, "m"), {"room:metadata(->m)", "room:published(TR_a)"}},
        {Info("PA_1", 4, {}, "stale"), {}},
        {Info("PA_1", 5, {{"TR_a"}}, "same"), {"room:metadata(m->same)"}}}},
      {"a lower version under a new SID is applied (the participant rejoined)",
       {{Info("PA_1", 7, {{"TR_a"}}), {"room:published(TR_a)"}},
        {Info("PA_2", 1, {{"TR_z"}}), {"room:published(TR_z)", "room:unpublished(TR_a)"}}}},
      {"attributes changed, added and dropped",
       {{Info("PA_1", 1, {}, "", {{"a", "1"}, {"b", "2"}}), {"room:attributes(a=1,b=2)"}},
        {Info("PA_1", 2, {}, "", {{"a", "1"}, {"b", "3"}, {"c", "4"}}), {"room:attributes(b=3,c=4)"}},
        {Info("PA_1", 3), {"room:attributes(a=,b=,c=)"}}}},
      {"an empty value is no change from absent, but dropping it is reported",
       {{Info("PA_1", 1, {}, "", {{"k", ""}}), {}},
        {Info("PA_1", 2), {"room:attributes(k=)"}}}},
      {"a description that changes nothing raises nothing",
       {{Info("PA_1", 1, {{"TR_a"}}, "m", {{"a", "1"}}),
         {"room:metadata(->m)", "room:attributes(a=1)", "room:published(TR_a)"}},
        {Info("PA_1", 2, {{"TR_a"}}, "m", {{"a", "1"}}), {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps of a case share one participant, since each is compared with what the step before
    // left. A new one per case holds no version yet, so version 1 is not stale after a case that
    // ended at 5.
    ModelFixture f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      f.log->Clear();
      ModelTestAccess::UpdateInfo(*f.rp, c.steps[i].info);
      EXPECT_EQ(f.log->Lines(), c.steps[i].events);
    }
  }
}

TEST(RemoteParticipantModel, StateFollowsTheHeldDescription) {
  ModelFixture f;
  auto pi = Info("PA_1", 3, {{"TR_cam", pb::VIDEO, false, pb::CAMERA}, {"TR_mic", pb::AUDIO, true, pb::MICROPHONE}});
  pi.set_name("Alice");
  pi.set_kind(pb::ParticipantInfo::AGENT);
  pi.mutable_permission()->set_can_publish(true);
  ModelTestAccess::UpdateInfo(*f.rp, pi);

  EXPECT_EQ(f.rp->SID(), "PA_1");
  EXPECT_EQ(f.rp->Identity(), "alice");
  EXPECT_EQ(f.rp->Name(), "Alice");
  EXPECT_EQ(f.rp->Kind(), ParticipantAgent);
  EXPECT_FALSE(f.rp->Attributes().has_value());
  EXPECT_EQ(f.rp->TrackPublications().size(), 2u);
  EXPECT_TRUE(f.rp->IsCameraEnabled());
  EXPECT_FALSE(f.rp->IsMicrophoneEnabled()) << "a muted microphone is not enabled";
  EXPECT_FALSE(f.rp->IsScreenShareEnabled()) << "no screen share publication";
  ASSERT_TRUE(f.rp->GetTrackPublication(pb::MICROPHONE));
  EXPECT_EQ(f.rp->GetTrackPublication(pb::MICROPHONE)->SID(), "TR_mic");
  EXPECT_EQ(f.rp->GetTrackPublication(pb::MICROPHONE)->Kind(), TrackKindAudio);

  auto perms = f.rp->Permissions();
  ASSERT_TRUE(perms);
  // Changing the returned message and asking again tells a copy from a view of the held one.
  perms->set_can_publish(false);
  EXPECT_TRUE(f.rp->Permissions()->can_publish()) << "Permissions hands out a copy";
  EXPECT_EQ(f.rp->DisconnectReason(), pb::UNKNOWN_REASON);
}

TEST(RemoteParticipantModel, OwnRecordRunsBeforeTheRoomsAndSpeakingReportsChangesOnly) {
  ModelFixture f;
  // Set before the first description, or own:published(TR_a) would be missing. Both callbacks
  // write to one log, so their relative order shows, and the prefix tells them apart.
  f.rp->SetCallback(testing::RecordingRoomCallback(f.log, "own:"));
  ModelTestAccess::UpdateInfo(*f.rp, Info("PA_1", 1, {{"TR_a"}}));
  ModelTestAccess::UpdateInfo(*f.rp, Info("PA_1", 2, {{"TR_a", pb::VIDEO, true}}));
  ModelTestAccess::SetSpeaking(*f.rp, false);  // not speaking already: nothing
  ModelTestAccess::SetSpeaking(*f.rp, true);
  ModelTestAccess::SetSpeaking(*f.rp, true);
  EXPECT_EQ(f.log->Lines(),
            (std::vector<std::string>{"own:published(TR_a)", "room:published(TR_a)", "own:muted(TR_a)",
                                      "room:muted(TR_a)", "own:speaking(true)", "room:speaking(true)"}));
}

TEST(RemoteParticipantModel, LeavingDropsPublicationsWithoutUnpublishedEvents) {
  ModelFixture f;
  ModelTestAccess::UpdateInfo(*f.rp, Info("PA_1", 1, {{"TR_a"}, {"TR_b"}}));
  f.log->Clear();
  ModelTestAccess::UnpublishAll(*f.rp);
  EXPECT_TRUE(f.rp->TrackPublications().empty());
  EXPECT_TRUE(f.log->Lines().empty()) << "no media was bound, and leaving is no unpublish";
}

TEST(RemoteParticipantModel, MediaForATrackNeverDescribedFailsAfterTheWait) {
  ModelFixture f;
  ModelTestAccess::UpdateInfo(*f.rp, Info("PA_1", 1));
  // Taken before the media is added, so the measured time cannot come out shorter than the wait
  // itself.
  const auto start = std::chrono::steady_clock::now();
  ModelTestAccess::AddMedia(*f.rp, nullptr, "TR_never", nullptr);
  EXPECT_TRUE(f.log->Lines().empty()) << "the wait runs on a task of its own";
  ASSERT_TRUE(f.log->WaitFor("room:subscriptionFailed(TR_never)", 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, RemoteParticipant::kBindWait);
}

TEST(RemoteParticipantModel, NothingIsDeliveredOnceTheGateCloses) {
  ModelFixture f;
  ModelTestAccess::UpdateInfo(*f.rp, Info("PA_1", 1, {{"TR_a"}}));
  // Starts a wait that is still pending when the gate closes; TR_late is in no description, so
  // nothing ends it by binding.
  ModelTestAccess::AddMedia(*f.rp, nullptr, "TR_late", nullptr);
  f.gate->Close();
  // Cleared after the gate closes, so the earlier published line goes and whatever shows up later
  // got through a closed gate. With the gate open, the next description would raise a metadata and
  // an unpublished event.
  f.log->Clear();
  ModelTestAccess::UpdateInfo(*f.rp, Info("PA_1", 2, {}, "m"));
  EXPECT_TRUE(f.rp->TrackPublications().empty()) << "the model still follows the description";
  // Gives the pending task several poll intervals in which a wrong delivery could show up.
  std::this_thread::sleep_for(RemoteParticipant::kBindPoll * 4);
  EXPECT_TRUE(f.log->Lines().empty());
}

TEST(AttributeChanges, Table) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::optional<M> before;
    M after;
    M want;
  };
  // An absent key compares as an empty value, so adding e with "" is no change, while a key that
  // is gone is reported with "" even if it was empty before. In the fourth row a is equal and left
  // out, b has a new value and c is new.
  const std::vector<Case> cases = {
      {std::nullopt, {}, {}},
      {std::nullopt, {{"a", "1"}}, {{"a", "1"}}},
      {M{{"a", "1"}}, {{"a", "1"}}, {}},
      {M{{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}, {"c", "4"}}, {{"b", "3"}, {"c", "4"}}},
      {M{{"a", "1"}}, {}, {{"a", ""}}},
      {std::nullopt, {{"e", ""}}, {}},
      {M{{"e", ""}}, {}, {{"e", ""}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    google::protobuf::Map<std::string, std::string> after(cases[i].after.begin(), cases[i].after.end());
    EXPECT_EQ(attributeChanges(cases[i].before, after), cases[i].want);
  }
}

}  // namespace
}  // namespace ruzodoz
