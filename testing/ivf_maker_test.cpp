/*
 * Checks generated media by passing it through separate consumers: libvpx's decoders, the IVF and
 * Ogg readers, and the VP9 RTP payloader and assembler. Clips are built in memory from small
 * option sets, and one test goes through a temporary file. The expected counts, sizes and
 * durations follow from the options given or from their defaults.
 */
#include "testing/ivf_maker.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <filesystem>

#include "pkg/media/ivfreader/ivfreader.h"
#include "pkg/media/mediaio/byte_source.h"
#include "pkg/oggreader/oggreader.h"
#include "testing/ogg_maker.h"
#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/rtp/packetizer.h"

namespace ruzodoz::testmedia {
namespace {

// Decodes every frame with libvpx; returns the count decoded with the expected size.
int DecodeAll(const std::vector<std::vector<std::uint8_t>>& frames, int width, int height,
              vpx_codec_iface_t* iface = vpx_codec_vp8_dx()) {
  vpx_codec_ctx_t dec;
  // A failed init gives -1, which no expected frame count can equal.
  if (vpx_codec_dec_init(&dec, iface, nullptr, 0) != VPX_CODEC_OK) return -1;
  int good = 0;
  for (const auto& f : frames) {
    // Stops at the first bad frame, so the result is the length of the good run from the start.
    // Leaving by break still reaches the destroy call below.
    if (vpx_codec_decode(&dec, f.data(), static_cast<unsigned>(f.size()), nullptr, 0) != VPX_CODEC_OK)
      break;
    vpx_codec_iter_t it = nullptr;
    // Each input frame must yield a picture straight away; one that shows nothing ends the count.
    vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
    if (!img || static_cast<int>(img->d_w) != width || static_cast<int>(img->d_h) != height) break;
    ++good;
  }
  vpx_codec_destroy(&dec);
  return good;
}

TEST(MakeVP8IVF, ReadableAndDecodable) {
  VP8IVFOptions opts;  // 30 frames of 320x240 at 15 fps
  auto clip = MakeVP8IVF(opts);
  ASSERT_TRUE(clip.has_value()) << clip.error().Text();
  ASSERT_EQ(clip->Frames.size(), 30u);
  EXPECT_EQ(DecodeAll(clip->Frames, 320, 240), 30);
  // VP8 key frames have bit 0 of the first byte clear; the first frame is one, and so is frame 15.
  EXPECT_EQ(clip->Frames[0][0] & 1, 0);
  // The default KeyframeInterval of 15 puts the second key frame here.
  EXPECT_EQ(clip->Frames[15][0] & 1, 0);
  EXPECT_EQ(clip->Frames[1][0] & 1, 1);

  auto r = ivfreader::NewWith(mediaio::NewMemorySource(clip->File));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto& h = r->second;
  EXPECT_EQ(h.FourCC, "VP80");
  EXPECT_EQ(h.Width, 320);
  EXPECT_EQ(h.Height, 240);
  EXPECT_EQ(h.TimebaseDenominator, 15u);
  EXPECT_EQ(h.TimebaseNumerator, 1u);
  EXPECT_EQ(h.NumFrames, 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    auto f = r->first.NextTimedFrame();
    ASSERT_TRUE(f.has_value()) << i << ": " << f.error().Text();
    // The reader must return the encoder's exact bytes, which also checks the size field in front
    // of each frame.
    EXPECT_EQ(f->Data, clip->Frames[i]) << i;
    EXPECT_EQ(f->Header.Timestamp, i);
    // One tick at 15 fps is 1/15 s, or 66666666.67 ns, cut to whole nanoseconds.
    EXPECT_EQ(f->Duration, std::chrono::nanoseconds(66666666)) << i;
    if (i > 0) {
      EXPECT_NE(clip->Frames[i], clip->Frames[i - 1]);
    }
  }
  // After the last frame the reader must report a plain end of file, which shows that no stray
  // bytes follow it.
  EXPECT_TRUE(r->first.NextTimedFrame().error().SameAs(mediaio::ErrEOF));
}

// libvpx's VP9 frames, and our VP9 payloader and assembler on them: every frame comes back whole,
// with its key-frame flag and size read from its header.
TEST(MakeVP9IVF, DecodableAndThroughRTPIntact) {
  auto clip = MakeVP9IVF({.Width = 320, .Height = 180, .Fps = 15, .Frames = 20, .KeyframeInterval = 10});
  ASSERT_TRUE(clip.has_value()) << clip.error().Text();
  ASSERT_EQ(clip->Frames.size(), 20u);
  EXPECT_EQ(DecodeAll(clip->Frames, 320, 180, vpx_codec_vp9_dx()), 20);
  auto r = ivfreader::NewWith(mediaio::NewMemorySource(clip->File));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->second.FourCC, "VP90");

  // The clock runs at 90000 ticks per second, so a frame at 15 fps advances it by 90000 / 15 =
  // 6000, the value passed to Packetize below.
  auto pk = webrtc::rtp::NewPacketizer(1200, 98, 7, std::make_shared<webrtc::codec::VP9Payloader>(),
                                       webrtc::rtp::NewRandomSequencer(), 90000);
  // One assembler serves the whole clip, so anything left over from one frame would show up in the
  // next.
  webrtc::codec::VP9FrameAssembler assembler;
  for (std::size_t i = 0; i < clip->Frames.size(); ++i) {
    const auto& frame = clip->Frames[i];
    std::optional<webrtc::codec::VP9FrameAssembler::Frame> got;
    // Each push overwrites got, so the check below passes only if the frame's last packet
    // completes it.
    for (auto& p : pk->Packetize(frame, 6000)) got = assembler.Push(p);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->data, frame) << i;
    auto header = webrtc::codec::ParseVP9FrameHeader(frame);
    ASSERT_TRUE(header) << i;
    EXPECT_EQ(got->keyFrame, header->keyFrame) << i;
    // The size is checked on the first frame, which is known to be a key frame.
    if (i == 0) {
      EXPECT_TRUE(header->keyFrame);
      EXPECT_EQ(header->width, 320);
      EXPECT_EQ(header->height, 180);
    }
  }
  EXPECT_EQ(assembler.Dropped(), 0u);
}

TEST(MakeVP8IVF, OtherSizesAndBadOptions) {
  auto small = MakeVP8IVF({.Width = 64, .Height = 48, .Fps = 30, .Frames = 5});
  ASSERT_TRUE(small.has_value()) << small.error().Text();
  EXPECT_EQ(DecodeAll(small->Frames, 64, 48), 5);
  // Zero frames is valid input and gives just the 32-byte header, unlike the negative count below.
  auto none = MakeVP8IVF({.Frames = 0});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->File.size(), 32u);

  // Each entry breaks one limit and keeps the defaults elsewhere, so a rejection can only come
  // from that field.
  for (VP8IVFOptions bad : {VP8IVFOptions{.Width = 0}, VP8IVFOptions{.Height = 20000},
                            VP8IVFOptions{.Fps = 0}, VP8IVFOptions{.Frames = -1}}) {
    EXPECT_FALSE(MakeVP8IVF(bad).has_value());
  }
}

TEST(WriteVP8IVFFile, WritesTheClip) {
  // The process id keeps test processes running at the same time from sharing a file.
  auto path = (std::filesystem::temp_directory_path() /
               ("ivf_maker_test_" + std::to_string(::getpid()) + ".ivf")).string();
  // An error converts to true when it holds a failure, so false here means the file was written.
  ASSERT_FALSE(WriteVP8IVFFile(path, {.Frames = 3}));
  auto src = mediaio::FileSource::Open(path);
  ASSERT_TRUE(src.has_value());
  auto r = ivfreader::NewWith(*src);
  ASSERT_TRUE(r.has_value());
  int frames = 0;
  while (r->first.ParseNextFrame()) ++frames;
  EXPECT_EQ(frames, 3);
  std::filesystem::remove(path);
  // The options are valid and the encode succeeds; the failure comes from opening a file in a
  // missing directory.
  EXPECT_FALSE(WriteVP8IVFFile("/nonexistent-dir/x.ivf", {.Frames = 1}).ok());
}

TEST(MakeOggOpus, ReadsBackAsItsPacketsOf20ms) {
  // 23 is not a multiple of 10, so the last page is only partly filled and reading has to cross
  // page boundaries.
  auto r = oggreader::NewOggReader(mediaio::NewMemorySource(MakeOggOpus({.Packets = 23, .PacketsPerPage = 10})));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->second.Channels, 1);
  EXPECT_EQ(r->second.SampleRate, 48000u);
  int packets = 0;
  for (;;) {
    auto p = r->first.ReadPacket();
    if (!p) {
      // Any error ends the loop, but only end of file passes; a parse failure is reported here
      // instead of looking like a short stream.
      EXPECT_TRUE(core::Is(p.error(), mediaio::ErrEOF)) << p.error().Text();
      break;
    }
    auto d = oggreader::ParsePacketDuration(*p);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, std::chrono::milliseconds(20));
    ++packets;
  }
  // Catches a stream that ends cleanly but too early, which the checks inside the loop would
  // accept.
  EXPECT_EQ(packets, 23);
}

}  // namespace
}  // namespace ruzodoz::testmedia
