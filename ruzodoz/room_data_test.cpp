// User data between rooms joined to the development server on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ruzodoz/room_data_testutil.h"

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

// The server holds only so much for a receiver that has stopped reading: past its bound it removes
// that receiver, visibly to it and in its own log, instead of dropping packets for it, and the
// sender and the rest of the room go on.
class SlowReceiverRemovedTest : public SlowReceiverTest {
 protected:
  static constexpr size_t kServerBacklog = 1024 * 1024;
  void ConfigureServer(devserver::Options& o) override {
    SlowReceiverTest::ConfigureServer(o);
    o.MaxDataBacklog = kServerBacklog;
  }
};

TEST_F(SlowReceiverRemovedTest, TheServerRemovesAReceiverThatFallsTooFarBehind) {
  auto alice = Join("alice"), carol = Join("carol");
  auto stuck = std::make_shared<StuckInbox>();
  ReleaseAtExit atExit{stuck};
  auto bob = JoinStuck("bob", stuck);
  ASSERT_TRUE(alice.room && bob.room && carol.room);
  WaitDataPath(alice, bob);
  WaitDataPath(alice, carol);

  // Bob's channel, both SCTP buffers and the server's bound hold about 5 MiB. Alice's own buffer
  // drains all along (the server is never held back by bob); kept short, little of it is left to
  // go once bob is gone.
  constexpr int kMost = 300;
  const std::string removed = "disconnected(removed by server)";
  auto out = RoomTestAccess::Engine(*alice.room)->GetDataChannel(pb::DataPacket::RELIABLE);
  ASSERT_TRUE(out);
  int sent = 0;
  for (; sent < kMost && bob.data->Count(removed) == 0; ++sent) {
    while (out->BufferedAmount() > 1024 * 1024 && bob.data->Count(removed) == 0) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(SendBulk(alice, sent, "bob"));
  }
  ASSERT_TRUE(bob.data->WaitFor(removed, 30s)) << "bob was never removed; alice sent " << sent;
  auto lines = serverLog_->Find("data receiver too slow, removing it");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Field("participant"), "bob");
  EXPECT_EQ(lines[0].Field("sender"), "alice");
  EXPECT_TRUE(Eventually([&] { return !server_->Participant("bob"); }));
  // Bob had taken no more than his channel's limit: he had lost nothing before he was removed.
  EXPECT_LE(Incoming(bob)->UndeliveredAmount(), kLimit + kSize + 1024);

  // Alice and carol carry on.
  ASSERT_FALSE(alice.lp().PublishData("still here", {WithDataPublishReliable(true), WithDataPublishTopic("t"),
                                                     WithDataPublishDestination({"carol"})}));
  EXPECT_TRUE(carol.data->WaitFor("room:alice|t|still here", 30s));
}

}  // namespace
}  // namespace ruzodoz
