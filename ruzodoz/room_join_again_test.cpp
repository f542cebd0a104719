// A room asked to join again, against the development server on loopback: while it joins, once
// it has joined, once it is torn down, and after a join refused for its options.
#include <gtest/gtest.h>

#include <future>

#include "auth/accesstoken.h"
#include "ruzodoz/room.h"
#include "ruzodoz/room_data_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// These tests bring a room to some point of its life and then ask it to join again. Ways builds
// the public join calls for one identity, ExpectEveryJoinRefused runs them against a room and
// compares the error and the server's join history, and ExpectSessionKept checks that a session
// still stands and carries data. The last test uses Ways directly, because there the first join
// has to stay pending while the others are tried.
class RoomJoinAgainTest : public testing::RoomDataTest {
 protected:
  struct Way {
    const char* name;
    std::function<core::Error(Room&)> join;
  };

  // Every public way of joining, as `identity`.
  std::vector<Way> Ways(const std::string& identity) const {
    auth::VideoGrant grant;
    grant.RoomJoin = true;
    grant.Room = "room";
    auto jwt = auth::AccessToken(kKey, kSecret).SetIdentity(identity).SetVideoGrant(grant).ToJWT();
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function returning a
    // vector cannot do.
    EXPECT_TRUE(jwt);
    const std::string url = server_->URL(), token = jwt ? *jwt : "";
    const ConnectInfo info = Info(identity);
    // The lambdas capture by value, since they run after this function's locals are gone.
    return {
        {"Join", [=](Room& r) { return r.Join(url, info); }},
        {"JoinWithToken", [=](Room& r) { return r.JoinWithToken(url, token); }},
        {"JoinWithContext", [=](Room& r) { return r.JoinWithContext(core::Background(), url, info); }},
        {"JoinWithContextAndToken",
         [=](Room& r) { return r.JoinWithContextAndToken(core::Background(), url, token); }},
    };
  }

  // Each way of joining `room` again fails at once with `want`, and none reaches the server.
  void ExpectEveryJoinRefused(Room& room, const std::string& identity, const core::Error& want) {
    // Taken as a baseline because joins made earlier by the test are in the history too: with bob
    // and alice joined it is 2, and must still be 2 after the four refusals.
    const size_t joins = server_->History("room").size();
    for (const auto& way : Ways(identity)) {
      SCOPED_TRACE(way.name);
      const auto start = core::SteadyNow();
      auto err = way.join(room);
      EXPECT_TRUE(core::Is(err, want)) << err.Text();
      EXPECT_LT(core::SteadyNow() - start, 2s) << "not refused at once";
    }
    EXPECT_EQ(server_->History("room").size(), joins) << "a refused join reached the server";
  }

  // `room` is the one session the server keeps for `identity`, under `sid`, and data goes
  // through it to `to`.
  void ExpectSessionKept(const std::shared_ptr<Room>& room, const std::string& identity, const std::string& sid,
                         const testing::Member& to) {
    EXPECT_EQ(room->ConnectionState(), ConnectionStateConnected);
    EXPECT_EQ(room->LocalParticipant()->SID(), sid);
    // Comparing the whole list catches both a session replaced by another SID and a second one
    // standing beside the first.
    std::vector<std::string> listed;
    for (const auto& p : server_->Participants("room")) {
      if (p.identity() == identity) listed.push_back(p.sid());
    }
    EXPECT_EQ(listed, std::vector<std::string>{sid}) << "the server keeps another session";
    testing::Member from;
    from.room = room;
    WaitDataPath(from, to);
  }
};

TEST_F(RoomJoinAgainTest, AJoinOnAJoinedRoomIsRefusedAndTheSessionGoesOn) {
  auto bob = Join("bob");
  auto alice = Join("alice");
  ASSERT_TRUE(alice.room && bob.room);
  // Read before the refused joins, so that a SID changed by one of them shows.
  const std::string sid = alice.lp().SID();
  ASSERT_FALSE(sid.empty());
  ExpectEveryJoinRefused(*alice.room, "alice", ErrAlreadyJoined);
  ExpectSessionKept(alice.room, "alice", sid, bob);
}

// A room torn down stays so, whatever ended it.
TEST_F(RoomJoinAgainTest, AJoinOnATornDownRoomIsRefused) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Room>(const std::string& identity)> tearDown;
  };
  const std::vector<Case> cases = {
      {"disconnected after its join",
       [&](const std::string& identity) {
         // A null room is passed on as it is; the ASSERT in the loop below then ends the test.
         auto room = Connect(identity);
         if (room) room->Disconnect();
         return room;
       }},
      {"disconnected before any join",
       [&](const std::string&) {
         auto room = NewRoom(nullptr, Loopback());
         room->Disconnect();
         return room;
       }},
      {"its join failed on the way",
       [&](const std::string& identity) {
         auto room = NewRoom(nullptr, Loopback());
         // The join has to return an error here; success would leave nothing torn down to test.
         EXPECT_TRUE(room->Join("ws://127.0.0.1:1", Info(identity), {WithConnectTimeout(1s)}));
         return room;
       }},
      {"removed by the server",
       [&](const std::string& identity) {
         auto room = Connect(identity);
         if (!room) return room;
         EXPECT_FALSE(server_->SendLeave(identity, pb::LeaveRequest::DISCONNECT, pb::PARTICIPANT_REMOVED));
         // The leave arrives asynchronously. Without this wait the next joins could find the room
         // still connected and get ErrAlreadyJoined instead of ErrEngineClosed.
         EXPECT_TRUE(Eventually([&] { return room->ConnectionState() == ConnectionStateDisconnected; }));
         return room;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate identity for each case, p1 to p4, so that the participant check at the end of a
    // round cannot be answered by another round's session.
    const std::string identity = "p" + std::to_string(++n);
    auto room = c.tearDown(identity);
    ASSERT_TRUE(room);
    ExpectEveryJoinRefused(*room, identity, ErrEngineClosed);
    EXPECT_EQ(room->ConnectionState(), ConnectionStateDisconnected);
    EXPECT_TRUE(Eventually([&] { return !server_->Participant(identity); })) << "the room stays in the server's";
  }
}

// A join refused for its options or its token before it began changes nothing: the room joins
// afterwards as a new one does, with only the options of that join (none logs to the refused
// join's logger).
TEST_F(RoomJoinAgainTest, AJoinRefusedForItsOptionsLeavesTheRoomFreeToJoin) {
  auto refusedLog = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  auto noSecret = Info("alice");
  noSecret.APISecret = "";
  struct Case {
    const char* name;
    ConnectInfo info;
    std::vector<ConnectOption> opts;
    std::string wantText;
  };
  const std::vector<Case> cases = {
      {"tracks without one peer connection", Info("alice"),
       {WithLogger(core::Logger(refusedLog)), WithTrack(nullptr, TrackPublicationOptions{})},
       ErrPublishRequiresSinglePC.Text()},
      {"no API secret", noSecret, {WithLogger(core::Logger(refusedLog))}, "missing API key or secret key"},
  };
  auto bob = Join("bob");
  // One room serves both cases and the final join, so each refusal also has to leave it usable for
  // the next.
  auto room = NewRoom(nullptr, Loopback());
  rooms_.push_back(room);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = room->Join(server_->URL(), c.info, c.opts);
    EXPECT_EQ(err.Text(), c.wantText);
    // A torn-down room reports this state as well; only the join after the loop tells the two
    // apart.
    EXPECT_EQ(room->ConnectionState(), ConnectionStateDisconnected);
  }
  // The one entry is bob's.
  EXPECT_EQ(server_->History("room").size(), 1u) << "a refused join reached the server";
  auto err = room->Join(server_->URL(), Info("alice"));
  ASSERT_FALSE(err) << err.Text();
  ExpectSessionKept(room, "alice", room->LocalParticipant()->SID(), bob);
  // Covers the refused joins themselves too: the sink is still empty after both refusals and the
  // successful join.
  EXPECT_EQ(refusedLog->Dump(), "") << "a refused join's logger stayed";
}

// The server holds the first join's response, so every other join comes while it is in progress.
TEST_F(RoomJoinAgainTest, OfJoinsAtOnceTheFirstProceedsAndTheRoomIsTheSessionKept) {
  auto bob = Join("bob");
  ASSERT_TRUE(bob.room);
  // Must come before the first join starts, or the server could answer it at once.
  server_->HoldJoins("alice");
  auto room = NewRoom(nullptr, Loopback());
  rooms_.push_back(room);
  auto first = std::async(std::launch::async, [room, url = server_->URL()] {
    // Longer than the four later joins can take together, 4 x 3s = 12s, so the first does not time
    // out while held.
    return room->Join(url, Info("alice"), {WithConnectTimeout(20s)});
  });
  // Once the server has logged the hold, the first join is known to be in progress; earlier, one
  // of the others might have got in first.
  ASSERT_TRUE(Eventually([&] { return !serverLog_->Find("holding back join (test control)").empty(); }));
  for (const auto& way : Ways("alice")) {
    SCOPED_TRACE(way.name);
    // Run on its own thread so that a join that blocks shows up as a timed-out wait.
    auto second = std::async(std::launch::async, [room, join = way.join] { return join(*room); });
    ASSERT_EQ(second.wait_for(3s), std::future_status::ready) << "the second join waited";
    auto err = second.get();
    EXPECT_TRUE(core::Is(err, ErrAlreadyJoined)) << err.Text();
    // A zero wait only polls: timeout means that the first join is still running.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first join ended while held";
  }
  EXPECT_EQ(serverLog_->Find("holding back join (test control)").size(), 1u) << "another join reached the server";
  server_->HoldJoins("alice", false);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  auto err = first.get();
  ASSERT_FALSE(err) << err.Text();
  // Each comparison adds 0 or 1, so bob's entry does not count.
  size_t joins = 0;
  for (const auto& r : server_->History("room")) joins += r.Identity == "alice";
  EXPECT_EQ(joins, 1u);
  ExpectSessionKept(room, "alice", room->LocalParticipant()->SID(), bob);
}

}  // namespace
}  // namespace ruzodoz
