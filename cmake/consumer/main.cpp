#include <cstdio>

#include "auth/accesstoken.h"
#include "ruzodoz/engine.h"

int main() {
  ruzodoz::auth::VideoGrant grant;
  grant.RoomJoin = true;
  grant.Room = "room";
  auto jwt = ruzodoz::auth::NewAccessToken("key", "secret").SetVideoGrant(grant).SetIdentity("alice").ToJWT();
  auto engine = ruzodoz::NewRTCEngine(false, {}, [] { return std::string(); });
  engine->Close();
  std::printf("%s\n", jwt ? "token and engine: ok" : jwt.error().Text().c_str());
  return jwt ? 0 : 1;
}
