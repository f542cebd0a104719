/*
 * Builds Ogg streams in memory, byte by byte, and checks what the reader makes of them: headers,
 * packets, page joins, checksums, error values and packet durations. PageSpec describes one page,
 * Page turns it into bytes and stamps the checksum last, and Cat strings pages into a file. The
 * file goes through a memory source into NewOggReader or newWith, and ReadAll drains the reader
 * until its first error, which the test then compares. The checksums come from the separate OggCRC
 * helper, so a mistake in the reader's own table cannot hide itself.
 */
#include "pkg/oggreader/oggreader.h"

#include <gtest/gtest.h>

#include <string>

namespace ruzodoz::oggreader {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::nanoseconds;

// The Ogg CRC computed bit by bit, independently of the reader's table.
std::uint32_t OggCRC(const Bytes& data) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : data) {
    // The byte enters at the top of the register because this CRC works from the most significant
    // bit down, so the loop below tests bit 31 and shifts left.
    crc ^= std::uint32_t{b} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// Page stamps its pages with OggCRC, so the helper is pinned to a known value first; if this
// fails, checksum failures in the reader tests say nothing about the reader.
TEST(OggCRC, TestHelperMatchesTheKnownCheckValue) {
  // CRC-32 with polynomial 04C11DB7, not reflected, init 0, no final xor: the complement of the
  // POSIX cksum check value 765E7680 for "123456789".
  const std::string check = "123456789";
  EXPECT_EQ(OggCRC(Bytes(check.begin(), check.end())), 0x89a1897fu);
}

// Appends the n low bytes of v, least significant first, as Ogg and OpusHead store numbers: LE(b,
// 312, 2) appends 38 01, since 312 is 0x0138.
void LE(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The tests fill this with designated initializers, which must follow the order of the fields, so
// moving a field breaks them. The lacing and the payload are set independently; the caller keeps
// the sum of the lacing values equal to the payload size. sig needs at least four characters,
// because Page copies four.
struct PageSpec {
  std::uint8_t type = 0;
  Bytes lacing;  // segment table
  Bytes payload;
  std::uint64_t granule = 0;
  std::uint32_t seq = 0;
  const char* sig = "OggS";
};

Bytes Page(const PageSpec& p) {
  Bytes b(p.sig, p.sig + 4);
  b.push_back(0);
  b.push_back(p.type);
  LE(b, p.granule, 8);
  LE(b, 0x1234, 4);
  LE(b, p.seq, 4);
  // The checksum field is written as zero first, because the CRC is defined over the page with
  // these four bytes cleared.
  LE(b, 0, 4);
  // The count is a single byte, so a page can carry at most 255 lacing values.
  b.push_back(static_cast<std::uint8_t>(p.lacing.size()));
  b.insert(b.end(), p.lacing.begin(), p.lacing.end());
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  std::uint32_t crc = OggCRC(b);
  // Offset 22 is where the zeros were put: 4 signature, 1 version, 1 type, 8 granule, 4 serial and
  // 4 sequence bytes come before it. Patching comes last, since a byte changed after this makes
  // the page fail its check.
  for (int i = 0; i < 4; ++i) b[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return b;
}

// Lacing values for packets laid one after another on a page.
Bytes Lacing(std::initializer_list<std::size_t> sizes, bool lastContinues = false) {
  Bytes l;
  std::size_t k = 0;
  for (std::size_t s : sizes) {
    ++k;
    // A value below 255 ends a packet, so a size that is a multiple of 255 still needs a closing
    // 0: 40 gives 40, 300 gives 255, 45, and 510 gives 255, 255, 0.
    for (; s >= 255; s -= 255) l.push_back(255);
    if (!(lastContinues && k == sizes.size())) l.push_back(static_cast<std::uint8_t>(s));
  }
  return l;
}

Bytes Fill(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The step of 13 is odd, so the values repeat only after 256 bytes; lost, shifted or swapped
  // bytes therefore show up in a comparison, and different seeds tell packets apart.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

Bytes OpusHead(std::size_t size = 19, const char* magic = "OpusHead") {
  Bytes b(magic, magic + 8);
  b.push_back(1);        // version
  b.push_back(2);        // channels
  LE(b, 312, 2);         // pre-skip
  LE(b, 48000, 4);       // input rate
  LE(b, 0xfffe, 2);      // output gain
  b.push_back(0);        // mapping family
  // The fields above come to exactly 19 bytes, so the default size changes nothing, while 21
  // appends two zero bytes to make a payload of the wrong length.
  b.resize(size, 0);
  return b;
}

Bytes IDPage(std::uint8_t type = 2, Bytes head = OpusHead(), const char* sig = "OggS") {
  // Page computes the CRC over whatever is passed in, so a page with a wrong type, signature or
  // payload still has a matching checksum and can only fail for the intended reason.
  return Page({.type = type, .lacing = Lacing({head.size()}), .payload = head, .sig = sig});
}

Bytes CommentPage() {
  const std::string tags = "OpusTags\x07\x00\x00\x00testenc\x00\x00\x00\x00";
  Bytes t(tags.begin(), tags.end());
  return Page({.lacing = Lacing({t.size()}), .payload = t, .seq = 1});
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> ReadAll(OggReader& r, core::Error* end) {
  std::vector<Bytes> out;
  // The bound keeps a reader that never reports an error from hanging the test. In that case end
  // is left as the caller passed it, and the comparison with the expected error is what notices.
  for (int i = 0; i < 10000; ++i) {
    auto p = r.ReadPacket();
    if (!p) {
      *end = p.error();
      return out;
    }
    out.push_back(*p);
  }
  return out;
}

std::vector<std::size_t> Sizes(const std::vector<Bytes>& packets) {
  std::vector<std::size_t> s;
  for (const auto& p : packets) s.push_back(p.size());
  return s;
}

TEST(OggReader, ReadsHeaderAndPackets) {
  // The three sizes cover the lacing forms: below 255, above 255, and a multiple of 255 that needs
  // a closing 0.
  Bytes audio1 = Cat({Fill(40, 1), Fill(300, 2), Fill(510, 3)});
  Bytes audio2 = Fill(61, 4);
  Bytes file = Cat({IDPage(), CommentPage(),
                    Page({.lacing = Lacing({40, 300, 510}), .payload = audio1, .granule = 960, .seq = 2}),
                    Page({.type = 4, .lacing = Lacing({61}), .payload = audio2, .granule = 1920, .seq = 3})});
  for (std::size_t maxRead : {0, 1, 100}) {
    SCOPED_TRACE(maxRead);
    auto r = NewOggReader(mediaio::NewMemorySource(file, maxRead));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto& [reader, h] = *r;
    EXPECT_EQ(h.Version, 1);
    EXPECT_EQ(h.Channels, 2);
    EXPECT_EQ(h.PreSkip, 312);
    EXPECT_EQ(h.SampleRate, 48000u);
    EXPECT_EQ(h.OutputGain, 0xfffe);
    EXPECT_EQ(h.ChannelMap, 0);
    auto p = reader.ReadPacket();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, Fill(40, 1));
    // The granule position belongs to the page, so 960 is reported after its first packet although
    // two more packets of that page are still to come.
    EXPECT_EQ(reader.LastGranulePosition(), 960u);
    core::Error end;
    auto rest = ReadAll(reader, &end);
    // Two packets remain on the first audio page and one is on the last page.
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0], Fill(300, 2));
    EXPECT_EQ(rest[1], Fill(510, 3));
    EXPECT_EQ(rest[2], audio2);
    EXPECT_EQ(reader.LastGranulePosition(), 1920u);
    EXPECT_TRUE(end.SameAs(mediaio::ErrEOF));
  }
}

TEST(OggReader, RejectsBadIdentificationPages) {
  struct Case {
    const char* name;
    Bytes file;
    const core::Error& err;
    const char* text;
  };
  Bytes badCRC = IDPage();
  // A page with one segment has its payload at offset 28, so this alters the third letter of
  // "OpusHead". The expected error is still the checksum mismatch, which fixes the order: the
  // checksum is tested before the payload signature.
  badCRC[30] ^= 0x01;
  Bytes cut = IDPage();
  // Leaves the 27 header bytes, the one lacing value and 7 of the 19 payload bytes, so the source
  // runs dry inside the page.
  cut.resize(35);
  // Type 6 is the beginning and end flags together (2 + 4); its rejection shows that the type must
  // equal 2 and not merely contain that bit.
  const Case cases[] = {
      {"empty", {}, mediaio::ErrEOF, "EOF"},
      {"page cut short", cut, mediaio::ErrUnexpectedEOF, "unexpected EOF"},
      {"capture pattern", IDPage(2, OpusHead(), "OggX"), errBadIDPageSignature, "bad header signature"},
      {"beginning and end of stream", IDPage(6), errBadIDPageType,
       "wrong header, expected beginning of stream"},
      {"not the beginning", IDPage(0), errBadIDPageType, "wrong header, expected beginning of stream"},
      {"channel mapping table", IDPage(2, OpusHead(21)), errBadIDPageLength,
       "payload for id page must be 19 bytes"},
      {"not Opus", IDPage(2, OpusHead(19, "OpusHeaX")), errBadIDPagePayloadSignature, "bad payload signature"},
      {"damaged", badCRC, errChecksumMismatch, "expected and actual checksum do not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.file;
    // A whole identification page is 47 bytes or more and gets a comment page after it. The empty
    // and the 35-byte file must stay as they are, or the reader would find more bytes where the
    // input should end.
    if (file.size() > 40) file = Cat({file, CommentPage()});
    auto r = NewOggReader(mediaio::NewMemorySource(file));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(c.err)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.text);
  }
  auto nil = NewOggReader(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_TRUE(nil.error().SameAs(errNilStream));
  EXPECT_EQ(nil.error().Text(), "stream is nil");
}

TEST(OggReader, ChecksumCatchesOneAlteredByte) {
  Bytes audio = Page({.lacing = Lacing({50}), .payload = Fill(50, 9), .seq = 2});
  Bytes damaged = audio;
  // 27 header bytes and one lacing value come first, so this is payload byte 20; the page
  // structure stays intact and only the checksum can tell.
  damaged[27 + 1 + 20] ^= 0x40;  // a payload byte
  Bytes file = Cat({IDPage(), CommentPage(), audio, damaged, audio});

  auto r = NewOggReader(mediaio::NewMemorySource(file));
  ASSERT_TRUE(r.has_value());
  core::Error end;
  auto packets = ReadAll(r->first, &end);
  EXPECT_EQ(packets.size(), 1u);
  EXPECT_TRUE(end.SameAs(errChecksumMismatch));

  // With the check off, the same file yields all three packets, the middle one with its altered
  // byte.
  auto unchecked = newWith(mediaio::NewMemorySource(file), false);
  ASSERT_TRUE(unchecked.has_value());
  packets = ReadAll(unchecked->first, &end);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_NE(packets[1], packets[0]);
  EXPECT_TRUE(end.SameAs(mediaio::ErrEOF));
}

TEST(OggReader, PacketsAndPageBoundaries) {
  struct Case {
    const char* name;
    std::vector<Bytes> pages;  // after the two header pages
    std::vector<std::size_t> packets;
  };
  // Lacing values add up until one is below 255: 255 + 255 + 10 gives 520. At a page end after 255
  // the continued flag of the next page decides: without it the 510 bytes are a packet of their
  // own, with it they join the next 100 to make 610. If the stream stops there, the bytes
  // collected so far are returned before the EOF.
  const Case cases[] = {
      {"255, 255, 10, 60 on one page",
       {Page({.lacing = {255, 255, 10, 60}, .payload = Fill(580, 1)})}, {520, 60}},
      {"page ends in 255, 255, next page not marked continued",
       {Page({.lacing = {255, 255}, .payload = Fill(510, 1)}), Page({.lacing = {100}, .payload = Fill(100, 2)})},
       {510, 100}},
      // A packet split across pages by its encoder comes back whole.
      {"packet continued on the next page",
       {Page({.lacing = {255, 255}, .payload = Fill(510, 1)}),
        Page({.type = 1, .lacing = {100, 20}, .payload = Fill(120, 2)})},
       {610, 20}},
      {"packet continued over three pages",
       {Page({.lacing = {10, 255}, .payload = Fill(265, 1)}), Page({.type = 1, .lacing = {255}, .payload = Fill(255, 2)}),
        Page({.type = 1, .lacing = {5}, .payload = Fill(5, 3)})},
       {10, 515}},
      {"packet of exactly 510 bytes ends with a 0 lacing value",
       {Page({.lacing = {255, 255, 0, 7}, .payload = Fill(517, 1)})}, {510, 7}},
      // A page without segments holds no packet; reading goes on with the next page.
      {"page without segments",
       {Page({.lacing = Lacing({30}), .payload = Fill(30, 1)}), Page({}), Page({}),
        Page({.lacing = Lacing({40}), .payload = Fill(40, 2)})},
       {30, 40}},
      {"stream ends after a page ending in 255", {Page({.lacing = {255}, .payload = Fill(255, 1)})}, {255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = Cat({IDPage(), CommentPage()});
    for (const auto& p : c.pages) file = Cat({file, p});
    auto r = NewOggReader(mediaio::NewMemorySource(file, 64));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    core::Error end;
    auto packets = ReadAll(r->first, &end);
    EXPECT_EQ(Sizes(packets), c.packets);
    EXPECT_TRUE(end.SameAs(mediaio::ErrEOF)) << end.Text();
  }
}

TEST(OggReader, JoinedPacketKeepsItsBytesInOrder) {
  Bytes whole = Fill(700, 5);
  Bytes file = Cat({IDPage(), CommentPage(),
                    Page({.lacing = {255, 255}, .payload = Bytes(whole.begin(), whole.begin() + 510)}),
                    Page({.type = 1, .lacing = {190}, .payload = Bytes(whole.begin() + 510, whole.end())})});
  auto r = NewOggReader(mediaio::NewMemorySource(file));
  ASSERT_TRUE(r.has_value());
  auto p = r->first.ReadPacket();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, whole);
}

TEST(OggReader, EndlessContinuationIsBounded) {
  // 255 lacing values of 255 make 65025 bytes, and no value ends the packet. The 21 pages hold
  // 1365525 bytes, more than kMaxPacketSize (1048576), which is passed on the 17th page.
  Bytes file = Cat({IDPage(), CommentPage(), Page({.lacing = Bytes(255, 255), .payload = Fill(65025, 1)})});
  for (int i = 0; i < 20; ++i)
    file = Cat({file, Page({.type = 1, .lacing = Bytes(255, 255), .payload = Fill(65025, 2)})});
  auto r = NewOggReader(mediaio::NewMemorySource(file));
  ASSERT_TRUE(r.has_value());
  auto p = r->first.ReadPacket();
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().SameAs(ErrPacketTooLarge));
}

TEST(OggReader, CommentHeaderOverSeveralPages) {
  // Tags with cover art: the comment packet runs over three pages; none of it is audio.
  Bytes tags = Fill(255 * 3 + 255 * 2 + 40, 7);
  // The cuts match the lacing: 3 x 255 = 765, then 2 x 255 more to 1275, then the last 40.
  // Skipping just the first page would let the tail of the tags out as audio.
  Bytes p1(tags.begin(), tags.begin() + 765), p2(tags.begin() + 765, tags.begin() + 1275),
      p3(tags.begin() + 1275, tags.end());
  Bytes file = Cat({IDPage(), Page({.lacing = {255, 255, 255}, .payload = p1, .seq = 1}),
                    Page({.type = 1, .lacing = {255, 255}, .payload = p2, .seq = 2}),
                    Page({.type = 1, .lacing = {40}, .payload = p3, .seq = 3}),
                    Page({.lacing = Lacing({33}), .payload = Fill(33, 9), .seq = 4})});
  auto r = NewOggReader(mediaio::NewMemorySource(file));
  ASSERT_TRUE(r.has_value());
  core::Error end;
  auto packets = ReadAll(r->first, &end);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], Fill(33, 9));
}

TEST(OggReader, DamagedCommentPageIsPassedOver) {
  Bytes comment = CommentPage();
  comment[40] ^= 0xff;
  Bytes file = Cat({IDPage(), comment, Page({.lacing = Lacing({12}), .payload = Fill(12, 3)})});
  auto r = NewOggReader(mediaio::NewMemorySource(file));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto p = r->first.ReadPacket();
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(*p, Fill(12, 3));

  // A stream with nothing after the identification page is made, and ends at once.
  auto bare = NewOggReader(mediaio::NewMemorySource(IDPage()));
  // Errors while skipping the comment header are ignored, so construction succeeds here and the
  // end of the stream first shows in ReadPacket.
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->first.ReadPacket().error().SameAs(mediaio::ErrEOF));
}

TEST(ParsePacketDuration, FromTheTableOfContents) {
  struct Case {
    Bytes packet;
    // Zero cannot mark a failure, since a code-3 packet with a count of 0 is accepted with a
    // duration of 0.
    std::int64_t ns;  // -1: invalid
  };
  // The top five bits of the first byte are the configuration and the low two the frame count
  // code. 0x1b is configuration 3 (60 ms) with code 3, so the low six bits of the next byte hold
  // the count: 2 gives 120 ms, 3 gives 180 ms and is refused. In 0xc0 only the two flag bits above
  // the count are set.
  const Case cases[] = {
      {{0xf8}, 20000000},              // CELT config 31, one frame
      {{0x03, 0x06}, 60000000},        // SILK 10 ms, code 3, six frames
      {{0x1b, 0x03}, -1},              // SILK 60 ms x 3 = 180 ms
      {{0x1b, 0x02}, 120000000},       // exactly 120 ms is accepted
      {{0xa0}, 2500000},               // CELT 2.5 ms
      {{0xa1}, 5000000},               // CELT 2.5 ms, two frames
      {{0xfa}, 40000000},              // CELT 20 ms, code 2
      {{0x60}, 10000000},              // hybrid 10 ms
      {{0x68}, 20000000},              // hybrid 20 ms
      {{0x10}, 40000000},              // SILK 40 ms
      {{0xfb, 0x06}, 120000000},       // CELT 20 ms x 6
      {{0xfb, 0x07}, -1},
      {{0xfb, 0xc0}, 0},               // code 3 with a count of 0
      {{0x03}, -1},                    // code 3 without its count byte
      {{}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.packet));
    auto d = ParsePacketDuration(c.packet);
    if (c.ns < 0) {
      ASSERT_FALSE(d.has_value());
      EXPECT_TRUE(d.error().SameAs(ErrInvalidPacket));
      EXPECT_EQ(d.error().Text(), "invalid opus packet");
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->count(), c.ns);
    }
  }
}

}  // namespace
}  // namespace ruzodoz::oggreader
