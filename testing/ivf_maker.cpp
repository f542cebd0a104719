/*
 * Generates short VP8 and VP9 clips with libvpx and packs them as IVF bytes in memory. Both makers
 * go through one encode routine, which checks the options, paints and encodes one picture at a
 * time, collects the packets, and only then builds the file from the collected frames and
 * timestamps. The file writers hand the maker's result, error included, to a shared helper. The
 * header and frame builders keep no state, so a caller can also assemble a file by hand, header
 * first.
 */
#include "testing/ivf_maker.h"

#include "pkg/media/ivfreader/ivfreader.h"
#include "pkg/media/mediaio/byte_source.h"
#include "testing/little_endian.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_codec.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace ruzodoz::testmedia {

namespace {

// A picture that changes every frame: a diagonal gradient sliding right, a bright square moving
// across it and slowly shifting colour planes.
void Paint(vpx_image_t& img, int frame) {
  const int w = static_cast<int>(img.d_w), h = static_cast<int>(img.d_h);
  // The square is at least 8 pixels wide, so it can exceed a tiny picture; the max(1, ...) below
  // then keeps the modulus positive. At 320x240 the side is 60 and sx wraps at 260: frame 37 gives
  // 259, frame 38 gives 6.
  const int side = std::max(8, h / 4);
  const int sx = (frame * 7) % std::max(1, w - side);
  const int sy = (frame * 3) % std::max(1, h - side);
  for (int y = 0; y < h; ++y) {
    // Rows are stride bytes apart, which can be more than the width because the image is allocated
    // with alignment.
    std::uint8_t* row = img.planes[VPX_PLANE_Y] + static_cast<std::ptrdiff_t>(y) * img.stride[VPX_PLANE_Y];
    for (int x = 0; x < w; ++x) {
      bool inSquare = x >= sx && x < sx + side && y >= sy && y < sy + side;
      // The gradient stays within 16..215, so the square at 235 stands out everywhere.
      row[x] = inSquare ? 235 : static_cast<std::uint8_t>(16 + ((x + y + 4 * frame) % 200));
    }
  }
  // I420 chroma has half the resolution, rounded up so that an odd last column or row is covered:
  // width 5 gives 3 columns.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (int y = 0; y < ch; ++y) {
    std::uint8_t* u = img.planes[VPX_PLANE_U] + static_cast<std::ptrdiff_t>(y) * img.stride[VPX_PLANE_U];
    std::uint8_t* v = img.planes[VPX_PLANE_V] + static_cast<std::ptrdiff_t>(y) * img.stride[VPX_PLANE_V];
    for (int x = 0; x < cw; ++x) {
      u[x] = static_cast<std::uint8_t>(128 + ((x + frame) % 64) - 32);
      v[x] = static_cast<std::uint8_t>(128 + ((y + 2 * frame) % 64) - 32);
    }
  }
}

// Reads the message out of ctx, so it must run before the context is destroyed. The detail may be
// null and is then left out.
core::Error CodecError(const std::string& codec, const char* what, vpx_codec_ctx_t* ctx) {
  std::string text = codec + " " + what + ": " + vpx_codec_error(ctx);
  if (const char* d = vpx_codec_error_detail(ctx)) text += std::string(" (") + d + ")";
  return core::Error::New(text);
}

}  // namespace

std::vector<std::uint8_t> BuildIVFHeader(std::string_view fourcc, std::uint16_t width,
                                         std::uint16_t height, std::uint32_t timebaseDenominator,
                                         std::uint32_t timebaseNumerator, std::uint32_t frameCount) {
  std::vector<std::uint8_t> out = {'D', 'K', 'I', 'F'};
  PutLE(out, 0, 2);   // version
  PutLE(out, 32, 2);  // header size
  // A short fourcc is padded with spaces and a long one is cut to four bytes, which keeps the
  // later fields at their fixed offsets.
  for (std::size_t i = 0; i < 4; ++i) out.push_back(i < fourcc.size() ? static_cast<std::uint8_t>(fourcc[i]) : ' ');
  PutLE(out, width, 2);
  PutLE(out, height, 2);
  PutLE(out, timebaseDenominator, 4);
  PutLE(out, timebaseNumerator, 4);
  PutLE(out, frameCount, 4);
  // These four bytes fill the header up to the 32 declared above.
  PutLE(out, 0, 4);
  return out;
}

void AppendIVFFrame(std::vector<std::uint8_t>& file, std::span<const std::uint8_t> frame,
                    std::uint64_t timestamp) {
  // The size field counts the payload alone: a 100-byte frame grows the file by 112. The frame
  // must not be a view into file, whose storage can move as it grows.
  PutLE(file, frame.size(), 4);
  PutLE(file, timestamp, 8);
  file.insert(file.end(), frame.begin(), frame.end());
}

namespace {

// `name` is the codec's name in errors, `fourcc` the file's.
core::Result<IVFClip> Encode(vpx_codec_iface_t* iface, const std::string& name, std::string_view fourcc,
                             const VP8IVFOptions& opts) {
  // The upper bound also lets both dimensions fit the header's 16-bit fields without loss.
  if (opts.Width < 2 || opts.Width > 16383 || opts.Height < 2 || opts.Height > 16383)
    return core::Fail(core::Error::New(name + ": width and height must be within 2..16383"));
  if (opts.Fps < 1 || opts.Fps > 1000) return core::Fail(core::Error::New(name + ": fps must be within 1..1000"));
  if (opts.Frames < 0) return core::Fail(core::Error::New(name + ": negative frame count"));

  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK)
    return core::Fail(core::Error::New(name + ": no default encoder configuration"));
  cfg.g_w = static_cast<unsigned>(opts.Width);
  cfg.g_h = static_cast<unsigned>(opts.Height);
  cfg.g_timebase.num = 1;
  // One tick lasts one frame, so the loop index below serves directly as the timestamp.
  cfg.g_timebase.den = opts.Fps;
  cfg.g_threads = 1;
  cfg.g_lag_in_frames = 0;  // one output frame per input frame, in order
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = static_cast<unsigned>(std::max(1, opts.BitrateKbps));
  cfg.rc_dropframe_thresh = 0;  // never skip a frame
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_min_dist = 0;
  // This is the longest distance between key frames; with automatic placement and a minimum of 0,
  // the encoder may insert one sooner. Zero or a negative interval becomes 1.
  cfg.kf_max_dist = static_cast<unsigned>(std::max(1, opts.KeyframeInterval));

  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, iface, &cfg, 0) != VPX_CODEC_OK)
    return core::Fail(CodecError(name, "encoder init", &codec));
  // Created only after a successful init, so each later return destroys an initialised context.
  std::unique_ptr<vpx_codec_ctx_t, decltype(&vpx_codec_destroy)> codecGuard(&codec, vpx_codec_destroy);
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, 8);

  vpx_image_t img;
  if (!vpx_img_alloc(&img, VPX_IMG_FMT_I420, cfg.g_w, cfg.g_h, 16))
    return core::Fail(core::Error::New(name + ": cannot allocate picture"));
  std::unique_ptr<vpx_image_t, decltype(&vpx_img_free)> imgGuard(&img, vpx_img_free);

  IVFClip clip;
  // Packet memory belongs to the encoder and lasts only until the next call on it, so the bytes
  // are copied here. Packets of other kinds are skipped. Frames and Timestamps grow together, so
  // an index means the same frame in both.
  auto drain = [&]() {
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* p = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      clip.Frames.emplace_back(p, p + pkt->data.frame.sz);
      clip.Timestamps.push_back(static_cast<std::uint64_t>(pkt->data.frame.pts));
    }
  };
  for (int i = 0; i < opts.Frames; ++i) {
    Paint(img, i);
    // A forced key frame at the start makes the clip decodable from its first frame.
    vpx_enc_frame_flags_t flags = i == 0 ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&codec, &img, i, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK)
      return core::Fail(CodecError(name, "encode", &codec));
    drain();
  }
  // A null picture tells the encoder that the input has ended, and the drain after it picks up
  // whatever it still held.
  if (vpx_codec_encode(&codec, nullptr, -1, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
    return core::Fail(CodecError(name, "flush", &codec));
  drain();
  // The header below states opts.Frames, so a differing packet count must fail here. With zero
  // frames both sides are 0 and the file is the header alone.
  if (clip.Frames.size() != static_cast<std::size_t>(opts.Frames)) {
    return core::Fail(core::Error::New(name + ": encoder gave " + std::to_string(clip.Frames.size()) +
                                       " frames for " + std::to_string(opts.Frames)));
  }

  clip.File = BuildIVFHeader(fourcc, static_cast<std::uint16_t>(opts.Width),
                             static_cast<std::uint16_t>(opts.Height), static_cast<std::uint32_t>(opts.Fps),
                             1, static_cast<std::uint32_t>(opts.Frames));
  for (std::size_t i = 0; i < clip.Frames.size(); ++i)
    AppendIVFFrame(clip.File, clip.Frames[i], clip.Timestamps[i]);
  return clip;
}

core::Error WriteFile(const std::string& path, const core::Result<IVFClip>& clip) {
  // Checked before the file is opened, so a failed encode neither creates nor truncates anything
  // at path.
  if (!clip) return clip.error();
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return core::Error::New("create " + path + ": cannot open for writing");
  if (std::fwrite(clip->File.data(), 1, clip->File.size(), f.get()) != clip->File.size())
    return core::Error::New("write " + path + ": short write");
  // Buffered bytes may fail to reach the disk only at close, so its result counts. Releasing the
  // pointer first keeps the deleter from closing the file twice.
  if (std::fclose(f.release()) != 0) return core::Error::New("write " + path + ": close failed");
  return {};
}

}  // namespace

core::Result<IVFClip> MakeVP8IVF(const VP8IVFOptions& opts) { return Encode(vpx_codec_vp8_cx(), "vp8", "VP80", opts); }

core::Result<IVFClip> MakeVP9IVF(const VP8IVFOptions& opts) { return Encode(vpx_codec_vp9_cx(), "vp9", "VP90", opts); }

core::Error WriteVP8IVFFile(const std::string& path, const VP8IVFOptions& opts) {
  return WriteFile(path, MakeVP8IVF(opts));
}

core::Error WriteVP9IVFFile(const std::string& path, const VP8IVFOptions& opts) {
  return WriteFile(path, MakeVP9IVF(opts));
}

// A file that cannot be opened or has an unreadable header gives an empty list, the same as one
// without frames.
std::vector<std::vector<std::uint8_t>> ReadIVFFrames(const std::string& path) {
  std::vector<std::vector<std::uint8_t>> out;
  auto src = mediaio::FileSource::Open(path);
  if (!src) return out;
  auto r = ivfreader::NewWith(*src);
  if (!r) return out;
  for (;;) {
    auto f = r->first.ParseNextFrame();
    // End of file and a damaged frame both stop the loop, and the frames read before it are kept.
    if (!f) break;
    out.push_back(std::move(f->Data));
  }
  return out;
}

}  // namespace ruzodoz::testmedia
