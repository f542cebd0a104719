// What the file-track opener needs of a ReaderSampleProvider beyond its public surface: the
// private fields the options set, and a trial read of the content before the track is made.
// Not installed.
//
//   auto p = NewReaderSampleProvider(src, mime, options);
//   if (auto err = ReaderSampleProviderAccess::Probe(*p)) return fail(err);
//   auto track = newReaderTrack(p);
//
// Lifetime: the provider is owned by shared_ptr; these helpers keep nothing.
// Threads: as the provider's own operations.
#pragma once

#include <memory>
#include <vector>

#include "ruzodoz/readersampleprovider.h"

namespace ruzodoz {

struct ReaderSampleProviderAccess {
  static std::shared_ptr<ReaderSampleProvider> Make(mediaio::ByteSourcePtr in) {
    std::shared_ptr<ReaderSampleProvider> p(new ReaderSampleProvider());
    p->reader = std::move(in);
    return p;
  }
  static ReaderSampleProviderOption WithWavReader(std::shared_ptr<wavreader::WavReader> wav) {
    return [wav](ReaderSampleProvider& p) {
      if (wav) p.wavReader = std::move(*wav);
    };
  }
  static void SetFormat(ReaderSampleProvider& p, H26xStreamingFormat f) { p.h26xStreamingFormat = f; }
  static void SetTrailer(ReaderSampleProvider& p, bool on) { p.appendPacketTrailer = on; }
  static void SetTrackOptions(ReaderSampleProvider& p, std::vector<LocalTrackOptions> o) { p.trackOpts = std::move(o); }
  static const std::vector<LocalTrackOptions>& TrackOptions(const ReaderSampleProvider& p) { return p.trackOpts; }
  // Opens the reader and reads the first sample, then puts the provider and its source back
  // to where they started. The reader's error when the content does not open or its first
  // sample cannot be read; nothing is closed.
  static core::Error Probe(ReaderSampleProvider& p) { return p.probe(); }
};

// A track fed by `provider`, which starts writing at the track's first bind.
core::Result<std::shared_ptr<LocalTrack>> newReaderTrack(std::shared_ptr<ReaderSampleProvider> provider);

}  // namespace ruzodoz
