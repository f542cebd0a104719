// Tearing a room down while its callbacks run: from callbacks, from the engine and from the
// application at once, with calls and stream reads pending, and by dropping the room.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/fuse.h"
#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
using testing::Eventually;
using testing::RoomServerTest;

// A deadlock cannot be undone: rather than hang in the fixture's teardown, say where and end.
void MustReturnWithin(const char* what, core::Duration bound, std::function<void()> fn) {
  auto done = std::make_shared<core::Fuse>();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->Break();
  }).detach();
  if (done->Wait(bound)) return;
  std::fprintf(stderr, "FAILED: %s did not return within %lld ms: a deadlock\n", what,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
  std::fflush(stderr);
  std::_Exit(1);
}

bool Returned(const core::Fuse& f, core::Duration bound = 10s) { return f.Wait(bound); }

// The room a callback tears down; set once the join has returned.
struct Subject {
  std::mutex mu;
  std::weak_ptr<Room> room;
  std::shared_ptr<Room> Get() {
    std::lock_guard lock(mu);
    return room.lock();
  }
  void Set(const std::shared_ptr<Room>& r) {
    std::lock_guard lock(mu);
    room = r;
  }
};

// A callback that, once released, disconnects its room twice and says that it returned.
struct BlockedDisconnect {
  core::Fuse entered, release, returned;
  void Run(Subject& subject) {
    entered.Break();
    release.Wait();
    if (auto room = subject.Get()) {
      room->Disconnect();
      room->Disconnect();
    }
    returned.Break();
  }
};

using RoomTeardownTest = RoomServerTest;

// Whoever tears down first waits for the others' callbacks; the others return, so nobody waits
// for ever. Each case holds a callback of alice's that will call Disconnect until the other
// teardown has begun.
TEST_F(RoomTeardownTest, TwoTeardownsAtOnceBothReturn) {
  enum class Other { kServerLeave, kReconnectionGivesUp, kSecondCallback };
  struct Case {
    const char* name;
    Other other;
  };
  const Case cases[] = {
      {"the server removes the participant", Other::kServerLeave},
      {"the reconnection gives up", Other::kReconnectionGivesUp},
      {"a callback on another task disconnects too", Other::kSecondCallback},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = "alice" + std::to_string(round), b = "bob" + std::to_string(round);
    ++round;
    auto subject = std::make_shared<Subject>();
    auto connected = std::make_shared<BlockedDisconnect>();
    auto data = std::make_shared<BlockedDisconnect>();
    RoomCallback cb;
    // Each on a task of its own: OnParticipantConnected on one started for it, OnDataReceived on
    // the data channel's.
    cb.OnParticipantConnected = [subject, connected, b](std::shared_ptr<RemoteParticipant> p) {
      if (p->Identity() == b) connected->Run(*subject);
    };
    cb.OnDataReceived = [subject, data](const std::string&, const DataReceiveParams&) { data->Run(*subject); };
    auto alice = Connect(a, &cb);
    ASSERT_TRUE(alice);
    subject->Set(alice);
    auto bob = Connect(b);
    ASSERT_TRUE(bob);
    ASSERT_TRUE(connected->entered.Wait(10s));

    std::thread engineTask;
    switch (c.other) {
      case Other::kServerLeave:
        ASSERT_FALSE(server_->SendLeave(a, pb::LeaveRequest::DISCONNECT, pb::PARTICIPANT_REMOVED));
        break;
      case Other::kReconnectionGivesUp:
        // What the reconnection task does after its last attempt.
        engineTask = std::thread([alice] { RoomTestAccess::EngineDisconnected(*alice, pb::SIGNAL_CLOSE); });
        break;
      case Other::kSecondCallback:
        ASSERT_TRUE(Eventually([&] {
          (void)bob->LocalParticipant()->PublishData("x", {WithDataPublishReliable(true)});
          return data->entered.Wait(100ms);
        }));
        data->release.Break();
        break;
    }
    if (c.other != Other::kSecondCallback) {
      // The engine's teardown has begun, and waits for the blocked callback.
      ASSERT_TRUE(Eventually([&] { return alice->ConnectionState() == ConnectionStateDisconnected; }));
    }
    connected->release.Break();
    EXPECT_TRUE(Returned(connected->returned)) << "Disconnect in OnParticipantConnected";
    if (c.other == Other::kSecondCallback) {
      EXPECT_TRUE(Returned(data->returned)) << "Disconnect in OnDataReceived";
    }
    MustReturnWithin("the engine's teardown", 10s, [&] {
      if (engineTask.joinable()) engineTask.join();
    });
    // The application's own Disconnect waits for every callback, so it returns only when none is
    // stuck.
    MustReturnWithin("Disconnect after the others", 10s, [alice] { alice->Disconnect(); });
    EXPECT_EQ(alice->ConnectionState(), ConnectionStateDisconnected);
    data->release.Break();
    bob->Disconnect();
  }
}

// A callback blocked in a call to a participant that holds its response: the teardown ends the
// call at once rather than at its response timeout, and later calls fail at once.
TEST_F(RoomTeardownTest, DisconnectEndsTheCallsInFlightAtOnce) {
  core::Fuse handlerEntered, releaseHandler;
  auto outcome = std::make_shared<std::promise<core::Result<std::string>>>();
  auto subject = std::make_shared<Subject>();
  RoomCallback cb;
  auto once = std::make_shared<std::once_flag>();
  cb.OnDataReceived = [subject, outcome, once](const std::string&, const DataReceiveParams&) {
    auto room = subject->Get();
    if (!room) return;
    std::call_once(*once, [&] {
      outcome->set_value(room->LocalParticipant()->PerformRpc(
          {.DestinationIdentity = "bob", .Method = "hold", .Payload = "", .ResponseTimeout = 15s}));
    });
  };
  core::Fuse bobHears;
  RoomCallback bobCb;
  bobCb.OnDataReceived = [bobHears](const std::string&, const DataReceiveParams&) mutable { bobHears.Break(); };
  auto alice = Connect("alice", &cb);
  auto bob = Connect("bob", &bobCb);
  ASSERT_TRUE(alice && bob);
  // The server drops what it cannot hand to bob yet, and alice calls only once.
  ASSERT_TRUE(Eventually([&] {
    (void)alice->LocalParticipant()->PublishData("hello", {WithDataPublishReliable(true)});
    return bobHears.Wait(100ms);
  }));
  subject->Set(alice);
  // Copies share the fuse: bob's handler may still be returning when the test ends.
  ASSERT_FALSE(bob->RegisterRpcMethod("hold", [handlerEntered, releaseHandler](const RpcInvocationData&) mutable
                                      -> core::Result<std::string> {
    handlerEntered.Break();
    releaseHandler.Wait(20s);
    return std::string("late");
  }));
  ASSERT_TRUE(Eventually([&] {
    (void)bob->LocalParticipant()->PublishData("call me", {WithDataPublishReliable(true)});
    return handlerEntered.Wait(100ms);
  }));

  const auto start = core::SteadyNow();
  MustReturnWithin("Disconnect with a call in flight", 20s, [alice] { alice->Disconnect(); });
  const auto took = core::SteadyNow() - start;
  releaseHandler.Break();
  EXPECT_LT(took, 5s) << "Disconnect waited for the call's response timeout";
  auto future = outcome->get_future();
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  auto res = future.get();
  ASSERT_FALSE(res);
  const RpcError* err = core::As<RpcError>(res.error());
  ASSERT_TRUE(err) << res.error().Text();
  EXPECT_EQ(err->Code, RpcRecipientDisconnected);

  const auto again = core::SteadyNow();
  auto later = alice->LocalParticipant()->PerformRpc({.DestinationIdentity = "bob", .Method = "hold"});
  EXPECT_LT(core::SteadyNow() - again, 2s) << "a call after the teardown waited for its timers";
  ASSERT_FALSE(later);
  err = core::As<RpcError>(later.error());
  ASSERT_TRUE(err) << later.error().Text();
  EXPECT_EQ(err->Code, RpcRecipientDisconnected);
}

// The application lets go of a joined room without Disconnect while a handler reads a stream
// that will never end: the read ends, the connection closes and no callback comes afterwards.
TEST_F(RoomTeardownTest, DroppingTheRoomEndsItsReadersAndItsCallbacks) {
  CallbackRecorder& events = NewRecorder();
  auto cb = events.Callback();
  auto read = std::make_shared<std::promise<core::Result<std::string>>>();
  auto room = ConnectToRoom(server_->URL(), Info("alice"), &cb, {}, Loopback());
  ASSERT_TRUE(room) << room.error().Text();
  std::shared_ptr<Room> alice = std::move(*room);
  ASSERT_FALSE(alice->RegisterTextStreamHandler("t", [read](std::shared_ptr<TextStreamReader> r, const std::string&) {
    read->set_value(r->ReadAll());
  }));
  auto bob = Connect("bob");
  ASSERT_TRUE(bob);
  ASSERT_TRUE(events.WaitFor("participantConnected(bob)"));
  auto writer = bob->LocalParticipant()->StreamText({.Topic = "t"});
  writer->Write("never finished");
  ASSERT_TRUE(Eventually([&] { return RoomTestAccess::OpenStreams(*alice) == 1; }));

  std::weak_ptr<Room> weak = alice;
  MustReturnWithin("dropping the room", 10s, [&alice] { alice.reset(); });
  // A delivery on one of the engine's tasks may hold the room a moment longer, but not keep it.
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }, 5s)) << "something else holds the room";
  auto future = read->get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "the handler's read never ended";
  auto res = future.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), ErrStreamRoomClosed)) << res.error().Text();

  EXPECT_TRUE(Eventually([&] { return !server_->Participant("alice", "room"); })) << "the connection stayed";
  const auto seen = events.Texts().size();
  bob->LocalParticipant()->SetMetadata("after");
  bob->Disconnect();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events.Texts().size(), seen) << "a callback of the dropped room ran";
}

// Disconnect from another task while a join waits for the confirmation of a track published with
// it: the join ends at once with the engine's close, not at the confirmation's deadline, and the
// room stays disconnected.
TEST_F(RoomTeardownTest, DisconnectDuringAJoinEndsItsWaitForTracksPublishedWithIt) {
  server_->HoldTrackPublishedOnJoin("alice");
  auto room = NewRoom(nullptr, Loopback());
  rooms_.push_back(room);
  auto track = FileTrack(30);
  ASSERT_TRUE(track);
  auto joined = std::async(std::launch::async, [&] {
    return room->Join(server_->URL(), Info("alice"), {WithSinglePeerConnection(), WithTrack(track, {.Name = "cam"})});
  });
  // "connected" once the connection is up; the join then waits for the confirmation.
  ASSERT_TRUE(Eventually([&] { return room->ConnectionState() == ConnectionStateConnected; }));
  const auto start = core::SteadyNow();
  MustReturnWithin("Disconnect during the join", 20s, [room] { room->Disconnect(); });
  ASSERT_EQ(joined.wait_for(5s), std::future_status::ready) << "the join waited out its deadline";
  EXPECT_LT(core::SteadyNow() - start, 5s);
  auto err = joined.get();
  EXPECT_TRUE(core::Is(err, ErrEngineClosed)) << err.Text();
  EXPECT_EQ(room->ConnectionState(), ConnectionStateDisconnected);
  EXPECT_TRUE(room->LocalParticipant()->TrackPublications().empty());
}

}  // namespace
}  // namespace ruzodoz
