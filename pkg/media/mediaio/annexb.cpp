/*
 * Cuts the bytes of a ByteSource into the units between start codes. Next searches buf_ from
 * scan_, returns a copy of the bytes from head_ up to the start code it finds, and calls Fill for
 * another chunk when there is none. The positions keep head_ <= scan_ <= buf_.size(), and Compact
 * shifts both when it drops consumed bytes. Fill notes the end of the source in eof_ without
 * failing, so the last unit still comes out before ErrEOF.
 */
#include "pkg/media/mediaio/annexb.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace ruzodoz::mediaio {

const core::Error ErrNotAnnexB = core::Error::New("data is not an Annex-B byte stream");
const core::Error ErrNALTooLarge = core::Error::New("NAL unit too large");

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Index of the first zero of the next "00 00 01" at or after `from`, or kNotFound.
std::size_t FindStartCode(const std::vector<std::uint8_t>& b, std::size_t from) {
  // Looks for the 01 and then back at the two bytes before it, hence the offset of 2. For 00 00 00
  // 01 the result is 1, so the extra zero stays in front of the start code.
  std::size_t i = from + 2;
  while (i < b.size()) {
    const void* p = std::memchr(b.data() + i, 0x01, b.size() - i);
    if (!p) return kNotFound;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - b.data());
    if (b[i - 1] == 0 && b[i - 2] == 0) return i - 2;
    ++i;
  }
  return kNotFound;
}

bool AllZero(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t v) { return v == 0; });
}

std::vector<std::uint8_t> TakeUnit(const std::vector<std::uint8_t>& b, std::size_t from,
                                   std::size_t to) {
  // A unit never ends in a zero byte; zeros there belong to the next (four-byte) start code or are
  // trailing padding.
  while (to > from && b[to - 1] == 0) --to;
  return std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(from),
                                   b.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

AnnexBScanner::AnnexBScanner(ByteSourcePtr src, std::size_t maxUnitSize)
    : src_(std::move(src)), maxUnitSize_(maxUnitSize) {}

void AnnexBScanner::Compact() {
  if (head_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
  scan_ -= head_;
  head_ = 0;
}

core::Error AnnexBScanner::Fill() {
  // Waits until about half the buffer is consumed, so that the remaining bytes are not moved for
  // every small unit.
  if (head_ > 0 && head_ >= buf_.size() / 2) Compact();
  std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = src_->Read(std::span(buf_).subspan(old));
  if (!n) {
    // Cuts off the zeros that resize added; left in place, they would be scanned as stream data.
    buf_.resize(old);
    if (core::Is(n.error(), ErrEOF)) {
      eof_ = true;
      return {};
    }
    return n.error();
  }
  buf_.resize(old + *n);
  return {};
}

core::Result<std::vector<std::uint8_t>> AnnexBScanner::Next() {
  if (fatal_) return core::Fail(fatal_);
  for (;;) {
    std::size_t sc = FindStartCode(buf_, scan_);
    if (sc != kNotFound) {
      if (!started_) {
        if (!AllZero(buf_, head_, sc)) {
          fatal_ = ErrNotAnnexB;
          return core::Fail(fatal_);
        }
        started_ = true;
        head_ = scan_ = sc + 3;
        continue;
      }
      auto unit = TakeUnit(buf_, head_, sc);
      head_ = scan_ = sc + 3;
      if (unit.empty()) continue;
      if (unit.size() > maxUnitSize_) {
        fatal_ = ErrNALTooLarge;
        return core::Fail(fatal_);
      }
      return unit;
    }

    // No start code in what is buffered: the last two bytes may begin one.
    scan_ = std::max(head_, buf_.size() >= 2 ? buf_.size() - 2 : 0);
    if (!started_) {
      if (!AllZero(buf_, head_, scan_)) {
        fatal_ = ErrNotAnnexB;
        return core::Fail(fatal_);
      }
      head_ = scan_;  // leading zeros are padding; drop them as they come
    }
    // Stops an endless unit before more of it is read. The 3 leaves room for the zeros of an
    // unfinished four-byte start code: with a maximum of 64, 64 bytes and three zeros make 67 and
    // pass.
    if (started_ && buf_.size() - head_ > maxUnitSize_ + 3) {
      fatal_ = ErrNALTooLarge;
      return core::Fail(fatal_);
    }
    if (eof_) {
      if (!started_) {
        head_ = scan_ = buf_.size();
        return core::Fail(ErrEOF);
      }
      auto unit = TakeUnit(buf_, head_, buf_.size());
      head_ = scan_ = buf_.size();
      if (unit.empty()) return core::Fail(ErrEOF);
      if (unit.size() > maxUnitSize_) {
        fatal_ = ErrNALTooLarge;
        return core::Fail(fatal_);
      }
      return unit;
    }
    // A source error is not kept in fatal_, and buf_, head_ and scan_ still hold the partial unit,
    // so the next call carries on from there.
    if (auto err = Fill()) return core::Fail(err);
  }
}

}  // namespace ruzodoz::mediaio
