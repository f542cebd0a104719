/*
 * Checks the two H.264 readers against streams built in memory from the same few hand-made units.
 * AnnexB and LengthPrefixed frame the units, a reader is opened on the bytes, and ReadAll drains
 * it and hands back the units together with the error that stopped it. That final error matters as
 * much as the units, because a clean end and a cut stream can yield the same units. The small
 * second argument of NewMemorySource limits the bytes per read, so that units arrive in pieces.
 */
#include "pkg/media/h264reader/h264reader.h"

#include <gtest/gtest.h>

namespace ruzodoz::h264reader {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first byte of a unit holds the forbidden bit, two bits of RefIdc and five bits of type. 0x67
// is 0 11 00111, which gives RefIdc 3 and type 7, SPS.
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x1e, 0xd9};
const Bytes kPPS = {0x68, 0xce, 0x3c, 0x80};
const Bytes kSEI = {0x06, 0x05, 0x01, 0xaa, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice2 = {0x65, 0x40, 0x11};  // first_mb_in_slice != 0: same picture
// 0x41 is 0 10 00001: RefIdc 2, type 1. The next byte, 0x9a, has bit 7 set, so this slice opens a
// new picture.
const Bytes kP = {0x41, 0x9a, 0x02};

Bytes AnnexB(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// A unit of 5 bytes gets the prefix 00 00 00 05, most significant byte first.
Bytes LengthPrefixed(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    auto n = static_cast<std::uint32_t>(u.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

template <typename Reader>
std::vector<NAL> ReadAll(Reader& r, core::Error* end) {
  std::vector<NAL> out;
  // The bound ends the loop even if a reader never fails; *end then keeps the value the caller
  // gave it.
  for (int i = 0; i < 1000; ++i) {
    auto nal = r.NextNAL();
    if (!nal) {
      *end = nal.error();
      return out;
    }
    out.push_back(*nal);
  }
  return out;
}

TEST(H264Reader, HeaderFieldsAndSEIChoice) {
  const Bytes stream = AnnexB({kSPS, kPPS, kSEI, kIDR, kSlice2, kSEI, kP});
  struct Case {
    bool includeSEI;
    std::vector<NalUnitType> types;
  } cases[] = {
      {false, {NalUnitType::SPS, NalUnitType::PPS, NalUnitType::CodedSliceIdr,
               NalUnitType::CodedSliceIdr, NalUnitType::CodedSliceNonIdr}},
      {true, {NalUnitType::SPS, NalUnitType::PPS, NalUnitType::SEI, NalUnitType::CodedSliceIdr,
              NalUnitType::CodedSliceIdr, NalUnitType::SEI, NalUnitType::CodedSliceNonIdr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.includeSEI ? "with SEI" : "without SEI");
    // With 5 bytes a read, the second start code (bytes 9 to 12) is split between two reads and
    // must still be found.
    auto r = H264Reader::New(mediaio::NewMemorySource(stream, 5), {.IncludeSEI = c.includeSEI});
    ASSERT_TRUE(r.has_value());
    core::Error end;
    auto nals = ReadAll(*r, &end);
    EXPECT_TRUE(end.SameAs(mediaio::ErrEOF));
    ASSERT_EQ(nals.size(), c.types.size());
    for (std::size_t i = 0; i < nals.size(); ++i) EXPECT_EQ(nals[i].UnitType, c.types[i]) << i;
  }

  auto r = H264Reader::New(mediaio::NewMemorySource(AnnexB({kSPS, kIDR, kP})));
  ASSERT_TRUE(r.has_value());
  auto sps = r->NextNAL();
  ASSERT_TRUE(sps.has_value());
  EXPECT_EQ(sps->Data, kSPS);  // no start code
  EXPECT_EQ(sps->RefIdc, 3);
  EXPECT_FALSE(sps->ForbiddenZeroBit);
  auto idr = r->NextNAL();
  auto p = r->NextNAL();
  ASSERT_TRUE(idr.has_value() && p.has_value());
  EXPECT_EQ(p->RefIdc, 2);
  EXPECT_TRUE(IsSlice(idr->UnitType));
  EXPECT_FALSE(IsSlice(NalUnitType::SEI));
  EXPECT_FALSE(IsSlice(NalUnitType::SPS));
}

TEST(H264Reader, FirstSliceOfAPicture) {
  EXPECT_TRUE(IsFirstSliceInPicture(kIDR));
  EXPECT_TRUE(IsFirstSliceInPicture(kP));
  EXPECT_FALSE(IsFirstSliceInPicture(kSlice2));
  EXPECT_FALSE(IsFirstSliceInPicture(Bytes{0x65}));
  EXPECT_FALSE(IsFirstSliceInPicture(Bytes{}));
}

TEST(H264Reader, NilStream) {
  auto a = H264Reader::New(nullptr);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "stream is nil");
  auto b = LengthPrefixedReader::New(nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().SameAs(errNilStream));
}

TEST(LengthPrefixedReader, SameUnitsAsAnnexB) {
  const std::vector<Bytes> units = {kSPS, kPPS, kSEI, kIDR, kSlice2, kP};
  auto a = H264Reader::New(mediaio::NewMemorySource(AnnexB(units)), {.IncludeSEI = true});
  // Three bytes a read is less than the 4-byte length, so even a length has to be gathered from
  // several reads.
  auto l = LengthPrefixedReader::New(mediaio::NewMemorySource(LengthPrefixed(units), 3));
  ASSERT_TRUE(a.has_value() && l.has_value());
  core::Error endA, endL;
  auto fromA = ReadAll(*a, &endA);
  auto fromL = ReadAll(*l, &endL);
  ASSERT_EQ(fromL.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(fromL[i].Data, units[i]);
    EXPECT_EQ(fromL[i].Data, fromA[i].Data);
    EXPECT_EQ(fromL[i].UnitType, fromA[i].UnitType);
  }
  EXPECT_TRUE(endL.SameAs(mediaio::ErrEOF));
}

TEST(LengthPrefixedReader, DamagedStreams) {
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t good;  // units read before the error
    const core::Error& err;
  };
  Bytes oneThenZero = LengthPrefixed({kIDR});
  oneThenZero.insert(oneThenZero.end(), {0, 0, 0, 0});
  Bytes cutLength = LengthPrefixed({kIDR});
  cutLength.insert(cutLength.end(), {0, 0});
  Bytes lengthOnly = LengthPrefixed({kIDR});
  // The length announces 9 bytes and none follow. The stream stops between two complete fields,
  // yet this must not pass for a clean end.
  lengthOnly.insert(lengthOnly.end(), {0, 0, 0, 9});
  Bytes cutBody = LengthPrefixed({kIDR});
  cutBody.insert(cutBody.end(), {0, 0, 0, 9, 0x41, 0x9a});
  // 0x01000001 is 16777217, one more than 16 MiB. Both oversized cases carry a single body byte,
  // so a reader that tried the body first would report a short unit instead of ErrNALTooLarge.
  const Case cases[] = {
      {"empty", {}, 0, mediaio::ErrEOF},
      {"length of zero", oneThenZero, 1, mediaio::ErrUnexpectedEOF},
      {"length cut short", cutLength, 1, mediaio::ErrUnexpectedEOF},
      {"length and no unit", lengthOnly, 1, mediaio::ErrUnexpectedEOF},
      {"unit cut short", cutBody, 1, mediaio::ErrUnexpectedEOF},
      {"length of 4 GiB - 1", {0xff, 0xff, 0xff, 0xff, 0x65}, 0, ErrNALTooLarge},
      {"one byte above the bound", {0x01, 0x00, 0x00, 0x01, 0x65}, 0, ErrNALTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LengthPrefixedReader::New(mediaio::NewMemorySource(c.stream));
    ASSERT_TRUE(r.has_value());
    core::Error end;
    auto nals = ReadAll(*r, &end);
    EXPECT_EQ(nals.size(), c.good);
    EXPECT_TRUE(end.SameAs(c.err)) << end.Text();
  }
}

}  // namespace
}  // namespace ruzodoz::h264reader
