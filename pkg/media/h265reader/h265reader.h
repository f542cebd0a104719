// H.265 NAL unit reader for Annex-B byte streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "pkg/media/mediaio/annexb.h"
#include "pkg/media/mediaio/byte_source.h"

namespace ruzodoz::h265reader {

// "stream is nil"
extern const core::Error errNilStream;
// "NAL unit too large", the same value as mediaio::ErrNALTooLarge.
extern const core::Error& ErrNALTooLarge;

// Unit types the media code tells apart; every value 0 to 63 may occur.
namespace NalUnitType {
inline constexpr std::uint8_t TrailN = 0;
inline constexpr std::uint8_t TrailR = 1;
inline constexpr std::uint8_t IdrWRadl = 19;
inline constexpr std::uint8_t IdrNLp = 20;
inline constexpr std::uint8_t Cra = 21;
inline constexpr std::uint8_t VPS = 32;
inline constexpr std::uint8_t SPS = 33;
inline constexpr std::uint8_t PPS = 34;
inline constexpr std::uint8_t AUD = 35;
inline constexpr std::uint8_t EOS = 36;
inline constexpr std::uint8_t EOB = 37;
inline constexpr std::uint8_t FD = 38;
inline constexpr std::uint8_t PrefixSEI = 39;
inline constexpr std::uint8_t SuffixSEI = 40;
}  // namespace NalUnitType

struct NAL {
  bool ForbiddenZeroBit = false;
  std::uint8_t NaluType = 0;        // (byte0 >> 1) & 0x3f
  std::uint8_t LayerID = 0;         // 6 bits across the two header bytes
  std::uint8_t TemporalIDPlus1 = 0; // low 3 bits of byte 1
  std::vector<std::uint8_t> Data;   // the whole unit with its 2-byte header, no start code
};

// Fills the header fields from the first two bytes; missing bytes leave their fields zero.
NAL MakeNAL(std::vector<std::uint8_t> data);

// Types below 32: coded slice segments.
inline bool IsVCL(std::uint8_t type) { return type < 32; }

// A slice segment that starts a new picture: shorter than 3 bytes, or bit 7 of the byte after the
// 2-byte header (first_slice_segment_in_pic_flag) set.
bool IsFirstSliceSegmentInPic(const std::vector<std::uint8_t>& data);

struct Options {
  bool IncludeSEI = false;  // return prefix and suffix SEI units instead of skipping them
  std::size_t MaxNALSize = mediaio::kMaxNALUnitSize;
};

// Reads an Annex-B byte stream. Empty units are skipped.
class H265Reader {
 public:
  // An absent source fails with errNilStream.
  static core::Result<H265Reader> New(mediaio::ByteSourcePtr src, Options opts = {});

  // The next unit; mediaio::ErrEOF after the last one. Errors: mediaio::ErrNotAnnexB,
  // ErrNALTooLarge, and the source's own errors as they are.
  core::Result<NAL> NextNAL();

 private:
  H265Reader(mediaio::ByteSourcePtr src, Options opts)
      : scanner_(std::move(src), opts.MaxNALSize), opts_(opts) {}
  mediaio::AnnexBScanner scanner_;
  Options opts_;
};

}  // namespace ruzodoz::h265reader
