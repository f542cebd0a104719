/*
 * Reads H.264 NAL units from a byte source, one per NextNAL call. H264Reader takes them from a
 * scanner and may skip SEI, while LengthPrefixedReader expects a four-byte big-endian length
 * before each unit. Both pass the bytes to MakeNAL, which decodes the header byte and leaves it in
 * the data.
 */
#include "pkg/media/h264reader/h264reader.h"

#include <array>

namespace ruzodoz::h264reader {

const core::Error errNilStream = core::Error::New("stream is nil");
const core::Error& ErrNALTooLarge = mediaio::ErrNALTooLarge;

NAL MakeNAL(std::vector<std::uint8_t> data) {
  NAL nal;
  // An empty unit keeps the default header fields. For example, 0x65 gives a clear forbidden bit,
  // RefIdc 3 and type 5.
  if (!data.empty()) {
    nal.ForbiddenZeroBit = (data[0] & 0x80) != 0;
    nal.RefIdc = (data[0] >> 5) & 0x03;
    nal.UnitType = static_cast<NalUnitType>(data[0] & 0x1f);
  }
  nal.Data = std::move(data);
  return nal;
}

bool IsSlice(NalUnitType type) {
  auto t = static_cast<std::uint8_t>(type);
  return t >= 1 && t <= 5;
}

bool IsFirstSliceInPicture(const std::vector<std::uint8_t>& data) {
  // The slice header opens with first_mb_in_slice in Exp-Golomb code, where zero is a single 1
  // bit, so the top bit after the NAL header marks a picture's first macroblock.
  return data.size() >= 2 && (data[1] & 0x80) != 0;
}

core::Result<H264Reader> H264Reader::New(mediaio::ByteSourcePtr src, Options opts) {
  if (!src) return core::Fail(errNilStream);
  return H264Reader(std::move(src), opts);
}

core::Result<NAL> H264Reader::NextNAL() {
  for (;;) {
    auto unit = scanner_.Next();
    if (!unit) return core::Fail(unit.error());
    NAL nal = MakeNAL(std::move(*unit));
    if (nal.UnitType == NalUnitType::SEI && !opts_.IncludeSEI) continue;
    return nal;
  }
}

core::Result<LengthPrefixedReader> LengthPrefixedReader::New(mediaio::ByteSourcePtr src,
                                                             std::size_t maxNALSize) {
  if (!src) return core::Fail(errNilStream);
  return LengthPrefixedReader(std::move(src), maxNALSize);
}

core::Result<NAL> LengthPrefixedReader::NextNAL() {
  std::array<std::uint8_t, 4> len;
  if (auto err = mediaio::ReadFull(*src_, len)) return core::Fail(err);
  std::uint32_t size = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                       (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  // A unit needs at least its header byte, so a zero length is an error.
  if (size == 0) return core::Fail(mediaio::ErrUnexpectedEOF);
  // Checked before the read, so an oversized length is refused without fetching its data.
  if (size > maxNALSize_) return core::Fail(ErrNALTooLarge);
  auto data = mediaio::ReadExactly(*src_, size);
  if (!data) {
    // The length was read whole, so running out now is a cut unit, not a clean end.
    if (core::Is(data.error(), mediaio::ErrEOF)) return core::Fail(mediaio::ErrUnexpectedEOF);
    return core::Fail(data.error());
  }
  return MakeNAL(std::move(*data));
}

}  // namespace ruzodoz::h264reader
