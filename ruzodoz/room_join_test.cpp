// Joining whole rooms against the development server on loopback: joins that fail, tracks
// published with the join, and region discovery.
#include <gtest/gtest.h>

#include <future>

#include "ruzodoz/http_testutil.h"
#include "ruzodoz/regionurlprovider.h"
#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
using testing::Eventually;

using RoomJoinTest = testing::RoomServerTest;

TEST_F(RoomJoinTest, FailedJoinsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string url;  // empty: the server's
    ConnectInfo info;
    std::vector<ConnectOption> opts;
    std::string wantText;  // empty: any error
    bool wantPrefix = false;  // wantText begins the error's text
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
       "could not connect after timeout: ICE not connected within 1s (publisher: ", true},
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
    if (c.wantPrefix) {
      EXPECT_TRUE(err.Text().starts_with(c.wantText)) << err.Text();
    } else if (!c.wantText.empty()) {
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

// The join's connection is up when the confirmation of a track published with it fails to
// come; the caller gets no room, so the room must not stay in the server's room either.
// An application that sets no engine options, as the example at the top of room.h, reaches a
// server on this machine: it joins, publishes a file and leaves.
TEST_F(RoomJoinTest, DefaultOptionsReachAServerOnThisMachine) {
  for (const std::string& url : {server_->URL(), "ws://localhost:" + std::to_string(server_->Port())}) {
    SCOPED_TRACE(url);
    const std::string identity = url.find("localhost") != std::string::npos ? "by-name" : "by-address";
    auto room = ConnectToRoom(url, Info(identity), nullptr, {WithConnectTimeout(10s)});
    ASSERT_TRUE(room) << room.error().Text();
    testmedia::IVFClip clip;
    auto track = FileTrack(8, &clip);
    ASSERT_TRUE(track);
    TrackPublicationOptions opts{.Name = "clip", .Source = pb::CAMERA, .VideoWidth = 320, .VideoHeight = 240};
    auto pub = (*room)->LocalParticipant()->PublishTrack(track, &opts);
    ASSERT_TRUE(pub) << pub.error().Text();
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& r : server_->Recordings()) {
            if (r.Identity == identity && r.Frames >= clip.Frames.size()) return true;
          }
          return false;
        },
        20s))
        << "the file did not arrive";
    (*room)->Disconnect();
    EXPECT_TRUE(Eventually([&] { return !server_->Participant(identity, "room"); }, 10s)) << "no leave";
  }
}

TEST_F(RoomJoinTest, PublishWithJoinThatIsNeverConfirmedLeavesTheRoom) {
  server_->HoldTrackPublishedOnJoin("alice");
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto room = NewRoom(&cb, Loopback());
  rooms_.push_back(room);
  RoomTestAccess::SetPublishTimeout(*room, 1s);
  auto track = FileTrack(30);
  ASSERT_TRUE(track);
  const auto start = std::chrono::steady_clock::now();
  auto err = room->Join(server_->URL(), Info("alice"),
                        {WithSinglePeerConnection(), WithTrack(track, {.Name = "cam"})});
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_EQ(serverLog_->Find("holding back track published response (test control)").size(), 1u)
      << "the track went with the join";

  EXPECT_EQ(room->ConnectionState(), ConnectionStateDisconnected);
  EXPECT_TRUE(room->LocalParticipant()->TrackPublications().empty());
  auto sid = std::make_shared<std::promise<std::string>>();
  auto got = sid->get_future();
  std::thread([room, sid] { sid->set_value(room->SID()); }).detach();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "SID() blocks after the failed join";
  EXPECT_FALSE(got.get().empty()) << "the join told the room's SID before it failed";
  ASSERT_TRUE(Eventually([&] { return !server_->Participant("alice"); }))
      << "the failed join stays in the server's room";
  auto leaves = server_->Leaves("alice");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].Leave.reason(), pb::CLIENT_INITIATED);
  EXPECT_EQ(leaves[0].Leave.action(), pb::LeaveRequest::DISCONNECT);
  EXPECT_EQ(events.Count("disconnected"), 0u) << "the caller has its error, no callback";
}

// Points region discovery for 127.0.0.1 at a local settings server, for as long as it lives.
class LoopbackRegions {
 public:
  explicit LoopbackRegions(const std::string& json)
      : settings_([json](int) { return testing::OK(json); }) {
    SetIsCloud([](std::string_view host) { return host == "127.0.0.1"; });
    SetRegionSettingsURL([url = settings_.URL("/settings/regions")](std::string_view) { return url; });
  }
  ~LoopbackRegions() {
    SetRegionSettingsURL(nullptr);
    SetIsCloud(nullptr);
  }
  int Requests() const { return settings_.Requests(); }

 private:
  testing::LocalHTTPServer settings_;
};

// Without a positive connect timeout every region still gets an attempt bounded by the engine's
// own wait, not a deadline already past: the refused first region is followed by the second,
// which joins, while the URL given (nothing listens there) is never needed.
TEST_F(RoomJoinTest, RegionAttemptsWithoutAPositiveConnectTimeoutAreEachTried) {
  constexpr const char* kRefused = "ws://127.0.0.1:1";
  LoopbackRegions regions(R"({"regions":[{"region":"refused","url":")" + std::string(kRefused) +
                          R"("},{"region":"dev","url":")" + server_->URL() + R"("}]})");
  const std::pair<const char*, core::Duration> cases[] = {{"zero", 0s}, {"negative", -1s}};
  for (const auto& [name, timeout] : cases) {
    SCOPED_TRACE(name);
    auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
    auto room = NewRoom(nullptr, Loopback());
    rooms_.push_back(room);
    auto err = room->Join(kRefused, Info(name), {WithConnectTimeout(timeout), WithLogger(core::Logger(log))});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(room->ConnectionState(), ConnectionStateConnected);
    EXPECT_TRUE(server_->Participant(name));
    auto attempts = log->Find("RTC engine joining room");
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].Field("url"), kRefused);
    EXPECT_EQ(attempts[1].Field("url"), server_->URL());
    auto failed = log->Find("failed to join room");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Field("url"), kRefused);
    EXPECT_EQ(failed[0].error, signalling::ErrCannotDialSignal.Text()) << "the attempt ended before it dialled";
    EXPECT_TRUE(log->Find("failed to get best url").empty());
    room->Disconnect();
  }
  EXPECT_EQ(regions.Requests(), 2) << "each room fetches the regions once";
}

// Disconnect from another task while the join waits before its next region: the join ends at
// once with the engine's close, tries no further region and never joins the URL given.
TEST_F(RoomJoinTest, DisconnectDuringARegionRetryWaitEndsTheJoin) {
  constexpr const char* kRefused = "ws://127.0.0.1:1";
  std::string list;
  for (int i = 0; i < 7; ++i) {
    list += std::string(i ? "," : "") + R"({"region":"r)" + std::to_string(i) + R"(","url":")" + kRefused + R"("})";
  }
  LoopbackRegions regions(R"({"regions":[)" + list + "]}");
  auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  auto room = NewRoom(nullptr, Loopback());
  rooms_.push_back(room);
  auto joined = std::async(std::launch::async, [&] {
    return room->Join(kRefused, Info("alice"), {WithLogger(core::Logger(log))});
  });
  // Three regions refused: the join now waits 400 ms, then 800, 1600, 3200 and 6400 between the rest.
  ASSERT_TRUE(Eventually([&] { return log->Find("failed to join room").size() >= 3; }));
  room->Disconnect();
  const auto start = core::SteadyNow();
  ASSERT_EQ(joined.wait_for(5s), std::future_status::ready) << "the join went on with its regions";
  EXPECT_LT(core::SteadyNow() - start, 2s);
  auto err = joined.get();
  EXPECT_TRUE(core::Is(err, ErrEngineClosed)) << err.Text();
  EXPECT_LE(log->Find("RTC engine joining room").size(), 4u);
  EXPECT_EQ(room->ConnectionState(), ConnectionStateDisconnected);
}

}  // namespace
}  // namespace ruzodoz
