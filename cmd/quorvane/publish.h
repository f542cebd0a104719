// What quorvane makes of its file: the pacing of its samples and the publication it becomes.
// Video goes out as the camera, one frame per 1/fps; audio as the microphone, each packet for
// as long as the packet says, since a frame rate means nothing to it.
//
//   auto track = NewLocalFileTrack(file, PaceVideoAt(fps));
//   auto opts = PublicationFor((*track)->Kind());
//   room->LocalParticipant()->PublishTrack(*track, &opts);
//
// Lifetime: plain values.
// Threads: any.
#pragma once

#include <cstdint>

#include "ruzodoz/localtrackoptions.h"
#include "ruzodoz/readersampleprovider.h"
#include "webrtc/media/codec.h"

namespace quorvane {

// A frame duration of 1000000000 / fps ns for a video file; an audio file keeps its own.
ruzodoz::ReaderSampleProviderOption PaceVideoAt(int64_t fps);

// "test-pattern": a 320 x 240 camera track for video, a microphone track for audio.
ruzodoz::TrackPublicationOptions PublicationFor(webrtc::RTPCodecType kind);

}  // namespace quorvane
