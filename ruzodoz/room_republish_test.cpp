// What a full reconnection's republish keeps of what the application asked for, against the
// development server on loopback: the tracks, through further connection losses and up to a
// refusal, and their mute state, whichever publication of them the application holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ruzodoz/localtrack.h"
#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackLatch;
using testing::CallbackRecorder;
using testing::Eventually;

class RoomRepublishTest : public testing::RoomServerTest {
 protected:
  // A resume is not raced against the server's patience.
  void ConfigureServer(devserver::Options& o) override { o.DepartureTimeout = 30s; }

  // Name to SID: of the room's model, and of the server's view of the participant.
  static std::map<std::string, std::string> Model(Room& room) {
    std::map<std::string, std::string> out;
    for (const auto& p : room.LocalParticipant()->TrackPublications()) out[p->Name()] = p->SID();
    return out;
  }
  std::map<std::string, std::string> OnServer(const std::string& identity) {
    std::map<std::string, std::string> out;
    if (auto info = server_->Participant(identity)) {
      for (const auto& t : info->tracks()) out[t.name()] = t.sid();
    }
    return out;
  }
  std::optional<bool> MutedOnServer(const std::string& identity, const std::string& sid) {
    if (auto info = server_->Participant(identity)) {
      for (const auto& t : info->tracks()) {
        if (t.sid() == sid) return t.muted();
      }
    }
    return std::nullopt;
  }
  uint64_t Packets(const std::string& sid) {
    for (const auto& t : server_->Tracks()) {
      if (t.TrackSID == sid) return t.Packets;
    }
    return 0;
  }
  // RTP of the track reaches the server.
  bool Flowing(const std::string& sid) {
    const uint64_t before = Packets(sid);
    return Eventually([&] { return Packets(sid) >= before + 10; }, 10s);
  }
  size_t Joins(const std::string& identity) {
    size_t n = 0;
    for (const auto& r : server_->History()) n += r.Identity == identity;
    return n;
  }
  static int NthIndex(const CallbackRecorder& events, const std::string& text, int nth) {
    const auto texts = events.Texts();
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text && --nth == 0) return static_cast<int>(i);
    }
    return -1;
  }
};

// A full reconnection whose new connection is lost while the republish waits for its first
// confirmation: that wait ends at once, the rest are not tried on the dead connection, and the
// next reconnection, a resume or another full one, publishes every track again.
TEST_F(RoomRepublishTest, ARepublishCutShortByALostConnectionIsTakenUpByTheNextReconnection) {
  struct Case {
    const char* identity;
    bool refuseResume;  // the next reconnection is a full one too
    size_t joins;
  };
  // One case's assertions end that case only.
  auto run = [&](const Case& c) {
    CallbackRecorder& events = NewRecorder();
    auto cb = events.Callback();
    auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kInfo);
    auto room = Connect(c.identity, &cb, {WithLogger(core::Logger(log))});
    ASSERT_TRUE(room);
    // Only the lost connection may end a wait within the test's bounds.
    RoomTestAccess::SetPublishTimeout(*room, 60s);
    TrackPublicationOptions opts[2] = {{.Name = "one"}, {.Name = "two"}};
    for (auto& o : opts) ASSERT_TRUE(room->LocalParticipant()->PublishTrack(FileTrack(450), &o));
    const size_t requests = server_->AddTrackRequests(c.identity).size();

    server_->HoldTrackPublishedOnJoin(c.identity);
    ASSERT_FALSE(server_->SendLeave(c.identity, pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
    ASSERT_TRUE(Eventually([&] { return server_->AddTrackRequests(c.identity).size() == requests + 1; }, 20s))
        << "the republish did not ask for its first track";
    // The server has the track it was asked for, and its media, when the connection goes.
    ASSERT_TRUE(Eventually([&] {
      const auto asked = OnServer(c.identity);
      return asked.size() == 1 && Packets(asked.begin()->second) > 0;
    }, 20s));
    if (c.refuseResume) server_->RefuseNextResume(c.identity);
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_FALSE(server_->DropSignal(c.identity));
    ASSERT_FALSE(server_->HoldTrackPublished(c.identity, false));

    ASSERT_TRUE(Eventually([&] {
      return events.Count("localPublished(one)") == 2 && events.Count("localPublished(two)") == 2;
    }, 30s)) << "not published again: " << ::testing::PrintToString(events.Texts());
    EXPECT_LT(std::chrono::steady_clock::now() - lost, 20s) << "the cut-short wait ran on";
    EXPECT_EQ(Joins(c.identity), c.joins);
    // A full reconnection's room is connected once its republish returns, a moment after the
    // last track is published again.
    EXPECT_TRUE(Eventually([&] { return room->ConnectionState() == ConnectionStateConnected; }, 10s))
        << "left " << room->ConnectionState();
    EXPECT_EQ(events.Count("localUnpublished(one)"), 1u) << "the track was given up";
    EXPECT_EQ(events.Count("localUnpublished(two)"), 1u) << "the track was given up";
    EXPECT_EQ(log->Find("could not republish track").size(), 1u) << "tried on the dead connection";

    const auto model = Model(*room);
    ASSERT_EQ(model.size(), 2u);
    EXPECT_EQ(model, OnServer(c.identity)) << "the server's view differs";
    for (const auto& [name, sid] : model) EXPECT_TRUE(Flowing(sid)) << name << " sends nothing";
    EXPECT_EQ(model, OnServer(c.identity)) << "the server's view changed";
  };
  for (const Case& c : {Case{"resumed", false, 2}, Case{"restarted", true, 3}}) {
    SCOPED_TRACE(c.identity);
    run(c);
  }
}

// A track the server refuses to take again, on a working connection, leaves the model with its
// tracks closed, and the application hears of it once the room is connected: a second
// OnLocalTrackUnpublished, apart from the republish's own. It is not tried again.
TEST_F(RoomRepublishTest, ATrackRefusedAfterAFullReconnectIsClosedAndReportedOnceConnected) {
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kInfo);
  auto alice = Connect("alice", &cb, {WithLogger(core::Logger(log))});
  ASSERT_TRUE(alice);
  RoomTestAccess::SetPublishTimeout(*alice, 3s);
  std::shared_ptr<testing::WatchedFile> camFile, keepFile;
  auto cam = FileTrack(450, nullptr, &camFile);
  TrackPublicationOptions camOpts{.Name = "cam"}, keepOpts{.Name = "keep"};
  auto camPub = alice->LocalParticipant()->PublishTrack(cam, &camOpts);
  ASSERT_TRUE(camPub);
  ASSERT_TRUE(alice->LocalParticipant()->PublishTrack(FileTrack(450, nullptr, &keepFile), &keepOpts));
  const std::string camSID = (*camPub)->SID();

  server_->RefuseTrack("alice", "cam");
  ASSERT_FALSE(server_->SendLeave("alice", pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
  ASSERT_TRUE(events.WaitFor("reconnected", 20s));
  ASSERT_TRUE(Eventually([&] { return events.Count("localUnpublished(cam)") == 2; }))
      << "the refusal was not reported: " << ::testing::PrintToString(events.Texts());
  const int replaced = NthIndex(events, "localUnpublished(cam)", 1);
  EXPECT_GT(replaced, events.IndexOf("reconnecting"));
  EXPECT_LT(replaced, events.IndexOf("reconnected")) << "the republish's own report comes while reconnecting";
  EXPECT_GT(NthIndex(events, "localUnpublished(cam)", 2), events.IndexOf("reconnected"))
      << "the refusal is told before the room is connected";
  EXPECT_EQ(events.Count("localPublished(cam)"), 1u);
  EXPECT_EQ(events.Count("localPublished(keep)"), 2u);
  EXPECT_EQ(events.Count("localUnpublished(keep)"), 1u);
  auto refused = log->Find("could not republish track");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Field("track"), camSID);

  EXPECT_EQ(alice->ConnectionState(), ConnectionStateConnected);
  auto model = Model(*alice);
  EXPECT_EQ(model.size(), 1u);
  EXPECT_TRUE(model.count("keep"));
  EXPECT_EQ(model, OnServer("alice"));
  EXPECT_TRUE(camFile->Closed()) << "the refused track is left open";
  EXPECT_FALSE(keepFile->Closed());
  for (const auto& s : alice->LocalParticipant()->GetPublisherPeerConnection()->GetSenders()) {
    EXPECT_NE(s->Track(), cam) << "the refused track keeps a sender";
  }

  // Gone for good: the next full reconnection publishes only what is left.
  const auto camRequests = [&] {
    size_t n = 0;
    for (const auto& r : server_->AddTrackRequests("alice")) n += r.cid() == cam->ID();
    return n;
  };
  const size_t asked = camRequests();
  ASSERT_FALSE(server_->SendLeave("alice", pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
  ASSERT_TRUE(Eventually([&] { return events.Count("localPublished(keep)") == 3; }, 20s));
  EXPECT_EQ(camRequests(), asked);
  EXPECT_EQ(events.Count("localUnpublished(cam)"), 2u);
  EXPECT_EQ(Model(*alice), OnServer("alice"));
}

// A Disconnect while a full reconnection's republish waits for its second confirmation, the
// first refused by its timeout on the live connection: every track's file is closed once
// Disconnect returns, the refused one with the rest.
TEST_F(RoomRepublishTest, ADisconnectThatEndsARepublishClosesTheTrackItHadRefused) {
  auto alice = Connect("alice");
  ASSERT_TRUE(alice);
  std::shared_ptr<testing::WatchedFile> files[3];
  for (int i = 0; i < 3; ++i) {
    TrackPublicationOptions opts{.Name = "t" + std::to_string(i)};
    ASSERT_TRUE(alice->LocalParticipant()->PublishTrack(FileTrack(450, nullptr, &files[i]), &opts));
  }
  // Long enough for the Disconnect to come while the second request waits.
  RoomTestAccess::SetPublishTimeout(*alice, 2s);
  const size_t requests = server_->AddTrackRequests("alice").size();

  server_->HoldTrackPublishedOnJoin("alice");
  ASSERT_FALSE(server_->SendLeave("alice", pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
  ASSERT_TRUE(Eventually([&] { return server_->AddTrackRequests("alice").size() >= requests + 2; }, 20s))
      << "the republish did not get to its second track";
  alice->Disconnect();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(files[i]->Closed()) << "track t" << i << " is left open";
}

// A mute asked of the publication the application kept from PublishTrack, while a full
// reconnection republishes its track or after it: the track's current publication, its writer
// and the server all say muted, and nothing reaches the server; an unmute there sends again.
TEST_F(RoomRepublishTest, AMuteOnTheOldPublicationHoldsAcrossTheRepublish) {
  enum class When { kInUnpublishedCallback, kConfirmationHeld, kAfterReconnect };
  struct Case {
    const char* identity;
    When when;
  };
  const Case cases[] = {
      {"in-callback", When::kInUnpublishedCallback},
      {"held", When::kConfirmationHeld},
      {"after", When::kAfterReconnect},
  };
  auto run = [&](const Case& c) {
    CallbackRecorder& events = NewRecorder();
    CallbackLatch latch;
    auto cb = events.Callback();
    cb.OnLocalTrackUnpublished = [record = cb.OnLocalTrackUnpublished, hold = latch.Hook()](auto pub, auto p) {
      record(pub, p);
      hold();
    };
    auto room = Connect(c.identity, &cb);
    ASSERT_TRUE(room);
    auto track = FileTrack(450);
    TrackPublicationOptions opts{.Name = "cam"};
    auto published = room->LocalParticipant()->PublishTrack(track, &opts);
    ASSERT_TRUE(published);
    const auto old = *published;
    ASSERT_TRUE(Flowing(old->SID()));
    const size_t requests = server_->AddTrackRequests(c.identity).size();

    if (c.when == When::kInUnpublishedCallback) latch.Arm();
    if (c.when == When::kConfirmationHeld) server_->HoldTrackPublishedOnJoin(c.identity);
    ASSERT_FALSE(server_->SendLeave(c.identity, pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
    if (c.when == When::kInUnpublishedCallback) {
      ASSERT_TRUE(latch.WaitEntered()) << "the republish raised nothing";
      old->SetMuted(true);
      latch.Release();
    }
    if (c.when == When::kConfirmationHeld) {
      ASSERT_TRUE(Eventually([&] { return server_->AddTrackRequests(c.identity).size() == requests + 1; }, 20s));
      old->SetMuted(true);
      ASSERT_FALSE(server_->HoldTrackPublished(c.identity, false));
    }
    ASSERT_TRUE(events.WaitFor("reconnected", 20s));
    ASSERT_TRUE(Eventually([&] { return events.Count("localPublished(cam)") == 2; }));
    if (c.when == When::kAfterReconnect) old->SetMuted(true);

    const auto model = Model(*room);
    ASSERT_EQ(model.size(), 1u);
    const std::string sid = model.at("cam");
    ASSERT_NE(sid, old->SID());
    auto current = room->LocalParticipant()->TrackPublications().at(0);
    EXPECT_TRUE(current->IsMuted());
    EXPECT_TRUE(old->IsMuted());
    EXPECT_TRUE(track->isMuted()) << "the writer sends";
    ASSERT_TRUE(Eventually([&] { return MutedOnServer(c.identity, sid) == true; }))
        << "the server was not told";
    std::this_thread::sleep_for(300ms);  // what was on its way
    const uint64_t before = Packets(sid);
    std::this_thread::sleep_for(1s);
    EXPECT_LE(Packets(sid), before + 3) << "media goes on while muted";

    old->SetMuted(false);
    EXPECT_FALSE(current->IsMuted());
    EXPECT_FALSE(track->isMuted());
    EXPECT_TRUE(Eventually([&] { return MutedOnServer(c.identity, sid) == false; })) << "the server was not told";
    EXPECT_TRUE(Flowing(sid)) << "the unmuted track sends nothing";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    run(c);
  }
}

}  // namespace
}  // namespace ruzodoz
