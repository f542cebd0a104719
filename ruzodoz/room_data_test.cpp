// User data between rooms joined to the development server on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ruzodoz/room_data_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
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
    // Some 2 MB go before it, through the server: a minute under a sanitizer on loaded cores.
    ASSERT_TRUE(bob.data->WaitFor("room:" + c.identity + "|mark|mark", 60s));
    EXPECT_EQ(got->Texts(), sent) << "the largest taken is " << taken << " bytes";
  }
}

}  // namespace
}  // namespace ruzodoz
