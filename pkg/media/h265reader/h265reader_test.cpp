/*
 * Checks the H.265 reader on streams assembled in memory. Unit puts a 2-byte header in front of a
 * body, AnnexB adds the start codes, and the reader has to give back the same units with their
 * header fields decoded. Further tests cover the picture-start check on short input and the errors
 * for a nil source and an oversized unit.
 */
#include "pkg/media/h265reader/h265reader.h"

#include <gtest/gtest.h>

namespace ruzodoz::h265reader {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Unit(std::uint8_t type, Bytes body, std::uint8_t layer = 0, std::uint8_t tid1 = 1) {
  // Built by prepending the header to `body`: g++ 12 warns falsely on inserting into a
  // two-byte vector.
  body.insert(body.begin(), {static_cast<std::uint8_t>((type << 1) | (layer >> 5)),
                             static_cast<std::uint8_t>(((layer & 0x1f) << 3) | tid1)});
  return body;
}

Bytes AnnexB(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(H265Reader, HeaderFieldsAndSEIChoice) {
  const Bytes vps = Unit(NalUnitType::VPS, {0x0c, 0x01});
  const Bytes prefixSEI = Unit(NalUnitType::PrefixSEI, {0x05, 0x01, 0xaa, 0x80});
  const Bytes idr = Unit(NalUnitType::IdrWRadl, {0xaf, 0x12}, 0, 1);
  const Bytes suffixSEI = Unit(NalUnitType::SuffixSEI, {0x05, 0x01, 0xbb, 0x80});
  // Layer 5 and temporal value 3 give the header 0x02 0x2b: type 1 shifted left by one, then (5 <<
  // 3) | 3.
  const Bytes trail = Unit(NalUnitType::TrailR, {0x01, 0x34}, 5, 3);
  const Bytes stream = AnnexB({vps, prefixSEI, idr, suffixSEI, trail});

  for (bool includeSEI : {false, true}) {
    SCOPED_TRACE(includeSEI);
    auto r = H265Reader::New(mediaio::NewMemorySource(stream, 2), {.IncludeSEI = includeSEI});
    ASSERT_TRUE(r.has_value());
    std::vector<std::uint8_t> types;
    std::vector<NAL> nals;
    for (;;) {
      auto n = r->NextNAL();
      if (!n) {
        EXPECT_TRUE(n.error().SameAs(mediaio::ErrEOF));
        break;
      }
      types.push_back(n->NaluType);
      nals.push_back(*n);
    }
    if (includeSEI) {
      EXPECT_EQ(types, (std::vector<std::uint8_t>{32, 39, 19, 40, 1}));
    } else {
      EXPECT_EQ(types, (std::vector<std::uint8_t>{32, 19, 1}));
      // Index 1 is the IDR unit only because the prefix SEI before it was dropped.
      EXPECT_EQ(nals[1].Data, idr);
      EXPECT_EQ(nals[2].LayerID, 5);
      EXPECT_EQ(nals[2].TemporalIDPlus1, 3);
      EXPECT_TRUE(IsVCL(nals[2].NaluType));
      EXPECT_FALSE(IsVCL(nals[0].NaluType));
    }
  }
}

TEST(H265Reader, FirstSliceSegmentInPicture) {
  EXPECT_TRUE(IsFirstSliceSegmentInPic(Unit(1, {0x80, 0x00})));
  // Only bit 7 of the third byte counts: 0x7f has all the others set and still does not start a
  // picture.
  EXPECT_FALSE(IsFirstSliceSegmentInPic(Unit(1, {0x7f, 0x00})));
  EXPECT_TRUE(IsFirstSliceSegmentInPic(Bytes{0x02, 0x01}));  // too short to say otherwise
  // One header byte is enough for the type, 0x40 >> 1 = 32, while the field taken from the second
  // byte stays 0.
  auto one = MakeNAL(Bytes{0x40});
  EXPECT_EQ(one.NaluType, 32);
  EXPECT_EQ(one.TemporalIDPlus1, 0);
}

TEST(H265Reader, ErrorsPassThrough) {
  auto nil = H265Reader::New(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_TRUE(nil.error().SameAs(errNilStream));

  Bytes big = {0, 0, 1, 0x02, 0x01};
  // The unit is 102 bytes, header included, over the limit of 50 set below.
  big.insert(big.end(), 100, 0x7e);
  auto r = H265Reader::New(mediaio::NewMemorySource(big), {.MaxNALSize = 50});
  ASSERT_TRUE(r.has_value());
  auto n = r->NextNAL();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().SameAs(ErrNALTooLarge));
}

}  // namespace
}  // namespace ruzodoz::h265reader
