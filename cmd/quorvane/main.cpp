// quorvane: joins a RuzoDoz room as "quorvane", publishes a media file as a paced track (video
// as the camera, audio as the microphone), and leaves the room on Ctrl-C, SIGTERM or SIGHUP.
//
//   quorvane [-room test123] [-file test.ivf] [-fps 15]
//
// Environment: RUZODOZ_URL (default ws://127.0.0.1:7880), RUZODOZ_API_KEY, RUZODOZ_API_SECRET;
// a key or secret left unset comes from the settings file (QUORVANE_SETTINGS, default the source
// tree's config/development.json). The file is checked before the room is joined. Exit status:
// 0 after a termination signal, 1 after a fatal line (the room disconnected by the server, the
// track refused after a reconnection and a file that could not be read to its end included), 2
// after a flag error.
#include <atomic>
#include <iostream>
#include <memory>
#include <span>

#include "cmd/quorvane/environment.h"
#include "cmd/quorvane/flags.h"
#include "cmd/quorvane/interrupt.h"
#include "cmd/quorvane/publish.h"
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

  auto stop = Interrupt::New();
  if (!stop) log.Fatal("interrupt", stop.error());
  // Before the join, so that a file that cannot be published never enters the room; a file
  // that cannot be read on while it is sent ends the wait below.
  auto track = ruzodoz::NewLocalFileTrack(f.File, PaceVideoAt(f.Fps), [s = *stop](ruzodoz::ReaderSampleProvider& p) {
    p.OnReadError = [s](const core::Error& err) { s->Failed(err); };
  });
  if (!track) log.Fatal("track", track.error());

  // A room the server ends (the same identity joined elsewhere, a reconnection given up) is no
  // longer one to wait in, nor one that no longer takes the track: it is unpublished while the
  // room is connected (a full reconnection unpublishes it while reconnecting, to publish it again).
  ruzodoz::RoomCallback callback;
  auto reconnecting = std::make_shared<std::atomic<bool>>(false);
  callback.OnDisconnected = [s = *stop] { s->Disconnected(); };
  callback.OnReconnecting = [reconnecting] { *reconnecting = true; };
  callback.OnReconnected = [reconnecting] { *reconnecting = false; };
  callback.OnLocalTrackUnpublished = [s = *stop, reconnecting](auto, auto) {
    if (!*reconnecting) s->Unpublished();
  };
  auto room = ruzodoz::ConnectToRoom(url,
                                     ruzodoz::ConnectInfo{.APIKey = creds->APIKey,
                                                          .APISecret = creds->APISecret,
                                                          .RoomName = f.Room,
                                                          .ParticipantIdentity = "quorvane"},
                                     &callback);
  if (!room) log.Fatal("connect", room.error());
  // From here the normal way out leaves the room; the fatal exits below skip the leave.

  auto opts = PublicationFor((*track)->Kind());
  if (auto pub = (*room)->LocalParticipant()->PublishTrack(*track, &opts); !pub) {
    log.Fatal("publish", pub.error());
  }
  // Caught before the line is out: whoever stops us on seeing it gets the leave.
  if (auto err = (*stop)->CatchSignals()) {
    (*room)->Disconnect();
    log.Fatal("interrupt", err);
  }
  log.Info("publishing", "room", f.Room, "file", f.File);
  const auto cause = (*stop)->Wait();
  if (cause == Interrupt::Cause::kDisconnected) {
    // The server has ended the session: there is nothing left to leave.
    const auto reason = (*room)->DisconnectReason();
    log.Fatal("disconnected", core::Error::New(ruzodoz::GetDisconnectionReason(reason)), "reason",
              ruzodoz::pb::DisconnectReason_Name(reason));
  }
  if (cause == Interrupt::Cause::kFailed) {
    // The rest of the file will never go out: leave rather than stay with half of it.
    (*room)->Disconnect();
    log.Fatal("send", (*stop)->Failure(), "file", f.File);
  }
  (*room)->Disconnect();
  if (cause == Interrupt::Cause::kUnpublished) {
    log.Fatal("unpublished", core::Error::New("the track is published no more"), "track", opts.Name);
  }
  ExitNow(0);
}
