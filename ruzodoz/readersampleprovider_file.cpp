// NewLocalFileTrack: a file's MIME type from its extension and its content, and the check that
// the content opens before a track is made of it.
#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string_view>

#include "ruzodoz/readersampleprovider.h"
#include "ruzodoz/readersampleprovider_internal.h"

namespace ruzodoz {

namespace {

constexpr std::string_view kSupportedExtensions = ".ivf, .h264, .h265, .ogg, .wav";
constexpr std::string_view kIVFSignature = "DKIF";
constexpr std::string_view kOggSignature = "OggS";

// The part of the name from its last "." on, unless a "/" follows that ".".
std::string Extension(const std::string& file) {
  auto dot = file.rfind('.');
  if (dot == std::string::npos || file.find('/', dot) != std::string::npos) return {};
  return file.substr(dot);
}

// Extensions name a container format, whatever case a camera or another system wrote them in.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

core::Error UnknownExtension(const std::string& ext) {
  const std::string named = ext.empty() ? "(none)" : "\"" + ext + "\"";
  return core::Error::Wrapping(ErrCannotDetermineMime.Text() + " " + named + "; supported: " +
                                   std::string(kSupportedExtensions),
                               ErrCannotDetermineMime);
}

// The first bytes of the file, up to head.size(); the file is read from its start again later.
core::Result<size_t> ReadHead(mediaio::FileSource& src, std::span<uint8_t> head) {
  auto got = mediaio::ReadUpTo(src, head);
  if (!got) return got;
  if (auto pos = src.Seek(0, mediaio::Whence::kStart); !pos) return core::Fail(pos.error());
  return got;
}

// A file whose first bytes differ from the signature, as far as it has bytes, is of another
// format; a reader would first take a length from the wrong bytes and call the file cut short.
bool SignatureMatches(std::span<const uint8_t> head, size_t n, std::string_view signature) {
  const size_t len = std::min(n, signature.size());
  return std::equal(head.begin(), head.begin() + static_cast<long>(len), signature.begin());
}

// The MIME type of an IVF file from the codec code of its header, after the signature.
core::Result<std::string> IVFMime(mediaio::FileSource& src) {
  std::array<uint8_t, 12> head{};
  auto n = ReadHead(src, head);
  if (!n) return core::Fail(n.error());
  if (!SignatureMatches(head, *n, kIVFSignature)) {
    return core::Fail(core::Error::Wrapping("not an IVF file: bad signature", ivfreader::errSignatureMismatch));
  }
  if (*n < head.size()) return core::Fail(ivfreader::errIncompleteFileHeader);
  if (head[8] == 'V' && head[9] == 'P' && head[10] == '8') return std::string("video/VP8");
  if (head[8] == 'V' && head[9] == 'P' && head[10] == '9') return std::string("video/VP9");
  if (head[8] == 'A' && head[9] == 'V' && head[10] == '0' && head[11] == '1') return std::string("video/AV1");
  std::string code;
  for (size_t i = 8; i < 12; ++i) code += std::isprint(head[i]) ? static_cast<char>(head[i]) : '?';
  return core::Fail(core::Error::Wrapping("unsupported IVF codec \"" + code + "\"; supported: VP8, VP9, AV1",
                                          ErrCannotDetermineMime));
}

// The reader's error of a trial read, in the words of what is wrong with the file.
core::Error ContentError(const std::string& mime, const core::Error& err) {
  if (core::Is(err, mediaio::ErrEOF)) return ErrNoFrames;
  if (mime == "audio/opus") {
    if (core::Is(err, oggreader::errBadIDPageType) || core::Is(err, oggreader::errBadIDPageLength) ||
        core::Is(err, oggreader::errBadIDPagePayloadSignature)) {
      return core::Error::Wrap("not an Ogg Opus file", err);
    }
    if (core::Is(err, mediaio::ErrUnexpectedEOF)) return core::Error::Wrap("Ogg file cut short", err);
  }
  return err;
}

}  // namespace

core::Result<std::shared_ptr<LocalTrack>> NewLocalFileTrack(const std::string& file,
                                                            std::vector<ReaderSampleProviderOption> options) {
  auto opened = mediaio::FileSource::OpenRegular(file);
  if (!opened) return core::Fail(opened.error());
  std::shared_ptr<mediaio::FileSource> src = *opened;
  auto fail = [&src](core::Error err) {
    (void)src->Close();
    return core::Fail(std::move(err));
  };

  const std::string ext = Extension(file);
  const std::string kind = Lower(ext);
  if (kind != ".ivf" && kind != ".h264" && kind != ".h265" && kind != ".ogg" && kind != ".wav") {
    return fail(UnknownExtension(ext));
  }
  auto size = src->Seek(0, mediaio::Whence::kEnd);
  if (!size) return fail(size.error());
  if (*size == 0) return fail(ErrEmptyFile);
  if (auto pos = src->Seek(0, mediaio::Whence::kStart); !pos) return fail(pos.error());

  std::string mime;
  if (kind == ".ivf") {
    auto m = IVFMime(*src);
    if (!m) return fail(m.error());
    mime = *m;
  } else if (kind == ".h264") {
    mime = "video/H264";
  } else if (kind == ".h265") {
    mime = "video/H265";
  } else if (kind == ".ogg") {
    std::array<uint8_t, 4> head{};
    auto n = ReadHead(*src, head);
    if (!n) return fail(n.error());
    if (!SignatureMatches(head, *n, kOggSignature)) {
      return fail(core::Error::Wrapping("not an Ogg file: bad signature", oggreader::errBadIDPageSignature));
    }
    mime = "audio/opus";
  } else {
    auto detected = wavreader::detectWavFormat(src);
    if (!detected) {
      return fail(core::Error::Wrapping("unsupported WAV file: " + detected.error().Text(), ErrCannotDetermineMime));
    }
    mime = detected->second;
    // Parsed once here; the provider starts from the first data byte.
    options.push_back(ReaderSampleProviderAccess::WithWavReader(
        std::make_shared<wavreader::WavReader>(std::move(detected->first))));
  }

  auto provider = NewReaderSampleProvider(src, mime, std::move(options));
  if (auto err = ReaderSampleProviderAccess::Probe(*provider)) return fail(ContentError(mime, err));
  auto track = newReaderTrack(provider);
  if (!track) return fail(track.error());
  return track;
}

}  // namespace ruzodoz
