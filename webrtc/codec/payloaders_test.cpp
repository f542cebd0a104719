/*
 * Runs synthetic frames through the payloaders and checks the payloads they return, either byte by
 * byte or by rebuilding the input and comparing. H264Nals, H265Nals and AV1Obus undo aggregation
 * and fragmentation for that, each carrying a partial unit from one payload to the next, so
 * payloads must be passed in the order they were produced. Payloaders keep state between calls,
 * such as the next picture ID or waiting parameter sets, so several tests depend on the order of
 * their Payload calls. The last test feeds random bytes and checks only the payload sizes.
 */
#include "webrtc/codec/payloaders.h"

#include <gtest/gtest.h>

#include <random>

#include "webrtc/codec/depacketizers.h"

namespace webrtc::codec {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7i + i / 256, modulo 256. The last term breaks the 256-byte period: byte 0 is 0
// but byte 256 is 1, so a chunk misplaced by 256 bytes shows up in a comparison. Neighbouring
// bytes differ by 7 or 8, so a pattern never holds two zeros in a row and cannot be mistaken for a
// start code.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Annex B streams may use either length, so the tests mix both within one stream.
const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};

TEST(NewPayloader, ChoosesByMimeTypeIgnoringCase) {
  struct Case {
    const char* mime;
    bool ok;
  };
  // Only letter case is forgiven: a trailing blank is enough to make a type unknown.
  const Case cases[] = {{"video/VP8", true},  {"VIDEO/vp8", true},  {"video/VP9", true},  {"video/H264", true},
                        {"video/h265", true}, {"video/AV1", true},  {"audio/opus", true}, {"Audio/OPUS", true},
                        {"audio/G722", true}, {"audio/PCMU", true}, {"audio/pcma", true}, {"video/rtx", false},
                        {"", false},          {"video/VP8 ", false}, {"audio/red", false}};
  for (const auto& c : cases) {
    auto p = NewPayloader(c.mime);
    EXPECT_EQ(bool(p), c.ok) << c.mime;
    if (p) {
      EXPECT_NE(*p, nullptr);
    } else {
      EXPECT_TRUE(core::Is(p.error(), ErrNoPayloader));
      EXPECT_EQ(p.error().Text(), "the requested codec does not have a payloader");
    }
  }
  // A non-null result would not reveal a type mapped to the wrong class, so three are checked by
  // class. The temporary result owns the payloader until the full expression ends, which keeps the
  // raw pointer valid for the cast.
  EXPECT_NE(dynamic_cast<VP8Payloader*>(NewPayloader("video/vp8")->get()), nullptr);
  EXPECT_NE(dynamic_cast<G711Payloader*>(NewPayloader("audio/PCMA")->get()), nullptr);
  EXPECT_NE(dynamic_cast<H265Payloader*>(NewPayloader("video/H265")->get()), nullptr);
}

TEST(VP8Payloader, DescriptorsWithFifteenBitPictureIDs) {
  // Starting two below the 15-bit limit of 0x7FFF lets three calls cross the wrap.
  VP8Payloader p(true, 0x7FFE);
  const Bytes frame = Pattern(3000);
  auto out = p.Payload(1188, frame);
  ASSERT_EQ(out.size(), 3u);  // 1184 + 1184 + 632
  Bytes joined;
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_LE(out[i].size(), 1188u);
    EXPECT_EQ(out[i][0], i == 0 ? 0x90 : 0x80);  // X, and S on the first
    EXPECT_EQ(out[i][1], 0x80);                  // I
    EXPECT_EQ(out[i][2], 0xFF);                  // M + high bits of 0x7FFE
    EXPECT_EQ(out[i][3], 0xFE);
    // Four descriptor bytes precede the frame data: flags, extension flags and two bytes of
    // picture ID.
    joined.insert(joined.end(), out[i].begin() + 4, out[i].end());
  }
  EXPECT_EQ(joined, frame);
  // The ID advances once per frame, not once per packet.
  EXPECT_EQ(p.Payload(1188, frame)[0][3], 0xFF);  // 0x7FFF
  auto wrapped = p.Payload(1188, frame);
  EXPECT_EQ(wrapped[0][2], 0x80);  // back to 0
  EXPECT_EQ(wrapped[0][3], 0x00);
  // This is the ID the next frame will get: the three calls used 0x7FFE, 0x7FFF and 0.
  EXPECT_EQ(p.PictureID(), 1);
}

TEST(VP8Payloader, WithoutPictureIDAndTinyMTU) {
  VP8Payloader p(false);
  // Without a picture ID the descriptor is one byte, so an MTU of 11 leaves 10 for data: 25 bytes
  // split into 10, 10 and 5, and the last payload is 6 bytes long.
  auto out = p.Payload(11, Pattern(25));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0][0], 0x10);
  EXPECT_EQ(out[1][0], 0x00);
  EXPECT_EQ(out[2].size(), 6u);
  VP8Payloader q;
  // An MTU of 4 would be used up by a four-byte descriptor, so the result is empty rather than a
  // row of payloads without data.
  EXPECT_TRUE(q.Payload(4, Pattern(10)).empty());
  EXPECT_TRUE(q.Payload(1200, {}).empty());
}

TEST(VP9Payloader, FlexibleModeDescriptors) {
  struct Case {
    const char* name;
    uint8_t firstByte;  // uncompressed header start
    bool key;
  };
  // The top two bits are the frame marker, then come the low and high profile bits,
  // show_existing_frame and the frame type. In 0x84 the frame type bit, 0x04, is set, which makes
  // it an inter frame; 0xA0 sets the low profile bit and stays a key frame.
  const Case cases[] = {{"key frame", 0x80, true}, {"inter frame", 0x84, false}, {"profile 1 key", 0xA0, true}};
  for (const auto& c : cases) {
    VP9Payloader p(0x0102);
    Bytes frame = Pattern(2500);
    frame[0] = c.firstByte;
    auto out = p.Payload(1000, frame);
    // Flags and a two-byte picture ID make 3; an inter frame adds one reference byte.
    const size_t hdr = c.key ? 3 : 4;
    // Rounds up: a key frame has 997 data bytes per payload, so 2500 bytes need 3 payloads.
    ASSERT_EQ(out.size(), (2500 + (1000 - hdr) - 1) / (1000 - hdr)) << c.name;
    Bytes joined;
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t f = out[i][0];
      EXPECT_EQ(f & 0x80, 0x80) << c.name;                              // I
      EXPECT_EQ((f & 0x40) != 0, !c.key) << c.name;                     // P
      EXPECT_EQ(f & 0x10, 0x10) << c.name;                              // F
      EXPECT_EQ((f & 0x08) != 0, i == 0) << c.name;                     // B
      EXPECT_EQ((f & 0x04) != 0, i + 1 == out.size()) << c.name;        // E
      EXPECT_EQ(out[i][1], 0x81);
      EXPECT_EQ(out[i][2], 0x02);
      if (!c.key) {
        // The difference sits above the lowest bit, which is clear here because no further
        // reference follows.
        EXPECT_EQ(out[i][3], 0x02) << c.name;  // P_DIFF 1
      }
      EXPECT_LE(out[i].size(), 1000u);
      joined.insert(joined.end(), out[i].begin() + hdr, out[i].end());
    }
    EXPECT_EQ(joined, frame) << c.name;
    // A second frame from the same payloader takes the next ID, 0x0103.
    EXPECT_EQ(p.Payload(1000, frame)[0][2], 0x03) << c.name;
  }
}

TEST(AnnexB, Split) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> want;
  };
  // Zeros at the end of a unit are padding, since a NAL unit cannot end in a zero byte. Input
  // without a start code counts as one whole unit, and emulation prevention bytes stay because
  // splitting does not decode the unit.
  const Case cases[] = {
      {"4-byte codes", Cat({kStart4, {0x67, 1}, kStart4, {0x68, 2}}), {{0x67, 1}, {0x68, 2}}},
      {"3-byte codes", Cat({kStart3, {0x65, 1, 2}, kStart3, {0x41}}), {{0x65, 1, 2}, {0x41}}},
      {"no start code", {0x65, 9, 9}, {{0x65, 9, 9}}},
      {"trailing zeros dropped", Cat({kStart3, {0x65, 1, 0, 0}}), {{0x65, 1}}},
      {"empty NAL skipped", Cat({kStart3, kStart3, {0x41}}), {{0x41}}},
      {"only a start code", kStart4, {}},
      {"emulation prevention kept", Cat({kStart3, {0x65, 0, 0, 3, 1}}), {{0x65, 0, 0, 3, 1}}},
  };
  for (const auto& c : cases) {
    auto nals = SplitAnnexB(c.in);
    std::vector<Bytes> got;
    for (auto n : nals) got.emplace_back(n.begin(), n.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Rebuilds the NAL units of H.264 payloads (single, STAP-A, FU-A).
std::vector<Bytes> H264Nals(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> nals;
  // Lives outside the loop because a fragmented unit spans several payloads.
  Bytes fu;
  for (const auto& p : payloads) {
    const uint8_t type = p[0] & 0x1F;
    if (type == 24) {
      // Skips the one-byte STAP-A header, then steps over a two-byte big-endian size and its unit
      // each time.
      for (size_t i = 1; i + 2 <= p.size();) {
        const size_t n = (p[i] << 8) | p[i + 1];
        nals.emplace_back(p.begin() + i + 2, p.begin() + i + 2 + n);
        i += 2 + n;
      }
    } else if (type == 28) {
      // The original header byte is not sent in fragments, so it is rebuilt from F and NRI in the
      // indicator and the type in the FU header: 0x7C and 0x85 give 0x60 | 5 = 0x65.
      if (p[1] & 0x80) fu = {static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))};
      fu.insert(fu.end(), p.begin() + 2, p.end());
      if (p[1] & 0x40) nals.push_back(fu);
    } else {
      nals.push_back(p);
    }
  }
  return nals;
}

TEST(H264Payloader, AggregatesParametersAndFragments) {
  const Bytes sps = Cat({{0x67}, Pattern(12)});
  const Bytes pps = Cat({{0x68}, Pattern(4, 3)});
  // Its header byte moves into the FU headers, leaving 3000 bytes at 1186 per fragment: 1186, 1186
  // and 628, which are payloads 1 to 3 below.
  const Bytes idr = Cat({{0x65}, Pattern(3000, 9)});
  const Bytes small = {0x41, 1, 2, 3};
  const Bytes stream = Cat({kStart4, {0x09, 0xF0}, kStart4, sps, kStart4, pps, kStart3, idr, kStart3, small});
  H264Payloader p;
  auto out = p.Payload(1188, stream);
  ASSERT_GE(out.size(), 4u);
  // STAP-A: NRI of the parameter sets (3), sizes, then the units.
  EXPECT_EQ(out[0], Cat({{0x78, 0x00, 13}, sps, {0x00, 5}, pps}));
  EXPECT_EQ(out[1][0], 0x7C);  // FU indicator: NRI 3, type 28
  EXPECT_EQ(out[1][1], 0x85);  // S, type 5
  EXPECT_EQ(out[2][1], 0x05);
  EXPECT_EQ(out[3][1], 0x45);  // E
  EXPECT_EQ(out.back(), small);
  for (const auto& pkt : out) EXPECT_LE(pkt.size(), 1188u);
  EXPECT_EQ(H264Nals(out), (std::vector<Bytes>{sps, pps, idr, small}));  // the AUD is gone
}

TEST(H264Payloader, ParametersWaitForTheNextUnitAndAreNeverLost) {
  const Bytes sps = Cat({{0x67}, Pattern(30)});
  const Bytes pps = Cat({{0x68}, Pattern(10)});
  const Bytes slice = Cat({{0x61}, Pattern(20)});
  {
    H264Payloader p;
    // Parameter sets alone produce no payload; the payloader holds them until a later call brings
    // another unit.
    EXPECT_TRUE(p.Payload(1188, Cat({kStart4, sps, kStart4, pps})).empty());
    auto out = p.Payload(1188, Cat({kStart4, slice}));
    EXPECT_EQ(H264Nals(out), (std::vector<Bytes>{sps, pps, slice}));
    EXPECT_EQ(out[0][0] & 0x1F, 24);
  }
  {
    // An aggregate larger than the MTU: the units go on their own (SPS fragmented).
    H264Payloader p;
    // The aggregate would take 1 + 2 + 31 + 2 + 11 = 47 bytes. The 31-byte SPS needs fragments,
    // while the 11-byte PPS and the 21-byte slice each fit in 25.
    auto out = p.Payload(25, Cat({kStart4, sps, kStart4, pps, kStart4, slice}));
    for (const auto& pkt : out) EXPECT_LE(pkt.size(), 25u);
    EXPECT_EQ(H264Nals(out), (std::vector<Bytes>{sps, pps, slice}));
  }
  {
    // SPS without PPS still goes out.
    H264Payloader p;
    auto out = p.Payload(1188, Cat({kStart4, sps, kStart4, slice}));
    EXPECT_EQ(H264Nals(out), (std::vector<Bytes>{sps, slice}));
  }
}

// Rebuilds the NAL units of H.265 payloads (single, AP, FU).
std::vector<Bytes> H265Nals(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> nals;
  Bytes fu;
  for (const auto& p : payloads) {
    const uint8_t type = (p[0] >> 1) & 0x3F;
    if (type == 48) {
      // The aggregation packet has a two-byte header, as every H.265 NAL unit does, so the first
      // size is at 2.
      for (size_t i = 2; i + 2 <= p.size();) {
        const size_t n = (p[i] << 8) | p[i + 1];
        nals.emplace_back(p.begin() + i + 2, p.begin() + i + 2 + n);
        i += 2 + n;
      }
    } else if (type == 49) {
      // The type goes back into bits 1 to 6 of the first byte, around the two bits kept from the
      // payload header: 0x62 and 0x93 give 19 << 1 = 0x26. The second header byte is carried
      // unchanged.
      if (p[2] & 0x80) fu = {static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
      fu.insert(fu.end(), p.begin() + 3, p.end());
      if (p[2] & 0x40) nals.push_back(fu);
    } else {
      nals.push_back(p);
    }
  }
  return nals;
}

TEST(H265Payloader, AggregatesAndFragments) {
  // The type sits in bits 1 to 6; the second byte means layer 0 and the lowest temporal level.
  auto nal = [](uint8_t type, size_t n, uint8_t seed) { return Cat({{static_cast<uint8_t>(type << 1), 0x01}, Pattern(n, seed)}); };
  // The three parameter sets take 2 + 24 + 44 + 10 = 80 bytes as an aggregate, well within the
  // MTU.
  const Bytes vps = nal(32, 20, 1), sps = nal(33, 40, 2), pps = nal(34, 6, 3), idr = nal(19, 4000, 4),
              trail = nal(1, 50, 5);
  const Bytes stream = Cat({kStart4, nal(35, 1, 0), kStart4, vps, kStart4, sps, kStart4, pps, kStart3, idr, kStart3, trail});
  H265Payloader p;
  auto out = p.Payload(1188, stream);
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(out[0][0], 48 << 1);  // AP
  EXPECT_EQ(out[0][1], 0x01);
  EXPECT_EQ(out[1][0], 49 << 1);  // FU
  EXPECT_EQ(out[1][2], 0x80 | 19);
  // Counted from the end, so the check does not depend on how many fragments the IDR needs.
  EXPECT_EQ(out[out.size() - 2][2], 0x40 | 19);
  EXPECT_EQ(out.back(), trail);  // alone: a single NAL unit packet
  for (const auto& pkt : out) EXPECT_LE(pkt.size(), 1188u);
  EXPECT_EQ(H265Nals(out), (std::vector<Bytes>{vps, sps, pps, idr, trail}));  // AUD dropped
}

// Rebuilds OBUs (without size fields) from AV1 payloads.
std::vector<Bytes> AV1Obus(const std::vector<Bytes>& payloads, bool& firstHasN) {
  std::vector<Bytes> obus;
  Bytes partial;
  bool open = false;
  firstHasN = !payloads.empty() && (payloads[0][0] & 0x08);
  for (const auto& p : payloads) {
    // Z says the first element continues the previous payload's last one, Y that the last element
    // goes on in the next payload.
    const bool z = p[0] & 0x80, y = p[0] & 0x40;
    EXPECT_EQ((p[0] >> 4) & 3, 0);  // W = 0
    // A payload may continue an element exactly when the one before left it unfinished.
    EXPECT_EQ(z, open);
    size_t i = 1;
    bool first = true;
    while (i < p.size()) {
      // The length is LEB128, low seven bits first: 0xB8 0x17 is 56 + 23 * 128 = 3000.
      size_t len = 0, shift = 0;
      while (p[i] & 0x80) len |= size_t{p[i++] & 0x7Fu} << (7 * shift++);
      len |= size_t{p[i++]} << (7 * shift);
      Bytes el(p.begin() + i, p.begin() + i + len);
      i += len;
      const bool last = i >= p.size();
      if (first && z) {
        partial.insert(partial.end(), el.begin(), el.end());
      } else {
        partial = el;
      }
      // An element that is both first and last with Z and Y set is a middle fragment: it is
      // appended above and stays open here.
      if (!(last && y)) obus.push_back(partial);
      first = false;
    }
    open = y;
  }
  return obus;
}

TEST(AV1Payloader, AggregatesAndFragmentsOBUs) {
  const Bytes seq = Pattern(11, 1);
  const Bytes frame = Pattern(3000, 2);
  const Bytes meta = Pattern(5, 3);
  // Temporal delimiter, sequence header (size field), frame (size field, 2-byte LEB128), metadata
  // with extension byte and no size field (last OBU).
  const Bytes tu = Cat({{0x12, 0x00}, {0x0A, 11}, seq, {0x32, 0xB8, 0x17}, frame, {0x2C, 0x28}, meta});
  AV1Payloader p;
  // An MTU of 3 holds the aggregation header, a one-byte length and a single OBU byte.
  for (uint16_t mtu : {1188, 100, 3}) {
    auto out = p.Payload(mtu, tu);
    ASSERT_FALSE(out.empty()) << mtu;
    for (const auto& pkt : out) EXPECT_LE(pkt.size(), mtu);
    bool n = false;
    auto obus = AV1Obus(out, n);
    EXPECT_TRUE(n) << mtu;
    // The temporal delimiter is gone and the size fields are stripped, with their flag 0x02
    // cleared: 0x0A becomes 0x08 and 0x32 becomes 0x30.
    EXPECT_EQ(obus, (std::vector<Bytes>{Cat({{0x08}, seq}), Cat({{0x30}, frame}), Cat({{0x2C, 0x28}, meta})})) << mtu;
  }
  // Without a sequence header there is no N; a truncated OBU stops the parse.
  auto out = p.Payload(1188, Cat({{0x32, 0x05}, Pattern(5), {0x32, 0x7F, 1, 2}}));
  bool n = true;
  auto obus = AV1Obus(out, n);
  EXPECT_FALSE(n);
  // The second OBU claims 127 bytes where 2 remain; the complete one before it still goes out.
  EXPECT_EQ(obus, (std::vector<Bytes>{Cat({{0x30}, Pattern(5)})}));
  EXPECT_TRUE(p.Payload(1188, Bytes{0x12, 0x00}).empty());
}

TEST(AudioPayloaders, SplitRules) {
  OpusPayloader opus;
  auto o = opus.Payload(100, Pattern(300));
  ASSERT_EQ(o.size(), 1u);  // never split
  EXPECT_EQ(o[0].size(), 300u);
  EXPECT_TRUE(opus.Payload(100, {}).empty());
  struct Case {
    size_t n;
    uint16_t mtu;
    std::vector<size_t> want;
  };
  // An MTU of 0 gives no payloads at all, even when there is data.
  const Case cases[] = {{400, 160, {160, 160, 80}}, {160, 160, {160}}, {1, 1188, {1}}, {0, 160, {}}, {10, 0, {}}};
  for (const auto& c : cases) {
    for (Payloader* p : std::initializer_list<Payloader*>{new G711Payloader, new G722Payloader}) {
      // Takes ownership of the raw pointer from the list, so each payloader is freed after its
      // pass.
      std::unique_ptr<Payloader> own(p);
      auto out = p->Payload(c.mtu, Pattern(c.n));
      std::vector<size_t> sizes;
      Bytes joined;
      for (const auto& x : out) {
        sizes.push_back(x.size());
        joined.insert(joined.end(), x.begin(), x.end());
      }
      EXPECT_EQ(sizes, c.want);
      if (c.mtu) {
        EXPECT_EQ(joined, Pattern(c.n));
      }
    }
  }
}

// Random frames and MTUs: no crash, no over-read, no payload above the MTU (except Opus, which
// never splits).
TEST(PayloaderFuzz, RandomInput) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(31337);
  const char* mimes[] = {"video/VP8", "video/VP9", "video/H264", "video/H265", "video/AV1", "audio/G722", "audio/PCMU"};
  for (const char* mime : mimes) {
    // One payloader serves all iterations, so state left by one random frame meets the next.
    auto p = *NewPayloader(mime);
    for (int iter = 0; iter < 3000; ++iter) {
      Bytes frame(rng() % 3000);
      for (auto& b : frame) b = static_cast<uint8_t>(rng());
      // Sprinkle start codes so that the NAL splitters see units of every size.
      for (int k = rng() % 6; k > 0 && frame.size() > 4; --k) {
        // The offset is at most size - 4, so the three writes stay inside the frame.
        const size_t at = rng() % (frame.size() - 3);
        frame[at] = 0;
        frame[at + 1] = 0;
        frame[at + 2] = 1;
      }
      const uint16_t mtu = static_cast<uint16_t>(rng() % 1500);
      for (const auto& pkt : p->Payload(mtu, frame)) {
        // Together with the next check this means that an MTU of 0 must give no payloads.
        EXPECT_LE(pkt.size(), mtu) << mime;
        EXPECT_FALSE(pkt.empty()) << mime;
      }
    }
  }
}

}  // namespace
}  // namespace webrtc::codec
