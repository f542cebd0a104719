// A program of one's own against an installed ruzodoz: it joins a room of the server at the URL,
// publishes an IVF file as a camera track with the library's default options, and leaves once
// the whole file has been sent.
//
//   consumer ws://127.0.0.1:7880 API_KEY API_SECRET clip.ivf
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "ruzodoz/localparticipant.h"
#include "ruzodoz/readersampleprovider.h"
#include "ruzodoz/room.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: consumer URL API_KEY API_SECRET FILE.ivf\n");
    return 2;
  }
  const std::string url = argv[1], file = argv[4];
  ruzodoz::RoomCallback callback;
  auto room = ruzodoz::ConnectToRoom(
      url, ruzodoz::ConnectInfo{.APIKey = argv[2], .APISecret = argv[3], .RoomName = "consumer", .ParticipantIdentity = "consumer"},
      &callback);
  if (!room) {
    std::fprintf(stderr, "connect: %s\n", room.error().Text().c_str());
    return 1;
  }
  auto sent = std::make_shared<std::promise<void>>();
  auto track = ruzodoz::NewLocalFileTrack(
      file, ruzodoz::ReaderTrackWithFrameDuration(std::chrono::milliseconds(33)),
      [sent](ruzodoz::ReaderSampleProvider& p) { p.OnWriteComplete = [sent] { sent->set_value(); }; });
  if (!track) {
    std::fprintf(stderr, "track: %s\n", track.error().Text().c_str());
    (*room)->Disconnect();
    return 1;
  }
  ruzodoz::TrackPublicationOptions opts{.Name = "clip", .Source = ruzodoz::pb::CAMERA, .VideoWidth = 320, .VideoHeight = 240};
  if (auto pub = (*room)->LocalParticipant()->PublishTrack(*track, &opts); !pub) {
    std::fprintf(stderr, "publish: %s\n", pub.error().Text().c_str());
    (*room)->Disconnect();
    return 1;
  }
  const bool complete = sent->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  (*room)->Disconnect();
  if (!complete) {
    std::fprintf(stderr, "the file was not sent within 60 s\n");
    return 1;
  }
  std::printf("published %s into room consumer and left\n", file.c_str());
  return 0;
}
