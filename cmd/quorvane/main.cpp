// quorvane: joins a RuzoDoz room as "quorvane", publishes a VP8 IVF file as a paced camera track,
// and leaves the room on Ctrl-C.
//
//   quorvane [-room test123] [-file test.ivf] [-fps 15]
//
// Environment: RUZODOZ_URL (default ws://127.0.0.1:7880), RUZODOZ_API_KEY, RUZODOZ_API_SECRET;
// a key or secret left unset comes from the settings file (QUORVANE_SETTINGS, default the source
// tree's config/development.json). Exit status: 0 after Ctrl-C, 1 after a fatal line, 2 after a
// flag error.
#include <chrono>
#include <iostream>
#include <span>

#include "cmd/quorvane/environment.h"
#include "cmd/quorvane/flags.h"
#include "cmd/quorvane/interrupt.h"
#include "cmd/quorvane/terminal_log.h"
#include "ruzodoz/callback.h"
#include "ruzodoz/localparticipant.h"
#include "ruzodoz/readersampleprovider.h"
#include "ruzodoz/room.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  auto flags = ParseFlags(std::span<char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  if (flags.Outcome == FlagOutcome::kHelp) {
    std::cerr << Usage();
    return 0;
  }
  if (flags.Outcome == FlagOutcome::kError) {
    std::cerr << flags.Error << "\n" << Usage();
    return 2;
  }
  const auto& f = flags.Values;
  const TerminalLog log;

  const std::string url = Env(kURLVariable, kDefaultURL);
  auto creds = LoadCredentials();
  if (!creds) log.Fatal("credentials", creds.error());

  const ruzodoz::RoomCallback callback;
  ruzodoz::RTCEngineOptions engineOptions;
  engineOptions.LocalAddresses = ICEAddressesFor(url);
  auto room = ruzodoz::ConnectToRoom(url,
                                     ruzodoz::ConnectInfo{.APIKey = creds->APIKey,
                                                          .APISecret = creds->APISecret,
                                                          .RoomName = f.Room,
                                                          .ParticipantIdentity = "quorvane"},
                                     &callback, {}, std::move(engineOptions));
  if (!room) log.Fatal("connect", room.error());
  // From here the normal way out leaves the room; the fatal exits below skip the leave.

  const std::chrono::nanoseconds frameDuration(1000000000 / f.Fps);
  auto track = ruzodoz::NewLocalFileTrack(f.File, ruzodoz::ReaderTrackWithFrameDuration(frameDuration));
  if (!track) log.Fatal("track", track.error());

  ruzodoz::TrackPublicationOptions opts{
      .Name = "test-pattern", .Source = ruzodoz::pb::CAMERA, .VideoWidth = 320, .VideoHeight = 240};
  if (auto pub = (*room)->LocalParticipant()->PublishTrack(*track, &opts); !pub) {
    log.Fatal("publish", pub.error());
  }
  log.Info("publishing", "room", f.Room, "file", f.File);

  auto interrupt = Interrupt::Catch();
  if (!interrupt) {
    (*room)->Disconnect();
    log.Fatal("interrupt", interrupt.error());
  }
  (*interrupt)->Wait();
  (*room)->Disconnect();
  ExitNow(0);
}
