// Joining whole rooms against the development server on loopback.
#include <gtest/gtest.h>

#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;

using RoomJoinTest = testing::RoomServerTest;

TEST_F(RoomJoinTest, FailedJoinsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string url;  // empty: the server's
    ConnectInfo info;
    std::vector<ConnectOption> opts;
    std::string wantText;  // empty: any error
  };
  auto badSecret = Info("mallory");
  badSecret.APISecret = "not-the-secret-of-thirty-two-bytes!!";
  auto noSecret = Info("nobody");
  noSecret.APISecret = "";
  const std::vector<Case> cases = {
      {"no server listening", "ws://127.0.0.1:1", Info("a"), {WithConnectTimeout(2s)}, ""},
      {"token refused", "", badSecret, {}, ""},
      {"connection never comes up", "", Info("b"),
       {WithICETransportPolicy(webrtc::ICETransportPolicy::kRelay), WithConnectTimeout(1s)},
       "could not connect after timeout"},
      {"no API secret", "", noSecret, {}, "missing API key or secret key"},
      {"tracks without one peer connection", "", Info("c"),
       {WithTrack(nullptr, TrackPublicationOptions{})},
       "WithTrack requires WithSinglePeerConnection() to be enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = NewRoom(nullptr, Loopback());
    auto err = room->JoinWithContext(core::Background(), c.url.empty() ? server_->URL() : c.url, c.info, c.opts);
    ASSERT_TRUE(err);
    if (!c.wantText.empty()) {
      EXPECT_EQ(err.Text(), c.wantText);
    }
    EXPECT_EQ(room->ConnectionState(), ConnectionStateDisconnected);
    EXPECT_TRUE(room->GetRemoteParticipants().empty());
  }
  // A join that reached the network and failed tears the room down: SID() returns.
  auto room = NewRoom(nullptr, Loopback());
  ASSERT_TRUE(room->Join("ws://127.0.0.1:1", Info("d"), {WithConnectTimeout(1s)}));
  EXPECT_EQ(room->SID(), "");
  EXPECT_FALSE(ConnectToRoom(server_->URL(), noSecret, nullptr, {}, Loopback()));
  EXPECT_TRUE(server_->Participants("room").empty()) << "no failed join stays in the room";
}

}  // namespace
}  // namespace ruzodoz
