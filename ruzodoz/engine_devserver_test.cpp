// One real join: the WebSocket signal transport against the in-process development server.
#include <gtest/gtest.h>

#include <thread>

#include "auth/accesstoken.h"
#include "devserver/server.h"
#include "ruzodoz/engine.h"
#include "ruzodoz/engine_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;

// Yields an empty string when signing fails, so the failure first shows as a refused join.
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
  // With port 0 the system picks a free port, so the address is read from URL() afterwards.
  opts.Port = 0;
  // Key and secret must equal the literals in Token, or the first join is refused too.
  opts.APIKey = "devkey";
  opts.APISecret = "devsecret-devsecret-devsecret-00";
  opts.Logger = core::Logger(std::make_shared<core::MemoryLogSink>());
  auto server = devserver::Server::Start(opts);
  ASSERT_TRUE(server) << server.error().Text();

  auto handler = std::make_shared<testing::RecordingHandler>();
  RTCEngineOptions eo;
  eo.LocalAddresses = {"127.0.0.1"};
  auto engine = NewRTCEngine(false, handler, [] { return std::string(); }, eo);
  engine->SetLogger(core::Logger(std::make_shared<core::MemoryLogSink>()));
  auto cp = std::make_shared<signalling::ConnectParams>();
  cp->AutoSubscribe = true;
  cp->ConnectTimeout = 15s;
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 30s);
  auto joined = engine->JoinContext(ctx, (*server)->URL(), Token("alice"), cp);
  // The context bounds only the join: the checks below expect a live connection after this cancel.
  cancel();
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(handler->Count("OnRoomJoined"), 1);
  EXPECT_TRUE(engine->IsConnected());
  EXPECT_TRUE((*server)->Participant("alice"));
  pb::DataPacket p;
  p.mutable_user()->set_payload("to the server");
  // An Error is true when it holds a failure, so false here means the packet was sent; the Result
  // of a join reads the other way round.
  EXPECT_FALSE(engine->publishDataPacket(p, pb::DataPacket::RELIABLE));
  engine->Close();

  // Close is final, as closed_ is never reset, so the second join needs a new engine.
  auto other = NewRTCEngine(false, handler, [] { return std::string(); }, eo);
  other->SetLogger(core::Logger(std::make_shared<core::MemoryLogSink>()));
  auto refused = other->JoinContext(core::Background(), (*server)->URL(), "not-a-token", cp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("unauthorized: ")) << refused.error().Text();
  other->Close();
  // Close only starts a task that shuts the transports; the pause gives both engines' tasks time
  // to finish before the server stops.
  std::this_thread::sleep_for(200ms);
  (*server)->Stop();
}

}  // namespace
}  // namespace ruzodoz
