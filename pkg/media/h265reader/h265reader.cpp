/*
 * Splits an Annex-B stream into H.265 units: the scanner finds them, MakeNAL decodes the 2-byte
 * header, and NextNAL drops SEI units unless asked to keep them.
 */
#include "pkg/media/h265reader/h265reader.h"

namespace ruzodoz::h265reader {

const core::Error errNilStream = core::Error::New("stream is nil");
const core::Error& ErrNALTooLarge = mediaio::ErrNALTooLarge;

NAL MakeNAL(std::vector<std::uint8_t> data) {
  NAL nal;
  if (!data.empty()) {
    nal.ForbiddenZeroBit = (data[0] & 0x80) != 0;
    nal.NaluType = (data[0] >> 1) & 0x3f;
    // Bit 0 of the first byte is the top bit of the 6-bit layer, worth 32; the second byte adds
    // the lower five.
    nal.LayerID = static_cast<std::uint8_t>((data[0] & 0x01) << 5);
  }
  if (data.size() >= 2) {
    nal.LayerID |= static_cast<std::uint8_t>(data[1] >> 3);
    nal.TemporalIDPlus1 = data[1] & 0x07;
  }
  nal.Data = std::move(data);
  return nal;
}

bool IsFirstSliceSegmentInPic(const std::vector<std::uint8_t>& data) {
  return data.size() < 3 || (data[2] & 0x80) != 0;
}

core::Result<H265Reader> H265Reader::New(mediaio::ByteSourcePtr src, Options opts) {
  if (!src) return core::Fail(errNilStream);
  return H265Reader(std::move(src), opts);
}

core::Result<NAL> H265Reader::NextNAL() {
  for (;;) {
    auto unit = scanner_.Next();
    if (!unit) return core::Fail(unit.error());
    NAL nal = MakeNAL(std::move(*unit));
    bool sei = nal.NaluType == NalUnitType::PrefixSEI || nal.NaluType == NalUnitType::SuffixSEI;
    // Goes on to the next unit, so callers see no gap for a skipped one.
    if (sei && !opts_.IncludeSEI) continue;
    return nal;
  }
}

}  // namespace ruzodoz::h265reader
