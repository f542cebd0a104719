// H.264 NAL unit readers: Annex-B byte streams (start codes) and streams whose units are each
// preceded by a 4-byte big-endian length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "pkg/media/mediaio/annexb.h"
#include "pkg/media/mediaio/byte_source.h"

namespace ruzodoz::h264reader {

// "stream is nil"
extern const core::Error errNilStream;
// "NAL unit too large", the same value as mediaio::ErrNALTooLarge.
extern const core::Error& ErrNALTooLarge;

enum class NalUnitType : std::uint8_t {
  Unspecified = 0,
  CodedSliceNonIdr = 1,
  CodedSliceDataPartitionA = 2,
  CodedSliceDataPartitionB = 3,
  CodedSliceDataPartitionC = 4,
  CodedSliceIdr = 5,
  SEI = 6,
  SPS = 7,
  PPS = 8,
  AUD = 9,
  EndOfSequence = 10,
  EndOfStream = 11,
  Filler = 12,
  SpsExt = 13,
};

struct NAL {
  bool ForbiddenZeroBit = false;
  std::uint8_t RefIdc = 0;
  NalUnitType UnitType = NalUnitType::Unspecified;
  std::vector<std::uint8_t> Data;  // the whole unit with its 1-byte header, no start code
};

// Fills the header fields of a NAL from its first byte (an empty Data leaves them zero).
NAL MakeNAL(std::vector<std::uint8_t> data);

// Types 1 to 5: the units that carry a picture.
bool IsSlice(NalUnitType type);

// A slice whose first_mb_in_slice is 0, i.e. the first slice of a new picture: bit 7 of the byte
// after the NAL header (ue(v) codes 0 as a single 1 bit). False for anything shorter.
bool IsFirstSliceInPicture(const std::vector<std::uint8_t>& data);

struct Options {
  bool IncludeSEI = false;                            // return SEI units instead of skipping them
  std::size_t MaxNALSize = mediaio::kMaxNALUnitSize;  // larger units fail with ErrNALTooLarge
};

// Reads an Annex-B byte stream. Empty units are skipped.
class H264Reader {
 public:
  // An absent source fails with errNilStream.
  static core::Result<H264Reader> New(mediaio::ByteSourcePtr src, Options opts = {});

  // The next unit; mediaio::ErrEOF after the last one. Errors: mediaio::ErrNotAnnexB,
  // ErrNALTooLarge, and the source's own errors as they are.
  core::Result<NAL> NextNAL();

 private:
  H264Reader(mediaio::ByteSourcePtr src, Options opts)
      : scanner_(std::move(src), opts.MaxNALSize), opts_(opts) {}
  mediaio::AnnexBScanner scanner_;
  Options opts_;
};

// Reads units each preceded by a 4-byte big-endian length.
class LengthPrefixedReader {
 public:
  // An absent source fails with errNilStream.
  static core::Result<LengthPrefixedReader> New(mediaio::ByteSourcePtr src,
                                                std::size_t maxNALSize = mediaio::kMaxNALUnitSize);

  // The next unit. A failure reading the length is returned as it is (mediaio::ErrEOF at a clean
  // end); a length of 0, or a unit cut short, gives mediaio::ErrUnexpectedEOF; a length above the
  // bound gives ErrNALTooLarge before anything is allocated.
  core::Result<NAL> NextNAL();

 private:
  LengthPrefixedReader(mediaio::ByteSourcePtr src, std::size_t max)
      : src_(std::move(src)), maxNALSize_(max) {}
  mediaio::ByteSourcePtr src_;
  std::size_t maxNALSize_;
};

}  // namespace ruzodoz::h264reader
