// Floods of reliable data between rooms joined to the development server on loopback: a sender
// faster than its receiver is held back in the server, a slow reader stays, a stopped one goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ruzodoz/room_data_testutil.h"
#include "testing/build_scale.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
using testing::Eventually;
using testing::Member;
using testing::RoomDataTest;

// Bulk packets that a data callback takes only once released; the rest of what arrives goes to
// the member's recorder as usual. Shared with the callback, which a failed test leaves waiting.
struct StuckInbox {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<int> got;  // the bulk packets' numbers, -1 for a damaged one

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  }
};

struct ReleaseAtExit {
  std::shared_ptr<StuckInbox> in;
  ~ReleaseAtExit() { in->Release(); }
};

std::string BulkPayload(int i, size_t size) {
  std::string s = std::to_string(i) + ":";
  s.resize(size, static_cast<char>('a' + i % 26));
  return s;
}

class SlowReceiverTest : public RoomDataTest {
 protected:
  static constexpr size_t kSize = 60000;
  // What the receiver's data channel keeps for its callback.
  static constexpr uint64_t kLimit = 2 * 1024 * 1024;

  // A member whose data callback stops at the first packet on the topic "bulk" until `stuck` is
  // released.
  Member JoinStuck(const std::string& identity, const std::shared_ptr<StuckInbox>& stuck) {
    Member m;
    RoomCallback cb;
    cb.OnDataReceived = [stuck, inbox = m.data](const std::string& payload, const DataReceiveParams& p) {
      if (p.Topic != "bulk") {
        inbox->Add("room:" + p.SenderIdentity + "|" + p.Topic + "|" + payload);
        return;
      }
      std::unique_lock lock(stuck->mu);
      stuck->cv.wait(lock, [&] { return stuck->released; });
      const int n = std::atoi(payload.c_str());
      stuck->got.push_back(payload == BulkPayload(n, kSize) ? n : -1);
      stuck->cv.notify_all();
    };
    cb.OnDisconnectedWithReason = [inbox = m.data](const std::string& r) { inbox->Add("disconnected(" + r + ")"); };
    auto engine = Loopback();
    engine.DataChannelReceiveLimit = kLimit;
    m.room = Connect(identity, &cb, {WithLogger(core::Logger(m.log))}, engine);
    return m;
  }

  static core::Error SendBulk(const Member& from, int i, const std::string& to) {
    return from.lp().PublishData(BulkPayload(i, kSize), {WithDataPublishReliable(true), WithDataPublishTopic("bulk"),
                                                        WithDataPublishDestination({to})});
  }

  static std::shared_ptr<webrtc::DataChannel> Incoming(const Member& m) {
    return RoomTestAccess::Engine(*m.room)->GetDataChannelSub(pb::DataPacket::RELIABLE);
  }
};

// A slow data callback loses nothing: while bob's callback is stuck, alice sends reliable packets
// beyond what bob's channel keeps for it; bob's side takes no more (the rest waits in the
// server), and once the callback goes on every packet arrives, in order.
TEST_F(SlowReceiverTest, ReliableDataWaitsForASlowCallbackInsteadOfBeingDropped) {
  constexpr int kPackets = 150;  // four times bob's limit
  auto alice = Join("alice");
  auto stuck = std::make_shared<StuckInbox>();
  ReleaseAtExit atExit{stuck};
  auto bob = JoinStuck("bob", stuck);
  ASSERT_TRUE(alice.room && bob.room);
  WaitDataPath(alice, bob);

  for (int i = 0; i < kPackets; ++i) ASSERT_FALSE(SendBulk(alice, i, "bob"));
  // Bob's channel fills to its limit and takes no more: one that dropped past it never holds
  // that much.
  auto channel = Incoming(bob);
  ASSERT_TRUE(channel);
  // The bounds of this test's waits are for a hang: 9 MB has come at 270 kB/s under a sanitizer on
  // two loaded cores.
  EXPECT_TRUE(Eventually([&] { return channel->UndeliveredAmount() >= kLimit; }, 120s))
      << "bob's channel holds " << channel->UndeliveredAmount();
  EXPECT_LE(channel->UndeliveredAmount(), kLimit + kSize + 1024);
  stuck->Release();
  ASSERT_TRUE(Eventually([&] { return stuck->Count() >= kPackets; }, 120s)) << stuck->Count() << " of " << kPackets;
  std::lock_guard lock(stuck->mu);
  ASSERT_EQ(stuck->got.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(stuck->got[i], i);
  EXPECT_EQ(bob.data->Count("disconnected(removed by server)"), 0u);
}

// The bulk packets one receiver got, by sender, in arrival order: their numbers, -1 for a
// damaged one. A handler may take its time on each.
struct BulkInbox {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<int>> got;
  size_t total = 0;

  void Add(const std::string& sender, const std::string& payload, size_t size) {
    const int n = std::atoi(payload.c_str());
    std::lock_guard lock(mu);
    got[sender].push_back(payload == BulkPayload(n, size) ? n : -1);
    ++total;
    cv.notify_all();
  }
  bool WaitTotal(size_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return total >= n; });
  }
  // "" when `sender`'s packets are 0..n-1, each once and intact, else what is wrong.
  std::string CheckWhole(const std::string& sender, int n) {
    std::lock_guard lock(mu);
    const auto& v = got[sender];
    if (v.size() != static_cast<size_t>(n)) return std::to_string(v.size()) + " of " + std::to_string(n) + " arrived";
    for (int i = 0; i < n; ++i) {
      if (v[i] != i) return "packet " + std::to_string(i) + " is " + std::to_string(v[i]);
    }
    return "";
  }
};

// Small bounds, so that a flood passes them at once: a sender's share of a receiver's queue in
// the server, and the time a receiver may take nothing before it counts as gone. A receiver that
// reads can still take nothing for a while: under a sanitizer on a loaded machine its side falls
// behind for a moment, its SCTP window closes, and the server probes it only at each
// retransmission timeout, which doubles from 400 ms; so the bound is longer there (2 s failed 2
// runs in 15 on two loaded cores, 6 s 1 in 4 on two slower ones).
class DataFloodTest : public SlowReceiverTest {
 protected:
  static constexpr size_t kShare = 256 * 1024;
  static constexpr auto kStall = ruzodoz::testing::kRoundDivisor > 1 ? 15s : 2s;
  void ConfigureServer(devserver::Options& o) override {
    SlowReceiverTest::ConfigureServer(o);
    o.DataQueuePerSender = kShare;
    o.DataStallTimeout = kStall;
  }

  // A member whose handler files bulk packets in `inbox`, taking `perPacket` over each; with a
  // `gate`, it waits for the gate at every bulk packet first.
  Member JoinReader(const std::string& identity, const std::shared_ptr<BulkInbox>& inbox,
                    std::chrono::milliseconds perPacket = 0ms, uint64_t limit = kLimit,
                    std::function<void()> gate = nullptr) {
    Member m;
    RoomCallback cb;
    cb.OnDataReceived = [inbox, perPacket, gate, recorder = m.data](const std::string& payload,
                                                                    const DataReceiveParams& p) {
      if (p.Topic != "bulk") {
        recorder->Add("room:" + p.SenderIdentity + "|" + p.Topic + "|" + payload);
        return;
      }
      if (gate) gate();
      if (perPacket > 0ms) std::this_thread::sleep_for(perPacket);
      inbox->Add(p.SenderIdentity, payload, kSize);
    };
    cb.OnDisconnectedWithReason = [recorder = m.data](const std::string& r) { recorder->Add("disconnected(" + r + ")"); };
    auto engine = Loopback();
    engine.DataChannelReceiveLimit = limit;
    m.room = Connect(identity, &cb, {WithLogger(core::Logger(m.log))}, engine);
    return m;
  }

  // Sends bulk packets 0..n-1 as fast as the sender's own channel takes them, or until `stop`;
  // an empty `to` sends to everyone. False when a send failed for another reason than a full
  // queue.
  static bool Flood(const Member& from, int n, const std::string& to, const std::atomic<bool>* stop = nullptr) {
    auto out = RoomTestAccess::Engine(*from.room)->GetDataChannel(pb::DataPacket::RELIABLE);
    if (!out) return false;
    std::vector<std::string> dest;
    if (!to.empty()) dest.push_back(to);
    for (int i = 0; i < n && !(stop && *stop);) {
      while (out->BufferedAmount() > 4 * 1024 * 1024 && !(stop && *stop)) std::this_thread::sleep_for(1ms);
      auto err = from.lp().PublishData(BulkPayload(i, kSize), {WithDataPublishReliable(true), WithDataPublishTopic("bulk"),
                                                              WithDataPublishDestination(dest)});
      if (!err) {
        ++i;
      } else if (core::Is(err, webrtc::ErrSendQueueFull)) {
        std::this_thread::sleep_for(5ms);
      } else {
        ADD_FAILURE() << err.Text();
        return false;
      }
    }
    return true;
  }

  static constexpr const char* kRemoved = "disconnected(removed by server)";
};

// Several participants send to bob far faster than his link carries; bob reads as it comes.
// The server holds the senders back, each to its turn of bob's link, instead of blaming bob: he
// stays and gets every packet of each, in order.
TEST_F(DataFloodTest, FloodersAreHeldBackAndAReadingReceiverStays) {
  const int kPackets = ruzodoz::testing::ScaledRounds(160);  // 9.6 MB a sender in the normal build
  constexpr int kFlooders = 3;
  auto inbox = std::make_shared<BulkInbox>();
  auto bob = JoinReader("bob", inbox);
  std::vector<Member> flooders;
  for (int i = 0; i < kFlooders; ++i) flooders.push_back(Join("flooder" + std::to_string(i)));
  ASSERT_TRUE(bob.room);
  for (auto& f : flooders) {
    ASSERT_TRUE(f.room);
    WaitDataPath(f, bob);
  }
  std::vector<std::thread> tasks;
  for (auto& f : flooders) tasks.emplace_back([&f, kPackets] { Flood(f, kPackets, "bob"); });
  for (auto& t : tasks) t.join();
  ASSERT_TRUE(inbox->WaitTotal(kFlooders * kPackets, 120s)) << inbox->total << " arrived";
  for (int i = 0; i < kFlooders; ++i) {
    EXPECT_EQ(inbox->CheckWhole("flooder" + std::to_string(i), kPackets), "") << "flooder" << i;
  }
  EXPECT_EQ(bob.data->Count(kRemoved), 0u);
  EXPECT_TRUE(serverLog_->Find("data receiver stopped reading, removing it").empty());
  EXPECT_TRUE(server_->Participant("bob"));
}

// The receiver's link is shared among its senders in turn: with two floods held back in the
// server, a modest sender's packet waits only for what the link already holds, not behind them.
class DataTurnsTest : public DataFloodTest {
 protected:
  static constexpr size_t kTurnShare = 2 * 1024 * 1024;
  void ConfigureServer(devserver::Options& o) override {
    DataFloodTest::ConfigureServer(o);
    o.DataQueuePerSender = kTurnShare;
    o.DataStallTimeout = 60s;  // bob waits on a latch meanwhile
  }
};

TEST_F(DataTurnsTest, AModestSendersPacketIsNotQueuedBehindAFlood) {
  constexpr int kPackets = 100;  // 6 MB a flooder: past its share and the link's buffers
  auto stuck = std::make_shared<StuckInbox>();
  ReleaseAtExit atExit{stuck};
  auto bob = JoinStuck("bob", stuck);
  auto carol = Join("carol");
  std::vector<Member> flooders = {Join("flooder0"), Join("flooder1")};
  ASSERT_TRUE(bob.room && carol.room);
  WaitDataPath(carol, bob);
  for (auto& f : flooders) {
    ASSERT_TRUE(f.room);
    WaitDataPath(f, bob);
  }
  std::vector<std::jthread> tasks;
  for (auto& f : flooders) tasks.emplace_back([&f] { Flood(f, kPackets, "bob"); });
  // Bob goes on before the floods are joined, however the test ends.
  ReleaseAtExit releaseBeforeJoin{stuck};
  // The floods wait in the server, each held back at its share: a queue goes between half its
  // share and a little more as the link trickles into bob's closed window.
  ASSERT_TRUE(Eventually([&] { return server_->DataQueued("bob") >= 3 * kTurnShare / 2; }, 60s))
      << "the server holds " << server_->DataQueued("bob") << " bytes for bob";
  ASSERT_FALSE(carol.lp().PublishData("in the flood", {WithDataPublishReliable(true), WithDataPublishTopic("t"),
                                                       WithDataPublishDestination({"bob"})}));
  // Logged by the server as it queues it for bob.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : Sent("carol", pb::DataPacket::kUser)) {
      if (p.user().payload() == "in the flood") return true;
    }
    return false;
  }, 30s));
  size_t ahead = 0;
  bool arrived = false;
  std::thread watch([&] {
    arrived = bob.data->WaitFor("room:carol|t|in the flood", 60s);
    ahead = stuck->Count();
  });
  stuck->Release();
  watch.join();
  for (auto& t : tasks) t.join();
  // Ahead of it only bob's channel (2 MiB), his SCTP buffer (1 MiB), the server's in flight (1 MiB)
  // and a turn of each flooder: 4.2 MiB; behind the floods' queues it would be 3 MiB more at least.
  ASSERT_TRUE(arrived) << "carol's packet never arrived";
  EXPECT_LE(ahead * kSize, 6u * 1024 * 1024) << ahead << " bulk packets arrived before carol's";
  EXPECT_TRUE(Eventually([&] { return stuck->Count() >= 2 * kPackets; }, 120s)) << stuck->Count() << " arrived";
  EXPECT_EQ(bob.data->Count(kRemoved), 0u);
}

// A legitimate large transfer to a receiver that reads slower than the link: it arrives whole,
// later; the sender waits instead of anyone being removed.
TEST_F(DataFloodTest, ALargeTransferToASlowReaderArrivesWhole) {
  const int kPackets = ruzodoz::testing::ScaledRounds(400);  // 24 MB in the normal build
  auto inbox = std::make_shared<BulkInbox>();
  auto alice = Join("alice");
  auto bob = JoinReader("bob", inbox, 5ms);  // at most 12 MB/s
  ASSERT_TRUE(alice.room && bob.room);
  WaitDataPath(alice, bob);
  ASSERT_TRUE(Flood(alice, kPackets, "bob"));
  ASSERT_TRUE(inbox->WaitTotal(kPackets, 120s)) << inbox->total << " of " << kPackets << " arrived";
  EXPECT_EQ(inbox->CheckWhole("alice", kPackets), "");
  EXPECT_EQ(bob.data->Count(kRemoved), 0u);
  EXPECT_TRUE(serverLog_->Find("data receiver stopped reading, removing it").empty());
}

// A receiver that has stopped reading for good is removed once it has taken nothing for the
// stall timeout, visibly to it and in the server's log; the sender it held back goes on, and the
// rest of the room has lost nothing of what that sender sent to everyone.
TEST_F(DataFloodTest, AReceiverThatStopsReadingIsRemovedAndItsSendersGoOn) {
  // 7.2 MB: more than bob's side takes (his channel's limit, both SCTP buffers, his share in the
  // server), in every build, or nothing would wait for him.
  constexpr int kPackets = 120;
  auto alice = Join("alice");
  auto inbox = std::make_shared<BulkInbox>();
  auto carol = JoinReader("carol", inbox);
  auto stuck = std::make_shared<StuckInbox>();
  ReleaseAtExit atExit{stuck};
  auto bob = JoinStuck("bob", stuck);
  ASSERT_TRUE(alice.room && bob.room && carol.room);
  WaitDataPath(alice, bob);
  WaitDataPath(alice, carol);

  const auto start = std::chrono::steady_clock::now();
  std::jthread sender([&] { Flood(alice, kPackets, ""); });
  ReleaseAtExit releaseBeforeJoin{stuck};
  ASSERT_TRUE(bob.data->WaitFor(kRemoved, 60s)) << "bob was never removed";
  const auto removedAfter = std::chrono::steady_clock::now() - start;
  sender.join();
  auto lines = serverLog_->Find("data receiver stopped reading, removing it");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Field("participant"), "bob");
  EXPECT_GE(removedAfter, kStall) << "removed before it had taken nothing for the stall timeout";
  EXPECT_TRUE(Eventually([&] { return !server_->Participant("bob"); }));
  // Bob had taken no more than his channel's limit: he had lost nothing before he was removed.
  EXPECT_LE(Incoming(bob)->UndeliveredAmount(), kLimit + kSize + 1024);
  ASSERT_TRUE(inbox->WaitTotal(kPackets, 120s)) << inbox->total << " of " << kPackets << " reached carol";
  EXPECT_EQ(inbox->CheckWhole("alice", kPackets), "");
  EXPECT_EQ(carol.data->Count(kRemoved), 0u);
}

// A sender cannot get around its hold with channels of its own: a second "_reliable" channel
// beside the one it floods on, or a "_reliable" channel that is only partly reliable. Its packets
// wait for bob, who takes nothing meanwhile, near its share and no further; once bob reads, the
// reliable channel has kept its promise: every packet, in order.
class DataHoldTest : public DataFloodTest {
 protected:
  static constexpr size_t kHoldShare = 1024 * 1024;  // a few hold rounds carry the flood
  void ConfigureServer(devserver::Options& o) override {
    DataFloodTest::ConfigureServer(o);
    o.DataQueuePerSender = kHoldShare;
    o.DataStallTimeout = 60s;  // bob waits on a latch meanwhile
  }

  // Sends bulk packets 0..n-1 to `to` on `dc` as fast as it takes them, until `stop`; how many
  // it sent. Little waits in the sender, so that little is left to carry once the hold is seen.
  static int FloodOn(const std::shared_ptr<webrtc::DataChannel>& dc, int n, const std::string& to,
                     const std::atomic<bool>& stop) {
    int i = 0;
    while (i < n && !stop) {
      while (dc->BufferedAmount() > 1024 * 1024 && !stop) std::this_thread::sleep_for(1ms);
      pb::DataPacket p;
      p.add_destination_identities(to);
      p.mutable_user()->set_topic("bulk");
      p.mutable_user()->set_payload(BulkPayload(i, kSize));
      const std::string bytes = p.SerializeAsString();
      auto err = dc->Send(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (!err) {
        ++i;
      } else if (core::Is(err, webrtc::ErrSendQueueFull)) {
        std::this_thread::sleep_for(5ms);
      } else {
        ADD_FAILURE() << err.Text();
        break;
      }
    }
    return i;
  }
};

TEST_F(DataHoldTest, ASenderIsHeldBackWhateverChannelsItOpens) {
  // 18 MB: far more than the buffers on the way, bob's side and the sender's share take (10 MB).
  constexpr int kPackets = 300;
  // The share, what the sender's channel had read before the hold (the server's receive limit of
  // a channel) and a packet in hand.
  constexpr uint64_t kBound = kHoldShare + (4 << 20) + 2 * kSize;
  struct Case {
    const char* name;
    bool partlyReliable;  // flood on the second channel, opened with a retransmission limit
  };
  const Case cases[] = {{"flooding beside a second reliable channel", false},
                        {"flooding on a partly reliable channel", true}};
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string aliceName = "alice" + std::to_string(n), bobName = "bob" + std::to_string(n);
    auto stuck = std::make_shared<StuckInbox>();
    ReleaseAtExit atExit{stuck};
    auto alice = Join(aliceName);
    auto bob = JoinStuck(bobName, stuck);
    ASSERT_TRUE(alice.room && bob.room);
    WaitDataPath(alice, bob);
    webrtc::DataChannelInit init;
    if (c.partlyReliable) init.maxRetransmits = 100;
    auto second = alice.lp().GetPublisherPeerConnection()->CreateDataChannel("_reliable", init);
    ASSERT_TRUE(second) << second.error().Text();
    auto dc = *second;
    ASSERT_TRUE(Eventually([&] { return dc->ReadyState() == webrtc::DataChannelState::kOpen; }));

    auto first = RoomTestAccess::Engine(*alice.room)->GetDataChannel(pb::DataPacket::RELIABLE);
    ASSERT_TRUE(first);
    std::atomic<bool> stop{false}, sent{false};
    int count = 0;
    std::jthread sender([&] {
      count = FloodOn(c.partlyReliable ? dc : first, kPackets, bobName, stop);
      sent = true;
    });
    ReleaseAtExit releaseBeforeJoin{stuck};
    ASSERT_TRUE(Eventually([&] { return server_->DataQueued(bobName) >= kHoldShare / 2; }, 30s))
        << "nothing waits for bob in the server";
    // Held, the flood waits for bob; let loose, it is all in the server within this time.
    uint64_t peak = 0;
    for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
      peak = std::max(peak, server_->DataQueued(bobName));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(peak, kBound) << "the server held " << peak << " bytes of one sender for bob";
    EXPECT_FALSE(sent) << "the sender was not held back";
    stop = true;
    stuck->Release();
    sender.join();
    ASSERT_FALSE(alice.lp().PublishData("end", {WithDataPublishReliable(true), WithDataPublishTopic("t"),
                                                WithDataPublishDestination({bobName})}));
    ASSERT_TRUE(bob.data->WaitFor("room:" + aliceName + "|t|end", 60s));
    std::lock_guard lock(stuck->mu);
    if (!c.partlyReliable) {
      std::vector<int> all(static_cast<size_t>(count));
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(stuck->got, all) << stuck->got.size() << " arrived";
    } else {
      // It may lose some on the way; what arrives is whole and in order.
      EXPECT_FALSE(stuck->got.empty());
      EXPECT_EQ(std::count(stuck->got.begin(), stuck->got.end(), -1), 0);
      EXPECT_EQ(std::adjacent_find(stuck->got.begin(), stuck->got.end(), std::greater_equal<int>()), stuck->got.end());
    }
    EXPECT_EQ(bob.data->Count(kRemoved), 0u);
  }
}

// A reader whose handler takes its time, from a queue held at its limit: a larger limit than the
// flood tests', so that its handler takes longer than the stall timeout to catch up half of it
// (in the normal build: under a sanitizer the stall timeout is the flood tests' longer one, for the
// same closed window).
// Held at the limit, the reader's side reads on once its handler has taken 512 KiB, so the
// server sees it take data every 0.44 s here, and removes it only once it takes nothing for the
// stall timeout: never while it reads, and about the timeout after its handler stops.
class SlowReaderTest : public DataFloodTest {
 protected:
  static constexpr uint64_t kHeldLimit = 4 * 1024 * 1024;
  // From a handler's stop to its reader hearing it was removed, past the stall timeout: the
  // reader's side still fills what room its queue has, then the leave travels to it. Under a
  // sanitizer on two loaded cores 12.5 s of it were measured.
  static constexpr auto kRemovalLag = ruzodoz::testing::kRoundDivisor > 1 ? 30s : 3s;
  static constexpr auto kPace = 50ms;  // 1.2 MB/s
  static constexpr auto kShortStall = ruzodoz::testing::kRoundDivisor > 1 ? kStall : 1000ms;
  void ConfigureServer(devserver::Options& o) override {
    DataFloodTest::ConfigureServer(o);
    o.DataStallTimeout = kShortStall;
  }
};

// Alice sends `packets`, more than bob's limit and SCTP buffer (1 MiB) hold, so that data waits
// for him in the server. Bob's handler waits until his channel holds its limit, then takes a
// packet each kPace, and stops for good after `stopAfter` of them (-1: never).
TEST_F(SlowReaderTest, AReaderTakingDataSlowlyStaysAndOneThatStopsIsRemovedTheStallTimeoutLater) {
  struct Case {
    const char* name;
    int stopAfter;
    int packets;
  };
  const Case cases[] = {{"reads to the end", -1, 100}, {"stops after 20 packets", 20, 200}};
  using Clock = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alice = Join(std::string("alice-") + std::to_string(c.stopAfter + 1));
    auto inbox = std::make_shared<BulkInbox>();
    auto full = std::make_shared<StuckInbox>(), never = std::make_shared<StuckInbox>();
    auto stoppedAt = std::make_shared<std::atomic<Clock::rep>>(0);
    auto gate = [full, never, inbox, stoppedAt, stopAfter = c.stopAfter] {
      full->Wait();
      if (stopAfter < 0) return;
      {
        std::lock_guard lock(inbox->mu);
        if (inbox->total < static_cast<size_t>(stopAfter)) return;
      }
      if (*stoppedAt == 0) *stoppedAt = Clock::now().time_since_epoch().count();
      never->Wait();
    };
    const std::string bobName = std::string("bob-") + std::to_string(c.stopAfter + 1);
    auto bob = JoinReader(bobName, inbox, kPace, kHeldLimit, gate);
    ASSERT_TRUE(alice.room && bob.room);
    WaitDataPath(alice, bob);
    std::atomic<bool> stopFlood{false};
    std::jthread sender([&] { Flood(alice, c.packets, bobName, &stopFlood); });
    // Bob goes on before the flood is joined, however the case ends.
    ReleaseAtExit releaseFull{full}, releaseNever{never};
    auto channel = Incoming(bob);
    ASSERT_TRUE(channel);
    // 4 MiB through the server: under a sanitizer on loaded cores it has come at 130 kB/s.
    ASSERT_TRUE(Eventually([&] { return channel->UndeliveredAmount() >= kHeldLimit; }, 60s))
        << "bob's channel holds " << channel->UndeliveredAmount();
    full->Release();
    if (c.stopAfter < 0) {
      ASSERT_TRUE(inbox->WaitTotal(c.packets, 60s)) << inbox->total << " of " << c.packets << " arrived";
      EXPECT_EQ(inbox->CheckWhole("alice-0", c.packets), "");
      EXPECT_EQ(bob.data->Count(kRemoved), 0u);
      EXPECT_TRUE(serverLog_->Find("data receiver stopped reading, removing it").empty());
      EXPECT_TRUE(server_->Participant(bobName));
    } else {
      ASSERT_TRUE(bob.data->WaitFor(kRemoved, kShortStall + kRemovalLag + 15s)) << "bob was never removed";
      const auto removed = Clock::now();
      ASSERT_NE(stoppedAt->load(), 0) << "bob was removed while he read, after " << inbox->total << " packets";
      const auto afterStop = removed - Clock::time_point(Clock::duration(stoppedAt->load()));
      // What he had taken before he stopped, the server saw him take: he sat at his limit.
      EXPECT_GE(afterStop, kShortStall / 2);
      EXPECT_LE(afterStop, kShortStall + kRemovalLag);
      stopFlood = true;
      never->Release();
    }
    sender.join();
  }
}

}  // namespace
}  // namespace ruzodoz
