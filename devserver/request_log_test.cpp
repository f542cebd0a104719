/*
 * Checks the request log through its public methods: requests are built by hand, recorded, and
 * read back as messages and as JSON. The tests cover separation by room and identity, arrival
 * order, the limits on requests and participants, and a log with no capacity. Each test makes its
 * own log, so they share no state.
 */
#include "devserver/request_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ruzodoz::devserver {
namespace {

pb::SignalRequest Leave(pb::DisconnectReason reason) {
  pb::SignalRequest r;
  r.mutable_leave()->set_reason(reason);
  return r;
}

// The marker travels in a repeated string field, which lets a test tell which sync state was kept.
pb::SignalRequest Sync(const std::string& marker) {
  pb::SignalRequest r;
  r.mutable_sync_state()->add_track_sids_disabled(marker);
  return r;
}

// One identity has two sessions in r1 and one in r2, so the lookups must join sessions within a
// room yet keep the rooms apart. Bob's sync state is recorded last and must not show up in alice's
// results.
TEST(RequestLog, KeepsEveryLeaveAndTheLastSyncStatePerParticipant) {
  RequestLog log;
  pb::SignalRequest offer;
  offer.mutable_offer()->set_sdp("v=0");
  log.Record("r1", "alice", "PA_1", offer);
  log.Record("r1", "alice", "PA_1", Sync("first"));
  log.Record("r1", "alice", "PA_1", Leave(pb::UNKNOWN_REASON));
  log.Record("r1", "alice", "PA_2", Sync("second"));
  log.Record("r1", "alice", "PA_2", Leave(pb::CLIENT_INITIATED));
  log.Record("r2", "alice", "PA_3", Leave(pb::DUPLICATE_IDENTITY));
  log.Record("r1", "bob", "PA_4", Sync("bob"));

  struct Case {
    std::string room;
    std::vector<std::string> sids;
    std::string sync;
  };
  // An empty sync means none is expected. The last row asks for all rooms: the three leaves come
  // in room order, and "second" wins because r2 recorded no sync state.
  const Case cases[] = {{"r1", {"PA_1", "PA_2"}, "second"}, {"r2", {"PA_3"}, ""}, {"", {"PA_1", "PA_2", "PA_3"}, "second"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("room \"" + c.room + "\"");
    std::vector<std::string> sids;
    for (const auto& l : log.Leaves("alice", c.room)) sids.push_back(l.ParticipantSID);
    EXPECT_EQ(sids, c.sids);
    auto sync = log.LastSyncState("alice", c.room);
    if (c.sync.empty()) {
      EXPECT_FALSE(sync);
    } else {
      ASSERT_TRUE(sync);
      EXPECT_EQ(sync->track_sids_disabled(0), c.sync);
    }
  }
  // Index 1 is the leave of the second session, so this checks that the message is stored along
  // with its sid.
  EXPECT_EQ(log.Leaves("alice", "r1")[1].Leave.reason(), pb::CLIENT_INITIATED);
  EXPECT_TRUE(log.Leaves("carol", "").empty());
  EXPECT_EQ(log.LastSyncState("bob", "")->track_sids_disabled(0), "bob");
  ASSERT_EQ(log.PublisherOffers("alice", "r1").size(), 1u);
  EXPECT_EQ(log.PublisherOffers("alice", "r1")[0].sdp(), "v=0");
  EXPECT_TRUE(log.PublisherOffers("alice", "r2").empty());

  auto j = nlohmann::json::parse(log.JSON("alice", "r1"));
  ASSERT_EQ(j["leaves"].size(), 2u);
  EXPECT_EQ(j["leaves"][1]["participant_sid"], "PA_2");
  EXPECT_EQ(j["leaves"][1]["leave"]["reason"], "CLIENT_INITIATED");
  // The field was never set; it appears because the JSON includes default values.
  EXPECT_EQ(j["leaves"][1]["leave"]["can_reconnect"], false);
  EXPECT_EQ(j["sync_state"]["track_sids_disabled"][0], "second");
  EXPECT_TRUE(nlohmann::json::parse(log.JSON("carol", ""))["sync_state"].is_null());
}

TEST(RequestLog, KeepsAddTrackRequestsInArrivalOrder) {
  RequestLog log;
  for (const char* cid : {"TR_a", "TR_b"}) {
    pb::SignalRequest r;
    r.mutable_add_track()->set_cid(cid);
    log.Record("r", "alice", "PA_1", r);
  }
  // Carries a sid as well as a cid, the form that announces a further codec of a published track.
  // It has to be kept as a third request, not merged with an earlier one.
  pb::SignalRequest backup;
  backup.mutable_add_track()->set_cid("TR_c");
  backup.mutable_add_track()->set_sid("TR_srv");
  log.Record("r", "alice", "PA_1", backup);
  auto reqs = log.AddTrackRequests("alice", "r");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].cid(), "TR_a");
  EXPECT_EQ(reqs[2].sid(), "TR_srv");
  EXPECT_TRUE(log.AddTrackRequests("bob", "").empty());
  // Add-track requests must not leak into the list of leaves.
  EXPECT_TRUE(log.Leaves("alice", "r").empty());
  auto j = nlohmann::json::parse(log.JSON("alice", "r"));
  ASSERT_EQ(j["add_tracks"].size(), 3u);
  EXPECT_EQ(j["add_tracks"][2]["sid"], "TR_srv");
}

TEST(RequestLog, StaysSmallWhateverAClientSends) {
  RequestLog log;
  pb::SignalRequest add;
  add.mutable_add_track()->set_cid("TR_x");
  // The session sid changes each round but is not part of the key, so all 2000 requests land in
  // one entry and only the limit of 64 per list holds them back.
  for (int i = 0; i < 1000; ++i) {
    log.Record("r", "alice", "PA_" + std::to_string(i), Leave(pb::CLIENT_INITIATED));
    log.Record("r", "alice", "PA_" + std::to_string(i), add);
  }
  EXPECT_EQ(log.AddTrackRequests("alice", "r").size(), 64u);
  auto leaves = log.Leaves("alice", "r");
  ASSERT_EQ(leaves.size(), 64u);
  // PA_936 to PA_999 remain; a log that stopped accepting at 64 would end with PA_63.
  EXPECT_EQ(leaves.back().ParticipantSID, "PA_999") << "the newest are kept";
  for (int i = 0; i < 5000; ++i) log.Record("r", "id" + std::to_string(i), "PA", Leave(pb::CLIENT_INITIATED));
  // The newest participants are kept, the ones before them forgotten.
  EXPECT_EQ(log.Leaves("id4999", "r").size(), 1u);
  // 5000 - 1024 = 3976, so id3976 to id4999 are kept and id3975 is the last one pushed out.
  const int oldestKept = 5000 - static_cast<int>(RequestLog::kParticipants);
  EXPECT_EQ(log.Leaves("id" + std::to_string(oldestKept), "r").size(), 1u);
  EXPECT_TRUE(log.Leaves("id" + std::to_string(oldestKept - 1), "r").empty());
  EXPECT_TRUE(log.Leaves("id0", "r").empty());
  // Alice was recorded before all of them, so she is the first to go: with id0 to id1022 she fills
  // the 1024 places, and id1023 evicts her.
  EXPECT_TRUE(log.Leaves("alice", "r").empty());
  // Requests of a participant already kept do not push anyone out.
  log.Record("r", "id4000", "PA", Sync("again"));
  // id4000 lies within the kept range. Had its request counted as a new participant, id3976, now
  // the oldest, would be gone.
  EXPECT_EQ(log.Leaves("id" + std::to_string(oldestKept), "r").size(), 1u);
}

// A log of no participants, the server's without its control interface, keeps nothing.
TEST(RequestLog, KeepsNothingWithoutParticipants) {
  // Three of the kinds Record would otherwise keep are sent, and each reader must still come back
  // empty.
  RequestLog log(0);
  pb::SignalRequest add;
  add.mutable_add_track()->set_cid("TR_x");
  log.Record("r", "alice", "PA_1", add);
  log.Record("r", "alice", "PA_1", Sync("s"));
  log.Record("r", "alice", "PA_1", Leave(pb::CLIENT_INITIATED));
  EXPECT_TRUE(log.AddTrackRequests("alice", "r").empty());
  EXPECT_FALSE(log.LastSyncState("alice", "r"));
  EXPECT_TRUE(log.Leaves("alice", "r").empty());
}

}  // namespace
}  // namespace ruzodoz::devserver
