// Byte sources that the media readers read from: files, memory, or anything else that can hand out
// bytes in order. The end of a source is the distinguished value ErrEOF, which readers pass up
// unchanged so that callers can tell a clean end from a damaged file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace ruzodoz::mediaio {

// "EOF": the source has no more bytes.
extern const core::Error ErrEOF;
// "unexpected EOF": the source ended in the middle of something that had to be read whole.
extern const core::Error ErrUnexpectedEOF;
// "file already closed": the source was closed before or during the read.
extern const core::Error ErrClosed;
// "operation not supported": the source cannot read at an offset or seek.
extern const core::Error ErrUnsupported;
// "invalid argument": a negative offset or an unknown whence.
extern const core::Error ErrInvalidArgument;
// "file does not exist": wrapped by the open and stat errors of a missing file.
extern const core::Error ErrNotExist;
// "not a regular file": wrapped by OpenRegular's error for a directory, a FIFO, a device or a
// socket.
extern const core::Error ErrNotRegularFile;

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to buf.size() bytes at the current position. Returns the count read, which is more
  // than 0 for a non-empty buf, or an error: ErrEOF when the source has no more bytes.
  virtual core::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;

  // Fills the whole of buf from the absolute offset without moving the read position. A source
  // that ends before buf is full gives ErrEOF. Sources that cannot do this give ErrUnsupported.
  virtual core::Error ReadAt(std::span<std::uint8_t> buf, std::int64_t offset);

  // Moves the read position; returns the new absolute position.
  virtual core::Result<std::int64_t> Seek(std::int64_t offset, Whence whence);

  // Releases the source; later reads fail with ErrClosed. Closing twice gives ErrClosed.
  virtual core::Error Close();
};

using ByteSourcePtr = std::shared_ptr<ByteSource>;

// A file opened read-only. Read, ReadAt, Seek and Close are serialised, so Close from another task
// while a read runs never lets a read touch a re-used descriptor.
class FileSource final : public ByteSource {
 public:
  // Errors read like "open PATH: no such file or directory".
  static core::Result<std::shared_ptr<FileSource>> Open(const std::string& path);
  // Open for a path that must name a regular file (after symbolic links), checked before it is
  // opened and again on what was opened, so that a FIFO never holds the open waiting for a
  // writer. Errors read like "stat PATH: no such file or directory" or "PATH is a directory,
  // not a regular file: ...".
  static core::Result<std::shared_ptr<FileSource>> OpenRegular(const std::string& path);
  ~FileSource() override;

  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Error ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  core::Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;
  core::Error Close() override;

  const std::string& Path() const { return path_; }

 private:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::mutex mu_;
  int fd_;
  std::string path_;
};

// Checks that a path exists and can be examined; errors read like "stat PATH: no such file or
// directory".
core::Error StatFile(const std::string& path);

// An in-memory source. `maxRead` > 0 caps what one Read returns, to exercise readers against short
// reads the way pipes and sockets deliver them.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> data, std::size_t maxRead = 0)
      : data_(std::move(data)), maxRead_(maxRead) {}

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  core::Error ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override;
  core::Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;
  core::Error Close() override;

  std::int64_t Position() const;
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t> data_;
  std::size_t maxRead_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

std::shared_ptr<MemorySource> NewMemorySource(std::vector<std::uint8_t> data,
                                              std::size_t maxRead = 0);

// Reads until buf is full. Nothing read before the end gives ErrEOF; a part of buf gives
// ErrUnexpectedEOF; any other failure of the source is returned as it is.
core::Error ReadFull(ByteSource& src, std::span<std::uint8_t> buf);

// Reads until buf is full or the source ends. Returns the count read (a short count only at the
// end of the source); nothing read at all gives ErrEOF; other failures are returned as they are.
core::Result<std::size_t> ReadUpTo(ByteSource& src, std::span<std::uint8_t> buf);

// Reads `size` bytes into a new buffer that grows only as bytes arrive, so a size taken from a
// damaged header costs no more memory than the source really holds. Errors as ReadFull.
core::Result<std::vector<std::uint8_t>> ReadExactly(ByteSource& src, std::size_t size);

// Reads and discards `count` bytes without holding them. Errors as ReadFull.
core::Error Skip(ByteSource& src, std::uint64_t count);

}  // namespace ruzodoz::mediaio
