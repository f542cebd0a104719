/*
 * Turns a stream's names into a file name that fits the directory limit, and writes its frames to
 * an IVF file with a text file of arrival times beside it. Create opens both files and writes a
 * first header with zero frames. Each WriteFrame then extends the running timestamp, appends the
 * frame and rewrites the header in place, so the count on disk follows the data. One mutex guards
 * the files and counters, and Close clears both handles, after which writing returns an error.
 */
#include "devserver/recorder.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "webrtc/codec/depacketizers.h"

namespace ruzodoz::devserver {

const core::Error ErrRecording = core::Error::New("recording failed");

namespace {

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Lowest byte first on any host: 90000 is 0x00015F90 and is stored as 90 5F 01 00.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Keeps file names to a safe alphabet whatever the room and identity hold.
std::string FileSafe(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The cast matters, because isalnum is undefined for the negative values a plain char can
    // hold.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    out.push_back(ok ? c : '_');
  }
  // These three would name no file, or a directory.
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

// Five parts of this, their four separators, ".ivf" and ".times" fit in 255 bytes.
constexpr size_t kMaxPart = 48;
constexpr size_t kHashDigits = 8;
constexpr std::string_view kTimesSuffix = ".times";
constexpr std::string_view kIVFSuffix = ".ivf";
// With the numbers put in: 240 + 4 + 4 + 6 = 254, one below the limit.
static_assert(5 * kMaxPart + 4 + kIVFSuffix.size() + kTimesSuffix.size() <= kMaxRecordingFileName);

// FNV-1a, 64 bits: stable across runs and builds, which std::hash need not be.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The safe form of a part, cut when asked and longer than kMaxPart.
std::string Part(std::string_view raw, bool cut) {
  std::string safe = FileSafe(raw);
  if (!cut || safe.size() <= kMaxPart) return safe;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(raw)));
  // 39 bytes, the '~' and 8 digits make exactly 48. FileSafe never produces '~', so a cut part
  // cannot equal an uncut one. The hash is taken over the raw bytes, so parts that differ only in
  // replaced characters still get different input.
  return safe.substr(0, kMaxPart - 1 - kHashDigits) + "~" + std::string(hash, kHashDigits);
}

std::string Join(const RecordingName& n, bool cut) {
  std::string name = Part(n.room, cut) + "-" + Part(n.identity, cut) + "-" + Part(n.trackSID, cut);
  if (!n.backupCodec.empty()) name += "-" + Part(n.backupCodec, cut);
  if (!n.rid.empty()) name += "-" + Part(n.rid, cut);
  // Not a hidden file either.
  if (name.front() == '.') name.front() = '_';
  return name + std::string(kIVFSuffix);
}

// Reads errno, so it must run before another library call can overwrite it.
core::Error IOError(const std::string& what, const std::string& path) {
  return core::Error::Wrap(what + " " + path + ": " + std::strerror(errno), ErrRecording);
}

}  // namespace

std::optional<VP8Size> VP8KeyFrameSize(std::span<const uint8_t> f) {
  // Frame tag bit 0 clear marks a key frame; then the start code 9d 01 2a and two 14-bit sizes.
  if (f.size() < 10 || (f[0] & 0x01) != 0) return std::nullopt;
  if (f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return std::nullopt;
  VP8Size s;
  // The sizes are little-endian, and the mask drops the two scaling bits above them: bytes 80 02
  // give 0x0280, a width of 640.
  s.width = static_cast<uint16_t>((f[6] | (f[7] << 8)) & 0x3fff);
  s.height = static_cast<uint16_t>((f[8] | (f[9] << 8)) & 0x3fff);
  return s;
}

std::string RecordingFileName(const RecordingName& n) {
  std::string whole = Join(n, false);
  // The name already ends in ".ivf", so up to 249 bytes are kept whole and 250 lead to the cut
  // form.
  if (whole.size() + kTimesSuffix.size() <= kMaxRecordingFileName) return whole;
  return Join(n, true);
}

core::Result<std::unique_ptr<IVFRecorder>> IVFRecorder::Create(const std::string& path,
                                                              const std::string& fourcc) {
  // The header copies exactly four bytes of fourcc, which this check guarantees.
  if (fourcc != "VP80" && fourcc != "VP90") {
    return core::Fail(core::Error::Wrap("cannot record codec " + fourcc, ErrRecording));
  }
  std::FILE* ivf = std::fopen(path.c_str(), "wb");
  if (!ivf) return core::Fail(IOError("cannot create", path));
  std::FILE* times = std::fopen((path + ".times").c_str(), "w");
  if (!times) {
    // The error is built before fclose, which could change errno.
    auto err = IOError("cannot create", path + ".times");
    std::fclose(ivf);
    return core::Fail(err);
  }
  std::unique_ptr<IVFRecorder> r(new IVFRecorder(path, fourcc, ivf, times));
  // Declared after r and so released before it: when the header fails, r's destructor calls Close,
  // which takes this same mutex.
  std::lock_guard lock(r->mu_);
  if (auto err = r->WriteHeaderLocked()) return core::Fail(err);
  return r;
}

IVFRecorder::IVFRecorder(std::string path, std::string fourcc, std::FILE* ivf, std::FILE* times)
    : path_(std::move(path)), fourcc_(std::move(fourcc)), ivf_(ivf), times_(times) {}

IVFRecorder::~IVFRecorder() { Close(); }

// Needs mu_ held. Seeks to the start for the 32 header bytes, then back to the end, where the next
// frame must be appended.
core::Error IVFRecorder::WriteHeaderLocked() {
  std::array<uint8_t, 32> h{};
  std::memcpy(h.data(), "DKIF", 4);
  PutLE16(&h[4], 0);
  PutLE16(&h[6], 32);
  std::memcpy(&h[8], fourcc_.data(), 4);
  PutLE16(&h[12], size_.width);
  PutLE16(&h[14], size_.height);
  PutLE32(&h[16], 90000);  // timebase denominator
  PutLE32(&h[20], 1);      // timebase numerator
  PutLE32(&h[24], frames_);
  if (std::fseek(ivf_, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), ivf_) != h.size() ||
      std::fseek(ivf_, 0, SEEK_END) != 0) {
    return IOError("cannot write header of", path_);
  }
  return {};
}

core::Error IVFRecorder::WriteFrame(std::span<const uint8_t> frame, uint32_t rtpTimestamp,
                                    int64_t arrivalMicros) {
  std::lock_guard lock(mu_);
  if (!ivf_) return core::Error::Wrap("recorder closed", ErrRecording);
  if (!haveFirst_) {
    haveFirst_ = true;
  } else {
    // Signed difference: a timestamp that went back a little stays in order of arrival.
    int32_t delta = static_cast<int32_t>(rtpTimestamp - lastTs_);
    // Unsigned subtraction follows a wrap: from 0xFFFFFF00 to 0x00000B00 gives 3072 ticks. A
    // negative difference leaves pts_ where it was.
    if (delta > 0) pts_ += static_cast<uint64_t>(delta);
  }
  lastTs_ = rtpTimestamp;
  // Width 0 means not yet known. The first frame that states a size settles it for the file.
  if (size_.width == 0) {
    if (fourcc_ == "VP90") {
      if (auto h = webrtc::codec::ParseVP9FrameHeader(frame); h && h->width != 0) size_ = {h->width, h->height};
    } else if (auto s = VP8KeyFrameSize(frame)) {
      size_ = *s;
    }
  }
  std::array<uint8_t, 12> fh{};
  PutLE32(&fh[0], static_cast<uint32_t>(frame.size()));
  PutLE32(&fh[4], static_cast<uint32_t>(pts_));
  PutLE32(&fh[8], static_cast<uint32_t>(pts_ >> 32));
  if (std::fwrite(fh.data(), 1, fh.size(), ivf_) != fh.size() ||
      std::fwrite(frame.data(), 1, frame.size(), ivf_) != frame.size()) {
    return IOError("cannot write frame to", path_);
  }
  ++frames_;
  // Comes after the frame's bytes, so the header never counts a frame that failed to write.
  if (auto err = WriteHeaderLocked()) return err;
  std::fflush(ivf_);
  std::fprintf(times_, "%lld\n", static_cast<long long>(arrivalMicros));
  std::fflush(times_);
  return {};
}

uint32_t IVFRecorder::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

void IVFRecorder::Close() {
  std::lock_guard lock(mu_);
  if (ivf_) std::fclose(ivf_);
  if (times_) std::fclose(times_);
  // Null handles make a second Close, such as the destructor's, do nothing.
  ivf_ = times_ = nullptr;
}

}  // namespace ruzodoz::devserver
