// One real join: the WebSocket signal transport against the in-process development server.
#include <gtest/gtest.h>

#include <thread>

#include "auth/accesstoken.h"
#include "devserver/server.h"
#include "ruzodoz/engine.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;

class NullHandler : public engineHandler {
 public:
  std::atomic<int> joined{0};
  std::atomic<int> data{0};
  std::string roomName;
  void OnConnectionQuality(const List<pb::ConnectionQualityInfo>&) override {}
  void OnDataPacket(const std::string&, std::shared_ptr<DataPacket>) override { ++data; }
  void OnDisconnected(pb::DisconnectReason) override {}
  void OnLocalTrackSubscribed(const pb::TrackSubscribed&) override {}
  void OnLocalTrackUnpublished(const pb::TrackUnpublishedResponse&) override {}
  void OnMediaSectionsRequirement(const pb::MediaSectionsRequirement&) override {}
  void OnMediaTrack(std::shared_ptr<webrtc::TrackRemote>, std::shared_ptr<webrtc::RTPReceiver>) override {}
  void OnParticipantUpdate(const List<pb::ParticipantInfo>&) override {}
  void OnRestarted(const pb::Room&, const pb::ParticipantInfo&, const List<pb::ParticipantInfo>&) override {}
  void OnRestarting() override {}
  void OnResumed() override {}
  void OnResuming() override {}
  void OnRoomJoined(const pb::Room&, const pb::ParticipantInfo&, const List<pb::ParticipantInfo>&,
                    const pb::ServerInfo&, const std::string&) override {
    ++joined;
  }
  void OnRoomMoved(const pb::RoomMovedResponse&) override {}
  void OnRoomUpdate(const pb::Room&) override {}
  void OnRpcAck(const std::string&) override {}
  void OnRpcRequest(const std::string&, const std::string&, const std::string&, const std::string&,
                    std::chrono::nanoseconds, uint32_t) override {}
  void OnRpcResponse(const std::string&, std::optional<std::string>, std::optional<RpcError>) override {}
  void OnSpeakersChanged(const List<pb::SpeakerInfo>&) override {}
  void OnStreamChunk(const pb::DataStream::Chunk&) override {}
  void OnStreamHeader(const pb::DataStream::Header&, const std::string&) override {}
  void OnStreamTrailer(const pb::DataStream::Trailer&) override {}
  void OnSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate&) override {}
  void OnSubscribedQualityUpdate(const pb::SubscribedQualityUpdate&) override {}
  void OnTrackRemoteMuted(const pb::MuteTrackRequest&) override {}
  void OnTranscription(const pb::Transcription&) override {}
};

std::string Token(const std::string& identity) {
  auth::VideoGrant g;
  g.RoomJoin = true;
  g.Room = "engine-room";
  auto jwt = auth::AccessToken("devkey", "devsecret-devsecret-devsecret-00")
                 .SetIdentity(identity)
                 .SetVideoGrant(g)
                 .SetValidFor(10min)
                 .ToJWT();
  return jwt ? *jwt : "";
}

TEST(EngineDevServer, JoinsAndConnectsOnLoopbackThenRefusesABadToken) {
  devserver::Options opts;
  opts.Port = 0;
  opts.APIKey = "devkey";
  opts.APISecret = "devsecret-devsecret-devsecret-00";
  opts.Logger = core::Logger(std::make_shared<core::MemoryLogSink>());
  auto server = devserver::Server::Start(opts);
  ASSERT_TRUE(server) << server.error().Text();

  auto handler = std::make_shared<NullHandler>();
  RTCEngineOptions eo;
  eo.LocalAddresses = {"127.0.0.1"};
  auto engine = NewRTCEngine(false, handler, [] { return std::string(); }, eo);
  engine->SetLogger(core::Logger(std::make_shared<core::MemoryLogSink>()));
  auto cp = std::make_shared<signalling::ConnectParams>();
  cp->AutoSubscribe = true;
  cp->ConnectTimeout = 15s;
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 30s);
  auto joined = engine->JoinContext(ctx, (*server)->URL(), Token("alice"), cp);
  cancel();
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(handler->joined, 1);
  EXPECT_TRUE(engine->IsConnected());
  EXPECT_TRUE((*server)->Participant("alice"));
  pb::DataPacket p;
  p.mutable_user()->set_payload("to the server");
  EXPECT_FALSE(engine->publishDataPacket(p, pb::DataPacket::RELIABLE));
  engine->Close();

  auto other = NewRTCEngine(false, handler, [] { return std::string(); }, eo);
  other->SetLogger(core::Logger(std::make_shared<core::MemoryLogSink>()));
  auto refused = other->JoinContext(core::Background(), (*server)->URL(), "not-a-token", cp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("unauthorized: ")) << refused.error().Text();
  other->Close();
  std::this_thread::sleep_for(200ms);
  (*server)->Stop();
}

}  // namespace
}  // namespace ruzodoz
