// User data between rooms joined to the development server on loopback.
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

// ---- user data ----

TEST_F(RoomDataTest, UserDataReachesTheNamedParticipantsOnly) {
  auto alice = Join("alice"), bob = Join("bob"), carol = Join("carol");
  ASSERT_TRUE(alice.room && bob.room && carol.room);
  WaitDataPath(alice, bob);
  WaitDataPath(alice, carol);

  ParticipantCallback own;
  auto ownInbox = std::make_shared<CallbackRecorder>();
  own.OnDataReceived = [ownInbox](const std::string& payload, const DataReceiveParams& p) {
    ownInbox->Add("own:" + p.SenderIdentity + "|" + p.Topic + "|" + payload);
  };
  bob.room->GetParticipantByIdentity("alice")->SetCallback(own);

  ASSERT_FALSE(alice.lp().PublishData("for bob", {WithDataPublishReliable(true), WithDataPublishTopic("t1"),
                                                  WithDataPublishDestination({"bob"})}));
  ASSERT_FALSE(alice.lp().PublishData("for all", {WithDataPublishReliable(true), WithDataPublishTopic("t2")}));
  ASSERT_TRUE(carol.data->WaitFor("room:alice|t2|for all"));
  ASSERT_TRUE(bob.data->WaitFor("room:alice|t2|for all"));
  EXPECT_EQ(carol.data->Count("room:alice|t1|for bob"), 0u) << "a participant not named received the packet";
  EXPECT_EQ(bob.data->Count("room:alice|t1|for bob"), 1u) << "each record hears a packet once";
  EXPECT_EQ(bob.data->Count("room:alice|t2|for all"), 1u);
  EXPECT_EQ(ownInbox->Count("own:alice|t1|for bob"), 1u);

  // No options: the lossy channel, to everyone, without a topic.
  for (int i = 0; !carol.data->WaitFor("room:alice||lossy", 200ms); ++i) {
    ASSERT_LT(i, 25);
    ASSERT_FALSE(alice.lp().PublishData("lossy"));
  }
  auto users = Sent("alice", pb::DataPacket::kUser);
  ASSERT_FALSE(users.empty());
  EXPECT_FALSE(users.back().user().has_topic());
  EXPECT_TRUE(users.back().destination_identities().empty());

  // A topic given with a chat message changes nothing in it; the destinations still apply.
  ChatMessagePacket chat;
  chat.Message.set_message("hi");
  ASSERT_FALSE(alice.lp().PublishDataPacket(chat, {WithDataPublishReliable(true), WithDataPublishTopic("ignored"),
                                                   WithDataPublishDestination({"bob"})}));
  ASSERT_TRUE(bob.data->WaitFor("chat:alice|hi"));
  ASSERT_FALSE(Sent("alice", pb::DataPacket::kChatMessage).empty());
  auto sentChat = Sent("alice", pb::DataPacket::kChatMessage).back();
  EXPECT_EQ(sentChat.chat_message().message(), "hi");
  EXPECT_EQ(std::vector<std::string>(sentChat.destination_identities().begin(), sentChat.destination_identities().end()),
            std::vector<std::string>{"bob"});

  SipDTMFPacket dtmf;
  dtmf.DTMF.set_code(5);
  dtmf.DTMF.set_digit("5");
  ASSERT_FALSE(alice.lp().PublishDataPacket(dtmf, {WithDataPublishReliable(true), WithDataPublishDestination({"carol"})}));
  ASSERT_TRUE(carol.data->WaitFor("dtmf:alice|5|5"));
  EXPECT_EQ(bob.data->Count("dtmf:alice|5|5"), 0u);
  EXPECT_EQ(carol.data->Count("chat:alice|hi"), 0u);
}

// The largest reliable payload PublishData takes arrives whole, and one byte more fails at the
// call with "message too large", however long the sender's identity, which the server adds to
// every packet it forwards. Every payload the search below sends is one the channel took.
TEST_F(RoomDataTest, TheLargestReliablePayloadArrivesWholeAndOneMoreByteFailsAtTheCall) {
  struct Case {
    std::string identity;
  };
  const Case cases[] = {{"alice"}, {std::string(2000, 'l')}};
  const auto payload = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  };
  auto bob = Join("bob");
  ASSERT_TRUE(bob.room);
  for (const Case& c : cases) {
    SCOPED_TRACE("identity of " + std::to_string(c.identity.size()) + " bytes");
    auto sender = Join(c.identity);
    ASSERT_TRUE(sender.room);
    WaitDataPath(sender, bob);
    auto got = std::make_shared<CallbackRecorder>();
    ParticipantCallback own;
    own.OnDataReceived = [got, payload](const std::string& data, const DataReceiveParams& p) {
      if (p.Topic == "big") got->Add(std::to_string(data.size()) + (data == payload(data.size()) ? "" : " damaged"));
    };
    bob.room->GetParticipantByIdentity(c.identity)->SetCallback(own);
    const auto send = [&](size_t n) {
      return sender.lp().PublishData(payload(n), {WithDataPublishReliable(true), WithDataPublishTopic("big"),
                                                  WithDataPublishDestination({"bob"})});
    };

    std::vector<std::string> sent;
    size_t taken = 200000, refused = 262145;
    ASSERT_FALSE(send(taken));
    sent.push_back(std::to_string(taken));
    ASSERT_TRUE(core::Is(send(refused), webrtc::ErrMessageTooLarge));
    while (refused - taken > 1) {
      const size_t n = (taken + refused) / 2;
      auto err = send(n);
      if (err) {
        ASSERT_TRUE(core::Is(err, webrtc::ErrMessageTooLarge)) << n << ": " << err.Text();
        refused = n;
        continue;
      }
      taken = n;
      sent.push_back(std::to_string(n));
    }
    auto err = send(taken + 1);
    EXPECT_TRUE(core::Is(err, webrtc::ErrMessageTooLarge)) << err.Text();

    // The reliable channel keeps order: once the mark is in, so is everything before it.
    ASSERT_FALSE(sender.lp().PublishData("mark", {WithDataPublishReliable(true), WithDataPublishTopic("mark"),
                                                  WithDataPublishDestination({"bob"})}));
    ASSERT_TRUE(bob.data->WaitFor("room:" + c.identity + "|mark|mark", 10s));
    EXPECT_EQ(got->Texts(), sent) << "the largest taken is " << taken << " bytes";
  }
}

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
  EXPECT_TRUE(Eventually([&] { return channel->UndeliveredAmount() >= kLimit; }, 30s))
      << "bob's channel holds " << channel->UndeliveredAmount();
  EXPECT_LE(channel->UndeliveredAmount(), kLimit + kSize + 1024);
  stuck->Release();
  ASSERT_TRUE(Eventually([&] { return stuck->Count() >= kPackets; }, 30s)) << stuck->Count() << " of " << kPackets;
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
// the server, and the time a receiver may take nothing before it counts as gone.
class DataFloodTest : public SlowReceiverTest {
 protected:
  static constexpr size_t kShare = 256 * 1024;
  static constexpr auto kStall = 2s;
  void ConfigureServer(devserver::Options& o) override {
    SlowReceiverTest::ConfigureServer(o);
    o.DataQueuePerSender = kShare;
    o.DataStallTimeout = kStall;
  }

  // A member whose handler files bulk packets in `inbox`, taking `perPacket` over each.
  Member JoinReader(const std::string& identity, const std::shared_ptr<BulkInbox>& inbox,
                    std::chrono::milliseconds perPacket = 0ms) {
    Member m;
    RoomCallback cb;
    cb.OnDataReceived = [inbox, perPacket, recorder = m.data](const std::string& payload, const DataReceiveParams& p) {
      if (p.Topic != "bulk") {
        recorder->Add("room:" + p.SenderIdentity + "|" + p.Topic + "|" + payload);
        return;
      }
      if (perPacket > 0ms) std::this_thread::sleep_for(perPacket);
      inbox->Add(p.SenderIdentity, payload, kSize);
    };
    cb.OnDisconnectedWithReason = [recorder = m.data](const std::string& r) { recorder->Add("disconnected(" + r + ")"); };
    auto engine = Loopback();
    engine.DataChannelReceiveLimit = kLimit;
    m.room = Connect(identity, &cb, {WithLogger(core::Logger(m.log))}, engine);
    return m;
  }

  // Sends bulk packets 0..n-1 as fast as the sender's own channel takes them; an empty `to`
  // sends to everyone. False when a send failed for another reason than a full queue.
  static bool Flood(const Member& from, int n, const std::string& to) {
    auto out = RoomTestAccess::Engine(*from.room)->GetDataChannel(pb::DataPacket::RELIABLE);
    if (!out) return false;
    std::vector<std::string> dest;
    if (!to.empty()) dest.push_back(to);
    for (int i = 0; i < n;) {
      while (out->BufferedAmount() > 4 * 1024 * 1024) std::this_thread::sleep_for(1ms);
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

}  // namespace
}  // namespace ruzodoz
