// The fixture of the data tests: rooms joined to the development server on loopback, with what
// each received and logged, and what each sent as the server forwarded it.
//
//   class MyTest : public testing::RoomDataTest {};
//   auto alice = Join("alice"), bob = Join("bob");
//   WaitDataPath(alice, bob);
//   bob.data->WaitFor("room:alice|topic|payload");
//
// Lifetime: a Member's recorders are shared with the callbacks that fill them; the rooms are
// disconnected at the end of each test by RoomServerTest.
// Threads: the recorders may be filled from any task.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"

namespace ruzodoz::testing {

struct Member {
  std::shared_ptr<Room> room;
  // User packets received, as "room:sender|topic|payload".
  std::shared_ptr<CallbackRecorder> data = std::make_shared<CallbackRecorder>();
  std::shared_ptr<core::MemoryLogSink> log = std::make_shared<core::MemoryLogSink>();
  LocalParticipant& lp() const { return *room->LocalParticipant(); }
  size_t Logged(const std::string& msg) const { return log->Find(msg).size(); }
};

class RoomDataTest : public RoomServerTest {
 protected:
  void ConfigureServer(devserver::Options& o) override { o.DataPacketLog = 8 << 20; }

  Member Join(const std::string& identity, std::vector<ConnectOption> opts = {}, RTCEngineOptions engine = Loopback()) {
    Member m;
    RoomCallback cb;
    cb.OnDataReceived = [inbox = m.data](const std::string& payload, const DataReceiveParams& p) {
      inbox->Add("room:" + p.SenderIdentity + "|" + p.Topic + "|" + payload + (p.Sender ? "" : "|unknown"));
    };
    cb.OnDataPacket = [inbox = m.data](std::shared_ptr<DataPacket> packet, const DataReceiveParams& p) {
      if (auto dtmf = std::dynamic_pointer_cast<SipDTMFPacket>(packet)) {
        inbox->Add("dtmf:" + p.SenderIdentity + "|" + std::to_string(dtmf->DTMF.code()) + "|" +
                   dtmf->DTMF.digit());
      } else if (auto chat = std::dynamic_pointer_cast<ChatMessagePacket>(packet)) {
        inbox->Add("chat:" + p.SenderIdentity + "|" + chat->Message.message());
      }
    };
    opts.push_back(WithLogger(core::Logger(m.log)));
    m.room = Connect(identity, &cb, std::move(opts), std::move(engine));
    return m;
  }

  // Sends reliable pings until `to` hears `from`: a new participant's data channels open a
  // little after its join returns, and the server drops what it cannot deliver yet.
  void WaitDataPath(const Member& from, const Member& to) {
    const auto to_ = to.room->LocalParticipant()->Identity();
    const auto from_ = from.room->LocalParticipant()->Identity();
    for (int i = 0;; ++i) {
      const std::string ping = "ping" + std::to_string(i);
      auto err = from.lp().PublishData(ping, {WithDataPublishReliable(true), WithDataPublishTopic("ping"),
                                              WithDataPublishDestination({to_})});
      ASSERT_FALSE(err) << from_ << ": " << err.Text();
      if (to.data->WaitFor("room:" + from_ + "|ping|" + ping, 200ms)) return;
      ASSERT_LT(i, 50) << from_ << " never reached " << to_;
    }
  }

  // What `identity` sent through the server, of one kind.
  std::vector<pb::DataPacket> Sent(const std::string& identity, pb::DataPacket::ValueCase kind) {
    std::vector<pb::DataPacket> out;
    for (auto& p : server_->DataPackets(identity)) {
      if (p.value_case() == kind) out.push_back(std::move(p));
    }
    return out;
  }
};


}  // namespace ruzodoz::testing
