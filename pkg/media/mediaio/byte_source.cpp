/*
 * Reads bytes from POSIX file descriptors and from memory behind one interface, and builds
 * whole-buffer reads on top of it. Both sources hold their mutex for the full length of an
 * operation, so position and closed state change in one piece and Close waits for a running read.
 * Running out of bytes is reported as ErrEOF. ReadUpTo gathers short reads, and ReadFull,
 * ReadExactly and Skip use it and turn an end in mid-read into ErrUnexpectedEOF.
 */
#include "pkg/media/mediaio/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

namespace ruzodoz::mediaio {

const core::Error ErrEOF = core::Error::New("EOF");
const core::Error ErrUnexpectedEOF = core::Error::New("unexpected EOF");
const core::Error ErrClosed = core::Error::New("file already closed");
const core::Error ErrUnsupported = core::Error::New("operation not supported");
const core::Error ErrInvalidArgument = core::Error::New("invalid argument");
const core::Error ErrNotExist = core::Error::New("file does not exist");
const core::Error ErrNotRegularFile = core::Error::New("not a regular file");

namespace {

// "op path: no such file or directory", wrapping ErrNotExist when that is the cause.
core::Error PathError(std::string_view op, const std::string& path, int err) {
  // The error number comes in as an argument, so later changes to errno do not matter. For ENOENT
  // on /x the text becomes "open /x: no such file or directory".
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  std::string reason = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  text += reason;
  if (err == ENOENT) return core::Error::Wrapping(std::move(text), ErrNotExist);
  return core::Error::New(std::move(text));
}

core::Error NotRegular(const std::string& path, mode_t mode) {
  // The mode comes from stat or fstat, which follow symbolic links, so a link is described by what
  // it points to.
  const char* kind = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a named pipe (FIFO)"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "of an unknown type";
  return core::Error::Wrapping(path + " is " + kind + ", " + ErrNotRegularFile.Text() +
                                   ": media is read from regular files only",
                               ErrNotRegularFile);
}

}  // namespace

// Default for sources that can only be read in order; they need to override nothing but Read.
core::Error ByteSource::ReadAt(std::span<std::uint8_t>, std::int64_t) { return ErrUnsupported; }

core::Result<std::int64_t> ByteSource::Seek(std::int64_t, Whence) {
  return core::Fail(ErrUnsupported);
}

// Succeeds without doing anything, for sources that hold nothing to release.
core::Error ByteSource::Close() { return {}; }

// ---- FileSource ----

core::Result<std::shared_ptr<FileSource>> FileSource::Open(const std::string& path) {
  int fd;
  do {
    // A signal can interrupt a slow open, hence the retry. O_CLOEXEC keeps the descriptor from
    // leaking into programs started with exec. The file type is not checked here, so opening a
    // FIFO can wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(PathError("open", path, errno));
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<FileSource>(new FileSource(fd, path));
}

core::Result<std::shared_ptr<FileSource>> FileSource::OpenRegular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(PathError("stat", path, errno));
  // A device is not even opened: opening one can have effects of its own.
  if (!S_ISREG(st.st_mode)) return core::Fail(NotRegular(path, st.st_mode));
  int fd;
  do {
    // Non-blocking: a FIFO put in the file's place meanwhile must not hold the open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(PathError("open", path, errno));
  // Looks at the descriptor and not at the path, so a file swapped in after the first stat is
  // caught here.
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return core::Fail(PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail(NotRegular(path, st.st_mode));
  }
  // The flag was needed just for the open; later reads should see an ordinary blocking descriptor.
  // If the flags cannot be read, the descriptor is kept as it is.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::shared_ptr<FileSource>(new FileSource(fd, path));
}

FileSource::~FileSource() {
  // Close sets fd_ to -1, so a source closed earlier is not closed twice; by then the number may
  // belong to another file.
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::size_t> FileSource::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return core::Fail(ErrClosed);
  // A zero-length read returns 0, which the loop below would take for the end of the file.
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return core::Fail(ErrEOF);
    if (errno == EINTR) continue;
    return core::Fail(PathError("read", path_, errno));
  }
}

core::Error FileSource::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return ErrClosed;
  if (offset < 0) return ErrInvalidArgument;
  std::size_t done = 0;
  // pread may deliver less than asked, so the loop goes on until buf is full. With 10 bytes in the
  // file, offset 6 and a buf of 8, the first call gives 4 and the second 0, which ends in ErrEOF
  // with the first 4 bytes of buf already overwritten.
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return ErrEOF;
    if (errno == EINTR) continue;
    return PathError("read", path_, errno);
  }
  return {};
}

core::Result<std::int64_t> FileSource::Seek(std::int64_t offset, Whence whence) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return core::Fail(ErrClosed);
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) {
    // lseek gives EINVAL for a position before the start of the file. A position past the end is
    // accepted, and the next Read then returns ErrEOF.
    if (errno == EINVAL) return core::Fail(ErrInvalidArgument);
    return core::Fail(PathError("seek", path_, errno));
  }
  return static_cast<std::int64_t>(pos);
}

core::Error FileSource::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return ErrClosed;
  int rc = ::close(fd_);
  // Cleared whatever close returned, so neither a second Close nor the destructor touches the
  // number again.
  fd_ = -1;
  // The descriptor is released even when close reports an error (Linux semantics).
  if (rc != 0 && errno != EINTR) return PathError("close", path_, errno);
  return {};
}

core::Error StatFile(const std::string& path) {
  struct stat st;
  // Follows symbolic links, so a dangling link counts as missing. Success does not mean that the
  // file can be opened for reading.
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return {};
}

// ---- MemorySource ----

std::shared_ptr<MemorySource> NewMemorySource(std::vector<std::uint8_t> data, std::size_t maxRead) {
  return std::make_shared<MemorySource>(std::move(data), maxRead);
}

core::Result<std::size_t> MemorySource::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(ErrClosed);
  if (buf.empty()) return std::size_t{0};
  // Seek may leave pos_ past the end; this check comes first so that the subtraction below cannot
  // wrap around.
  if (pos_ >= data_.size()) return core::Fail(ErrEOF);
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  // With 10 bytes, pos_ 8, a buf of 4 and maxRead_ 3, the bytes left decide and n is 2.
  if (maxRead_ > 0) n = std::min(n, maxRead_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

core::Error MemorySource::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (offset < 0) return ErrInvalidArgument;
  auto off = static_cast<std::uint64_t>(offset);
  // Compares by subtraction because off + buf.size() could overflow. With 10 bytes, offset 6 and a
  // buf of 8, 4 < 8 gives ErrEOF and buf stays untouched. maxRead_ plays no part here.
  if (off >= data_.size() || data_.size() - off < buf.size()) return ErrEOF;
  if (!buf.empty()) std::memcpy(buf.data(), data_.data() + off, buf.size());
  return {};
}

core::Result<std::int64_t> MemorySource::Seek(std::int64_t offset, Whence whence) {
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(ErrClosed);
  std::int64_t base = 0;
  switch (whence) {
    case Whence::kStart: base = 0; break;
    case Whence::kCurrent: base = static_cast<std::int64_t>(pos_); break;
    case Whence::kEnd: base = static_cast<std::int64_t>(data_.size()); break;
    default: return core::Fail(ErrInvalidArgument);
  }
  // The first test keeps base + offset from overflowing; a negative offset cannot overflow since
  // base is not negative. From the end of 10 bytes, -4 gives 6, while -11 gives -1 and is refused
  // with pos_ unchanged.
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
    return core::Fail(ErrInvalidArgument);
  pos_ = static_cast<std::size_t>(base + offset);
  return base + offset;
}

core::Error MemorySource::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  // The data and position are kept, so Position still answers after Close.
  closed_ = true;
  return {};
}

std::int64_t MemorySource::Position() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(pos_);
}

bool MemorySource::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- helpers ----

core::Result<std::size_t> ReadUpTo(ByteSource& src, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  // With a 10-byte source capped at 3 per read and a buf of 16, the reads give 3, 3, 3 and 1, then
  // ErrEOF ends the loop and 10 is returned. An empty buf returns 0 without touching the source.
  while (done < buf.size()) {
    auto n = src.Read(buf.subspan(done));
    if (!n) {
      if (core::Is(n.error(), ErrEOF)) break;
      return core::Fail(n.error());
    }
    // Without this check a source that keeps returning 0 would hold the loop forever.
    if (*n == 0) return core::Fail(ErrUnexpectedEOF);  // a source that makes no progress
    done += *n;
  }
  if (done == 0 && !buf.empty()) return core::Fail(ErrEOF);
  return done;
}

core::Error ReadFull(ByteSource& src, std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  auto n = ReadUpTo(src, buf);
  if (!n) return n.error();
  // A short count from ReadUpTo means that the source ended after part of buf was filled.
  if (*n < buf.size()) return ErrUnexpectedEOF;
  return {};
}

core::Result<std::vector<std::uint8_t>> ReadExactly(ByteSource& src, std::size_t size) {
  constexpr std::size_t kStep = 1 << 20;
  std::vector<std::uint8_t> out;
  out.reserve(std::min(size, kStep));
  std::size_t done = 0;
  while (done < size) {
    std::size_t want = std::min(size - done, kStep);
    // Grows by at most 1 MiB, and only after the previous step was filled. The span is taken anew
    // after each resize because the vector may have moved.
    out.resize(done + want);
    auto n = ReadUpTo(src, std::span(out).subspan(done, want));
    if (!n) {
      // The source ended exactly between two steps. ReadUpTo saw no bytes and says ErrEOF, but
      // earlier steps did read some, so for the caller the data is cut short.
      if (core::Is(n.error(), ErrEOF) && done > 0) return core::Fail(ErrUnexpectedEOF);
      return core::Fail(n.error());
    }
    done += *n;
    if (*n < want) return core::Fail(ErrUnexpectedEOF);
  }
  return out;
}

// Reads instead of seeking, so it also works on sources without Seek and notices when the bytes
// are not there.
core::Error Skip(ByteSource& src, std::uint64_t count) {
  std::array<std::uint8_t, 4096> scratch;
  std::uint64_t done = 0;
  while (done < count) {
    // The minimum is taken in 64 bits before narrowing, so a count too large for size_t is not
    // truncated. A count of 10000 is read as 4096, 4096 and 1808.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, scratch.size()));
    auto n = ReadUpTo(src, std::span(scratch).first(want));
    if (!n) {
      if (core::Is(n.error(), ErrEOF) && done > 0) return ErrUnexpectedEOF;
      return n.error();
    }
    done += *n;
    if (*n < want) return ErrUnexpectedEOF;
  }
  return {};
}

}  // namespace ruzodoz::mediaio
