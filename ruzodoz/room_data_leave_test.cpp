// Reliable data a room accepted just before it leaves: Disconnect lets it reach the server, which
// still forwards it, within a bound, and does not wait for what it need not.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ruzodoz/room_data_testutil.h"
#include "testing/build_scale.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using devserver::testing::Eventually;
using testing::Member;
using testing::RoomDataTest;

// A packet of 1 to 4 kB that says its index first.
std::string Numbered(int i) {
  std::string s = std::to_string(i) + ":";
  s.resize(1000 + (i * 733) % 3000, static_cast<char>('a' + i % 26));
  return s;
}

// The index of each packet of topic "burst" that `receiver` heard from `sender`, in order. Read
// from the room's callback: what comes after the sender's leave was announced has no participant
// to go to, and arrives all the same.
std::vector<std::string> Burst(const Member& receiver, const std::string& sender) {
  const std::string prefix = "room:" + sender + "|burst|";
  std::vector<std::string> out;
  for (std::string line : receiver.data->Texts()) {
    if (!line.starts_with(prefix)) continue;
    line.erase(0, prefix.size());
    if (line.ends_with("|unknown")) line.resize(line.size() - std::string_view("|unknown").size());
    const std::string index = line.substr(0, line.find(':'));
    out.push_back(line == Numbered(std::stoi(index)) ? index : index + " damaged");
  }
  return out;
}

core::Duration Timed(const std::function<void()>& f) {
  const auto start = core::SteadyNow();
  f();
  return core::SteadyNow() - start;
}

TEST_F(RoomDataTest, ReliableDataSentJustBeforeDisconnectArrivesWholeAndInOrder) {
  constexpr int kPackets = 1000;
  std::vector<std::string> expected;
  for (int i = 0; i < kPackets; ++i) expected.push_back(std::to_string(i));
  auto bob = Join("bob");
  ASSERT_TRUE(bob.room);
  for (int round = 0; round < testing::ScaledRounds(3); ++round) {
    const std::string identity = "alice" + std::to_string(round);
    SCOPED_TRACE(identity);
    auto alice = Join(identity);
    ASSERT_TRUE(alice.room);
    WaitDataPath(alice, bob);
    for (int i = 0; i < kPackets; ++i) {
      ASSERT_FALSE(alice.lp().PublishData(Numbered(i), {WithDataPublishReliable(true), WithDataPublishTopic("burst"),
                                                        WithDataPublishDestination({"bob"})}));
    }
    alice.room->Disconnect();
    // Some 2.5 MB through the server: many seconds under a sanitizer on loaded cores.
    Eventually([&] { return Burst(bob, identity).size() >= kPackets; }, 60s);
    const auto got = Burst(bob, identity);
    EXPECT_EQ(got, expected) << "received " << got.size() << " of " << kPackets;
    EXPECT_EQ(alice.Logged("dropping reliable data not acknowledged before leaving"), 0u);
  }
}

// A stream writer's Close has handed its last chunks and trailer to the channel; Disconnect
// right after it lets them reach the server too. (Whether the receiver still reads them whole
// depends on the sender's leave reaching it after them, on another connection.)
TEST_F(RoomDataTest, StreamsClosedJustBeforeDisconnectReachTheServerWhole) {
  constexpr int kStreams = 3;
  constexpr size_t kSize = 100000;  // seven chunks
  auto bob = Join("bob");
  auto alice = Join("alice");
  ASSERT_TRUE(alice.room && bob.room);
  WaitDataPath(alice, bob);
  std::vector<std::string> ids;
  for (int i = 0; i < kStreams; ++i) {
    auto w = alice.lp().StreamBytes({.Topic = "files", .DestinationIdentities = {"bob"}, .TotalSize = kSize});
    w->Write(std::string(kSize, static_cast<char>('a' + i)));
    w->Close();
    ids.push_back(w->Info().Id);
  }
  alice.room->Disconnect();
  // The bytes and the trailer of one stream as the server forwarded them.
  const auto forwarded = [&](const std::string& id) {
    size_t bytes = 0;
    bool trailer = false;
    for (const auto& p : server_->DataPackets("alice")) {
      if (p.has_stream_chunk() && p.stream_chunk().stream_id() == id) bytes += p.stream_chunk().content().size();
      if (p.has_stream_trailer() && p.stream_trailer().stream_id() == id) trailer = true;
    }
    return std::pair(bytes, trailer);
  };
  // The server has acknowledged it all; forwarding it is a moment's work on its side.
  Eventually([&] { return forwarded(ids.back()) == std::pair(kSize, true); }, 10s);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(forwarded(id), std::pair(kSize, true));
  }
}

// Nothing reliable waits: Disconnect does not wait, whatever the lossy channel still holds.
TEST_F(RoomDataTest, DisconnectWaitsForNoDataWhenNoReliableDataWaits) {
  struct Case {
    std::string name;
    int lossyPackets;
  };
  const Case cases[] = {{"nothing sent", 0}, {"lossy data only", 300}};
  auto bob = Join("bob");
  ASSERT_TRUE(bob.room);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alice = Join("alice-" + std::to_string(c.lossyPackets));
    ASSERT_TRUE(alice.room);
    WaitDataPath(alice, bob);
    for (int i = 0; i < c.lossyPackets; ++i) {
      ASSERT_FALSE(alice.lp().PublishData(Numbered(i + 3000), {WithDataPublishTopic("burst")}));
    }
    const auto took = Timed([&] { alice.room->Disconnect(); });
    // Far below the drain's bound, generous for a loaded machine.
    EXPECT_LT(took, RTCEngineOptions().DisconnectDrainTimeout / 2) << core::BoundText(took);
    EXPECT_EQ(alice.Logged("dropping reliable data not acknowledged before leaving"), 0u);
  }
}

// A receiver that never reads holds its senders back through the server, so what the sender's
// channel took stays unacknowledged: Disconnect leaves once its bound has passed, or at once
// while it reconnects, as nothing can go then, and says what it dropped.
// A server that holds a sender back once 512 KiB of it wait for one receiver, so that a receiver
// that never reads stops its senders after a few MiB.
class HeldDataTest : public RoomDataTest {
 protected:
  void ConfigureServer(devserver::Options& o) override {
    RoomDataTest::ConfigureServer(o);
    o.DataQueuePerSender = 512 * 1024;
  }
};

TEST_F(HeldDataTest, DisconnectLeavesAtItsBoundWhenTheServerTakesNoMoreAndSaysWhatItDropped) {
  struct Case {
    std::string identity;
    bool reconnecting;
  };
  const Case cases[] = {{"alice", false}, {"carol", true}};
  const auto bound = RTCEngineOptions().DisconnectDrainTimeout;
  RTCEngineOptions small = Loopback();
  small.DataChannelReceiveLimit = 256 * 1024;

  // Shared with the callback, which may still be returning when the test's body has ended.
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto latch = std::make_shared<Latch>();
  struct Release {
    std::shared_ptr<Latch> latch;
    ~Release() {
      std::lock_guard lock(latch->mu);
      latch->open = true;
      latch->cv.notify_all();
    }
  } release{latch};
  ParticipantCallback stuck;
  stuck.OnDataReceived = [latch](const std::string&, const DataReceiveParams&) {
    std::unique_lock lock(latch->mu);
    latch->cv.wait(lock, [&] { return latch->open; });
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    // A receiver of its own: the one before stays stuck.
    const std::string receiver = "bob-" + c.identity;
    auto bob = Join(receiver, {}, small);
    auto sender = Join(c.identity);
    ASSERT_TRUE(sender.room && bob.room);
    WaitDataPath(sender, bob);
    bob.room->GetParticipantByIdentity(c.identity)->SetCallback(stuck);

    // Past what the receiver's side, the server's queue for it and the links between hold, until the
    // sender's channel keeps data that nobody acknowledges.
    auto dc = RoomTestAccess::Engine(*sender.room)->GetDataChannel(pb::DataPacket::RELIABLE);
    const auto deadline = core::SteadyNow() + 60s;
    for (int i = 0;; ++i) {
      ASSERT_FALSE(sender.lp().PublishData(Numbered(i), {WithDataPublishReliable(true), WithDataPublishTopic("burst"),
                                                         WithDataPublishDestination({receiver})}));
      if (i % 256 != 255) continue;
      // Held for good: a good 1 MiB waits unacknowledged for half a second.
      if (dc->BufferedAmount() > (1u << 20)) {
        std::this_thread::sleep_for(500ms);
        if (dc->BufferedAmount() > (1u << 20)) break;
      }
      ASSERT_LT(core::SteadyNow(), deadline) << "the sender's data was never held back";
    }
    if (c.reconnecting) {
      // Each resume fails, so the room stays reconnecting.
      server_->DropResumedAtFirstRequest(c.identity);
      ASSERT_FALSE(server_->DropSignal(c.identity));
      ASSERT_TRUE(Eventually([&] { return sender.room->ConnectionState() == ConnectionStateReconnecting; }));
    }

    const auto took = Timed([&] { sender.room->Disconnect(); });
    if (c.reconnecting) {
      EXPECT_LT(took, bound / 2) << core::BoundText(took);
    } else {
      EXPECT_GE(took, bound - 100ms) << core::BoundText(took);
      EXPECT_LT(took, bound + 3s) << core::BoundText(took);
    }
    auto lines = sender.log->Find("dropping reliable data not acknowledged before leaving");
    ASSERT_EQ(lines.size(), 1u);
    // Most of what was held: the server may still take a little in the bound's time.
    EXPECT_GT(std::stoull(lines[0].Field("bytes")), 1u << 19);
  }
}

}  // namespace
}  // namespace ruzodoz
