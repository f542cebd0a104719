// Splits an H.264 or H.265 Annex-B byte stream into NAL units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "pkg/media/mediaio/byte_source.h"

namespace ruzodoz::mediaio {

// "data is not an Annex-B byte stream": something other than zero bytes before the first start code.
extern const core::Error ErrNotAnnexB;
// "NAL unit too large": a unit longer than the reader's bound.
extern const core::Error ErrNALTooLarge;

// Largest NAL unit a reader accepts by default. Well above any coded picture of the levels a
// publisher sends, small enough that a stream without start codes cannot exhaust memory.
inline constexpr std::size_t kMaxNALUnitSize = 16 << 20;

class AnnexBScanner {
 public:
  explicit AnnexBScanner(ByteSourcePtr src, std::size_t maxUnitSize = kMaxNALUnitSize);

  // The next unit, without its start code and without the zero bytes that pad the stream before
  // the next start code. Empty units are skipped. ErrEOF after the last unit; a failure of the
  // source is returned as it is and the next call retries. ErrNotAnnexB and ErrNALTooLarge end
  // the stream: every later call returns them again.
  core::Result<std::vector<std::uint8_t>> Next();

 private:
  core::Error Fill();
  void Compact();

  ByteSourcePtr src_;
  std::size_t maxUnitSize_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // first byte of the current unit (or of unscanned leading bytes)
  std::size_t scan_ = 0;  // where the search for the next start code resumes
  bool started_ = false;  // a start code has been seen
  bool eof_ = false;
  core::Error fatal_;
};

}  // namespace ruzodoz::mediaio
