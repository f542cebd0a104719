// Rooms that lose their connection and get it back, and rooms that leave, against the
// development server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "ruzodoz/localtrack.h"
#include "ruzodoz/readersampleprovider.h"
#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"
#include "ruzodoz/transport.h"
#include "testing/ivf_maker.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackLatch;
using testing::CallbackRecorder;
using testing::Eventually;

// Sorted, so that a caller can compare the result with a fixed list, such as {"cam", "late"},
// whatever order the participant hands its publications back in.
std::vector<std::string> Names(const std::vector<std::shared_ptr<TrackPublication>>& pubs) {
  std::vector<std::string> out;
  for (const auto& p : pubs) out.push_back(p->Name());
  std::sort(out.begin(), out.end());
  return out;
}

class RoomReconnectTest : public testing::RoomServerTest {
 protected:
  // The frames the server recorded for `identity`, file after file in SID order of arrival.
  std::vector<devserver::RecordingInfo> RecordingsOf(const std::string& identity) {
    std::vector<devserver::RecordingInfo> out;
    for (auto& r : server_->Recordings()) {
      if (r.Identity == identity) out.push_back(r);
    }
    return out;
  }
};

// Cuts alice's signal connection while her clip is playing, then compares the sync state the
// server received with what she held before the cut: descriptions, her published track, her
// choices about bob's track and the data channels. The recording shows whether the media survived.
TEST_F(RoomReconnectTest, ResumeSendsTheSyncStateAndMediaGoesOn) {
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto alice = Connect("alice", &cb);
  auto bob = Connect("bob");
  ASSERT_TRUE(alice && bob);

  // Bob's track, which alice then asks not to receive: the sync state must say so.
  testmedia::IVFClip bobClip;
  auto bobTrack = FileTrack(300, &bobClip);
  TrackPublicationOptions bobOpts{.Name = "bobcam"};
  ASSERT_TRUE(bob->LocalParticipant()->PublishTrack(bobTrack, &bobOpts));
  // The subscription has to be in place first: there is a remote publication to change only then,
  // and the subscriber connection has by then the descriptions that are read further down.
  ASSERT_TRUE(events.WaitFor("subscribed(bob,bobcam)", 15s));
  auto bobPub = bob->LocalParticipant()->TrackPublications().at(0);
  auto remote = std::dynamic_pointer_cast<RemoteTrackPublication>(
      alice->GetParticipantByIdentity("bob")->TrackPublications().at(0));
  ASSERT_TRUE(remote);
  // The two calls end up in separate lists of the sync state: unsubscribing puts bob's SID among
  // the subscription's track SIDs, disabling puts it among the disabled ones. Both are checked
  // below.
  ASSERT_FALSE(remote->SetSubscribed(false));
  remote->SetEnabled(false);

  testmedia::IVFClip clip;
  auto track = FileTrack(45, &clip);
  TrackPublicationOptions opts{.Name = "cam"};
  auto pub = alice->LocalParticipant()->PublishTrack(track, &opts);
  ASSERT_TRUE(pub) << pub.error().Text();
  // Some frames must be recorded before the cut, or the comparison at the end would not cover
  // media from both sides of it. With 5 of the 45 recorded, up to 40 are left for the time after.
  ASSERT_TRUE(Eventually([&] { return !RecordingsOf("alice").empty() && RecordingsOf("alice")[0].Frames >= 5; }));

  // The server restarts ICE on the subscriber too; its offer may land before or after the resume
  // completes, so the state sent holds the descriptions from before it or those after it.
  auto subPC = alice->LocalParticipant()->GetSubscriberPeerConnection();
  ASSERT_TRUE(subPC);
  // Taken as string copies, because the ICE restart puts new descriptions in place of these.
  const std::string answerBefore = subPC->LocalDescription()->SDP;
  const std::string offerBefore = subPC->RemoteDescription()->SDP;

  ASSERT_FALSE(server_->DropSignal("alice"));
  ASSERT_TRUE(events.WaitFor("reconnected", 15s));
  EXPECT_LT(events.IndexOf("reconnecting"), events.IndexOf("reconnected"));
  ASSERT_TRUE(Eventually([&] { return server_->LastSyncState("alice").has_value(); }));
  // The pause gives a second, mistaken report time to arrive; counting straight after the first
  // "reconnected" would miss it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.Count("reconnecting"), 1u);
  EXPECT_EQ(events.Count("reconnected"), 1u) << "one resume, one report";
  EXPECT_EQ(alice->ConnectionState(), ConnectionStateConnected);
  ASSERT_TRUE(alice->GetParticipantByIdentity("bob")) << "a resume keeps the participants";

  const auto sync = *server_->LastSyncState("alice");
  const auto oneOf = [](const std::string& got, const std::string& before, const std::string& now) {
    return got == before || got == now;
  };
  EXPECT_EQ(sync.answer().type(), "answer");
  EXPECT_TRUE(oneOf(sync.answer().sdp(), answerBefore, subPC->LocalDescription()->SDP)) << sync.answer().sdp();
  EXPECT_EQ(sync.offer().type(), "offer");
  EXPECT_TRUE(oneOf(sync.offer().sdp(), offerBefore, subPC->RemoteDescription()->SDP)) << sync.offer().sdp();
  // Each side's name for the track must be there: the cid is the local track's ID, the sid the one
  // the server gave its publication. Bob's track is not alice's to list.
  ASSERT_EQ(sync.publish_tracks_size(), 1);
  EXPECT_EQ(sync.publish_tracks(0).cid(), track->ID());
  EXPECT_EQ(sync.publish_tracks(0).track().sid(), (*pub)->SID());
  // With subscribe false, the SIDs listed are the tracks not wanted, so the list holds just the
  // one alice turned down.
  EXPECT_FALSE(sync.subscription().subscribe());
  ASSERT_EQ(sync.subscription().track_sids_size(), 1);
  EXPECT_EQ(sync.subscription().track_sids(0), bobPub->SID());
  EXPECT_EQ(sync.subscription().participant_tracks_size(), 0);
  ASSERT_EQ(sync.track_sids_disabled_size(), 1);
  EXPECT_EQ(sync.track_sids_disabled(0), bobPub->SID());
  std::vector<std::string> channels;
  for (const auto& dc : sync.data_channels()) {
    channels.push_back(dc.label() + "/" + pb::SignalTarget_Name(dc.target()));
  }
  // A vector comparison, so the order counts as well: the publisher's two channels, then the
  // subscriber's two.
  EXPECT_EQ(channels, (std::vector<std::string>{"_reliable/PUBLISHER", "_lossy/PUBLISHER", "_reliable/SUBSCRIBER",
                                                "_lossy/SUBSCRIBER"}));

  // The file plays on through the resume: every frame recorded, once, in order.
  ASSERT_TRUE(Eventually([&] {
    // A single recording is itself part of the check: a full reconnection would publish the track
    // under a new SID and start a second one.
    auto r = RecordingsOf("alice");
    return r.size() == 1 && r[0].Frames >= clip.Frames.size();
  }, 20s));
  // Compares the frames' bytes, since a count alone would not notice one frame lost and another
  // written twice.
  EXPECT_EQ(testmedia::ReadIVFFrames(RecordingsOf("alice")[0].Path), clip.Frames);
}

// Restarts the session with one track playing and one muted. Both must come back as new
// publications, the playing one going on where it was in its file and the muted one still silent.
TEST_F(RoomReconnectTest, FullReconnectRepublishesEveryTrackAndKeepsItsMuteState) {
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto alice = Connect("alice", &cb);
  auto bob = Connect("bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(events.WaitFor("participantConnected(bob)"));

  testmedia::IVFClip clip, quietClip;
  auto track = FileTrack(75, &clip);
  auto quiet = FileTrack(75, &quietClip);
  TrackPublicationOptions opts{.Name = "cam"}, quietOpts{.Name = "quiet"};
  auto pub = alice->LocalParticipant()->PublishTrack(track, &opts);
  auto quietPub = alice->LocalParticipant()->PublishTrack(quiet, &quietOpts);
  ASSERT_TRUE(pub && quietPub);
  (*quietPub)->SetMuted(true);
  // The mute travels to the server as a message of its own, so the test waits until it has arrived
  // before it restarts the session.
  ASSERT_TRUE(Eventually([&] {
    auto info = server_->Participant("alice", "room");
    if (!info) return false;
    for (const auto& t : info->tracks()) {
      if (t.sid() == (*quietPub)->SID() && t.muted()) return true;
    }
    return false;
  })) << "the server knows the quiet track is muted";
  // Matched by SID, because the quiet track may have a recording too, from frames sent before it
  // was muted.
  ASSERT_TRUE(Eventually([&] {
    for (auto& r : RecordingsOf("alice")) {
      if (r.TrackSID == (*pub)->SID() && r.Frames >= 5) return true;
    }
    return false;
  }));
  // Kept for later: the republished track has another SID, and the first half of the camera's file
  // can be found only under this one.
  const auto oldSID = (*pub)->SID();

  // A leave with the RECONNECT action makes the client build a new session, where a dropped signal
  // connection, as in the test above, ends in a resume.
  ASSERT_FALSE(server_->SendLeave("alice", pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
  ASSERT_TRUE(events.WaitFor("reconnected", 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.Count("reconnecting"), 1u);
  EXPECT_EQ(events.Count("reconnected"), 1u);
  EXPECT_EQ(events.Count("localUnpublished(cam)"), 1u);
  EXPECT_EQ(events.Count("localPublished(cam)"), 2u) << "published again after the restart";
  EXPECT_LT(events.IndexOf("participantDisconnected(bob)"), events.IndexOf("reconnected"));
  ASSERT_TRUE(events.WaitFor("participantConnected(bob)")) << "bob, still in the room, is announced again";
  EXPECT_EQ(alice->ConnectionState(), ConnectionStateConnected);
  ASSERT_TRUE(alice->GetParticipantByIdentity("bob"));

  auto pubs = alice->LocalParticipant()->TrackPublications();
  ASSERT_EQ(pubs.size(), 2u);
  std::shared_ptr<TrackPublication> newCam, newQuiet;
  // Whatever is not "cam" lands in newQuiet. As there are exactly two publications, finding both
  // pointers set proves there is one of each: two named "cam" would leave newQuiet null.
  for (auto& p : pubs) (p->Name() == "cam" ? newCam : newQuiet) = p;
  ASSERT_TRUE(newCam && newQuiet);
  EXPECT_NE(newCam->SID(), oldSID);
  EXPECT_TRUE(newQuiet->IsMuted()) << "a muted track stays muted";
  EXPECT_FALSE(newCam->IsMuted());
  EXPECT_TRUE(quiet->isMuted()) << "and its writer stays silent";
  EXPECT_FALSE(track->isMuted());

  // The camera's file goes on under its new SID; together the two recordings are the file.
  ASSERT_TRUE(Eventually([&] {
    uint32_t frames = 0;
    for (auto& r : RecordingsOf("alice")) {
      if (r.TrackSID == oldSID || r.TrackSID == newCam->SID()) frames += r.Frames;
    }
    return frames >= clip.Frames.size();
  }, 20s));
  std::vector<std::vector<uint8_t>> joined;
  // The old SID goes first, so that the frames are joined in playing order however the server
  // lists its recordings. The check of the last frame depends on it.
  for (const auto& sid : {oldSID, newCam->SID()}) {
    for (auto& r : RecordingsOf("alice")) {
      if (r.TrackSID != sid) continue;
      auto f = testmedia::ReadIVFFrames(r.Path);
      joined.insert(joined.end(), f.begin(), f.end());
    }
  }
  ASSERT_GE(joined.size(), clip.Frames.size() - 5) << "a few frames may fall in the gap";
  ASSERT_LE(joined.size(), clip.Frames.size()) << "no frame twice";
  EXPECT_EQ(joined.back(), clip.Frames.back());
  for (auto& r : RecordingsOf("alice")) {
    EXPECT_NE(r.TrackSID, newQuiet->SID()) << "the muted track sends nothing";
  }
}

// Disconnect while a full reconnection republishes: its first track waiting for a confirmation
// the server holds back, or the republish's OnLocalTrackUnpublished still running. The room is
// disconnected for good, nothing more is published, and every track is closed, those the
// republish had in hand too.
TEST_F(RoomReconnectTest, DisconnectDuringTheRepublishIsFinalAndClosesEveryTrack) {
  struct Case {
    const char* identity;
    bool inCallback;  // else waiting for a confirmation
  };
  for (const Case& c : {Case{"waiting", false}, Case{"calling", true}}) {
    SCOPED_TRACE(c.identity);
    CallbackRecorder& events = NewRecorder();
    CallbackLatch latch;
    auto cb = events.Callback();
    // The event is recorded before the hold, so it is already in the recorder while the callback
    // is stuck. Until the latch is armed the hook lets calls through, which the waiting case
    // relies on throughout.
    cb.OnLocalTrackUnpublished = [record = cb.OnLocalTrackUnpublished, hold = latch.Hook()](auto pub, auto p) {
      record(pub, p);
      hold();
    };
    auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kInfo);
    auto room = Connect(c.identity, &cb, {WithLogger(core::Logger(log))});
    ASSERT_TRUE(room);
    std::shared_ptr<testing::WatchedFile> files[2];
    TrackPublicationOptions opts[2] = {{.Name = "one"}, {.Name = "two"}};
    for (int i = 0; i < 2; ++i) {
      auto track = FileTrack(150, nullptr, &files[i]);
      ASSERT_TRUE(track);
      ASSERT_TRUE(room->LocalParticipant()->PublishTrack(track, &opts[i]));
      ASSERT_TRUE(Eventually([&] { return track->IsBound(); })) << "its file is not read yet";
    }
    // The baseline for both cases, taken once both tracks are up. If it is 2, the waiting case
    // must end at 3, its first track asked for again and the second not, and the callback case
    // must stay at 2.
    const size_t requests = server_->AddTrackRequests(c.identity).size();
    // Either trap is set before the leave goes out, since the republish runs on its own and could
    // get past it otherwise. The hold on confirmations applies from the next join, so the two
    // publications above were not affected.
    if (c.inCallback) {
      latch.Arm();
    } else {
      server_->HoldTrackPublishedOnJoin(c.identity);
    }

    ASSERT_FALSE(server_->SendLeave(c.identity, pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
    if (c.inCallback) {
      ASSERT_TRUE(latch.WaitEntered()) << "the republish raised nothing";
      // Disconnect waits for the callback; the room counts as disconnected before that.
      std::thread leaving([&] { room->Disconnect(); });
      // The result is kept and asserted after the join: an assertion failing here would return
      // with the thread still joinable, which ends the process, and with the callback still held.
      const bool down = Eventually([&] { return room->ConnectionState() == ConnectionStateDisconnected; });
      latch.Release();
      leaving.join();
      ASSERT_TRUE(down);
    } else {
      ASSERT_TRUE(Eventually([&] { return server_->AddTrackRequests(c.identity).size() == requests + 1; }, 20s))
          << "the republish did not ask for its first track";
      room->Disconnect();
    }
    EXPECT_EQ(room->ConnectionState(), ConnectionStateDisconnected);
    // Checked without waiting: the files must be closed by the time Disconnect returns, not some
    // time later.
    EXPECT_TRUE(files[0]->Closed()) << "the track the republish holds is still open";
    EXPECT_TRUE(files[1]->Closed()) << "the track not yet republished is still open";
    EXPECT_TRUE(room->LocalParticipant()->TrackPublications().empty());
    // Leaves time for a republish that did not stop to show itself, by a new request, a log line
    // or a changed connection state.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(room->ConnectionState(), ConnectionStateDisconnected);
    EXPECT_EQ(server_->AddTrackRequests(c.identity).size(), requests + (c.inCallback ? 0 : 1))
        << "published after the disconnect";
    // In the waiting case the track in hand fails once, as its wait is cut short; a second line
    // would mean the next track was tried as well. In the callback case the republish ends before
    // it tries any.
    EXPECT_EQ(log->Find("could not republish track").size(), c.inCallback ? 0u : 1u)
        << "the republish went on after the disconnect";
    EXPECT_EQ(events.Count("reconnected"), 0u);
  }
}

// A track published while a full reconnection is under way, its new connection up and the
// republish not begun, belongs to the new session: the republish leaves it alone.
TEST_F(RoomReconnectTest, TrackPublishedDuringAFullReconnectStaysPublished) {
  CallbackRecorder& events = NewRecorder();
  CallbackLatch latch;
  auto cb = events.Callback();
  // Bob's track is announced again on the reconnection task, as the new session's join is
  // reported, just before the republish.
  cb.OnTrackPublished = [record = cb.OnTrackPublished, hold = latch.Hook()](auto pub, auto p) {
    record(pub, p);
    hold();
  };
  auto alice = Connect("alice", &cb);
  auto bob = Connect("bob");
  ASSERT_TRUE(alice && bob);
  TrackPublicationOptions bobOpts{.Name = "bobcam"}, camOpts{.Name = "cam"}, lateOpts{.Name = "late"};
  ASSERT_TRUE(bob->LocalParticipant()->PublishTrack(FileTrack(150), &bobOpts));
  // Bob's first announcement has to be over before the latch is armed, or the latch would catch
  // that one and not the repeat that comes with the new session.
  ASSERT_TRUE(events.WaitFor("published(bob,bobcam)"));
  ASSERT_TRUE(alice->LocalParticipant()->PublishTrack(FileTrack(150), &camOpts));

  latch.Arm();
  ASSERT_FALSE(server_->SendLeave("alice", pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
  ASSERT_TRUE(latch.WaitEntered()) << "the new session's join was not reported";
  // Runs on the test's thread while the reconnection task is stuck in the callback, so the
  // publication is complete before the republish can start.
  auto late = FileTrack(150);
  auto latePub = alice->LocalParticipant()->PublishTrack(late, &lateOpts);
  latch.Release();
  // Asserted after the release, so that a failed publication does not end the test with the
  // reconnection task still held.
  ASSERT_TRUE(latePub) << latePub.error().Text();
  ASSERT_TRUE(events.WaitFor("reconnected", 20s));

  EXPECT_EQ(events.Count("localUnpublished(late)"), 0u);
  EXPECT_EQ(events.Count("localPublished(late)"), 1u);
  EXPECT_EQ(events.Count("localUnpublished(cam)"), 1u);
  EXPECT_EQ(events.Count("localPublished(cam)"), 2u) << "the old session's track is republished";
  EXPECT_EQ(Names(alice->LocalParticipant()->TrackPublications()), (std::vector<std::string>{"cam", "late"}));
  std::vector<std::string> sids;
  for (const auto& p : alice->LocalParticipant()->TrackPublications()) sids.push_back(p->SID());
  EXPECT_NE(std::find(sids.begin(), sids.end(), (*latePub)->SID()), sids.end()) << "not under its SID";
  // Counts the senders carrying the late track on the current publisher connection. The comparison
  // adds 0 or 1 for each, so a track published twice would give 2 even if the list of publications
  // looked right.
  auto senders = [&] {
    size_t n = 0;
    for (const auto& s : alice->LocalParticipant()->GetPublisherPeerConnection()->GetSenders()) {
      n += s->Track() == late;
    }
    return n;
  };
  EXPECT_EQ(senders(), 1u);
  // The SID returned during the reconnection must still work afterwards: unpublishing by it takes
  // the sender away and raises the one event expected.
  ASSERT_FALSE(alice->LocalParticipant()->UnpublishTrack((*latePub)->SID()));
  EXPECT_EQ(senders(), 0u);
  EXPECT_EQ(events.Count("localUnpublished(late)"), 1u);
}

// Room metadata and recording that changed while the room was away come with the new session's
// join, and are reported as any change is.
TEST_F(RoomReconnectTest, RoomChangesMissedDuringAFullReconnectAreReported) {
  CallbackRecorder& events = NewRecorder();
  CallbackLatch latch;
  auto cb = events.Callback();
  // Holds the reconnection at its very start, before the new session is joined, so that the room
  // can be changed while alice is away.
  cb.OnReconnecting = [record = cb.OnReconnecting, hold = latch.Hook()] {
    record();
    hold();
  };
  auto alice = Connect("alice", &cb);
  auto bob = Connect("bob");  // keeps the room while alice is away
  ASSERT_TRUE(alice && bob);
  ASSERT_FALSE(server_->UpdateRoom("room", "before", false));
  ASSERT_TRUE(events.WaitFor("roomMetadata(before)"));

  latch.Arm();
  ASSERT_FALSE(server_->SendLeave("alice", pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
  ASSERT_TRUE(latch.WaitEntered());
  // The old session hears nothing more; the change is for the new one to tell.
  ASSERT_FALSE(server_->DropSignal("alice"));
  ASSERT_FALSE(server_->UpdateRoom("room", "after", true));
  latch.Release();
  ASSERT_TRUE(events.WaitFor("reconnected", 20s));
  EXPECT_TRUE(events.WaitFor("roomMetadata(after)"));
  EXPECT_TRUE(events.WaitFor("recording(true)"));
  // The room's own state must agree with the events; the count below makes sure the change is
  // reported once and not again.
  EXPECT_EQ(alice->Metadata(), "after");
  EXPECT_TRUE(alice->IsRecording());
  EXPECT_EQ(events.Count("roomMetadata(after)"), 1u);
}

TEST_F(RoomReconnectTest, DisconnectSendsExactlyOneLeave) {
  auto alice = Connect("alice");
  ASSERT_TRUE(alice);
  // Read while still connected, to compare with the SID the server notes beside the leave.
  const auto sid = alice->LocalParticipant()->SID();
  alice->Disconnect();
  alice->Disconnect();
  ASSERT_TRUE(Eventually([&] { return !server_->Leaves("alice").empty(); }));
  // The first leave has arrived by now; the pause is for a second one, from the repeated
  // Disconnect, which must not come.
  std::this_thread::sleep_for(300ms);
  auto leaves = server_->Leaves("alice");
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].ParticipantSID, sid);
  EXPECT_EQ(leaves[0].Leave.reason(), pb::CLIENT_INITIATED);
  EXPECT_EQ(leaves[0].Leave.action(), pb::LeaveRequest::DISCONNECT);
  EXPECT_FALSE(leaves[0].Leave.can_reconnect());
}

}  // namespace
}  // namespace ruzodoz
