// The readers of incoming data streams: a buffer that the room's data-channel task fills and
// reading tasks drain.
#include <algorithm>
#include <cstring>

#include "ruzodoz/stream_receiver.h"
#include "ruzodoz/streams.h"

namespace ruzodoz {

const core::Error ErrStreamEOF = core::Error::New("EOF");
// The base of the abnormal endings below, which wrap it directly or through ErrStreamBufferLimit;
// a normal end is ErrStreamEOF, which stands apart. Objects in one source file are initialized
// from top to bottom, so a wrapped error has to stay above those that wrap it.
const core::Error ErrStreamIncomplete = core::Error::New("stream ended before its trailer");
const core::Error ErrStreamSenderLeft = core::Error::Wrapping("stream sender left the room", ErrStreamIncomplete);
const core::Error ErrStreamBufferLimit =
    core::Error::Wrapping("stream dropped: too many unread bytes", ErrStreamIncomplete);
const core::Error ErrStreamTotalLimit =
    core::Error::Wrapping("stream dropped: too many unread bytes in all streams", ErrStreamBufferLimit);
const core::Error ErrStreamSenderLimit =
    core::Error::Wrapping("stream dropped: too many unread bytes from its sender", ErrStreamBufferLimit);
const core::Error ErrStreamCut = core::Error::Wrapping("stream ended incomplete by its sender", ErrStreamIncomplete);
const core::Error ErrStreamChunkSequence =
    core::Error::Wrapping("stream dropped: chunk out of sequence", ErrStreamIncomplete);
const core::Error ErrStreamLength =
    core::Error::Wrapping("stream dropped: its length differs from the declared total", ErrStreamIncomplete);
const core::Error ErrStreamReplaced =
    core::Error::Wrapping("stream replaced by a new stream of the same ID", ErrStreamIncomplete);
const core::Error ErrStreamRoomClosed =
    core::Error::Wrapping("room disconnected before the stream ended", ErrStreamIncomplete);

namespace {

// Read bytes are dropped from the front once they are at least this many and half the buffer.
constexpr size_t kCompactAt = 64 * 1024;

// Length of the UTF-8 sequence that `lead` starts; 0 when it starts none.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 could start only overlong forms, and leads above 0xf4 only values past U+10FFFF,
  // so neither counts as a start.
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// The character at the start of `s` (which holds its whole length), or none when invalid.
std::optional<char32_t> decode(std::string_view s, size_t len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length marker is masked off the lead, then each continuation byte adds six bits: e2 82 ac
  // gives 0x2, then 0x82, then 0x20ac.
  char32_t c = len == 1 ? b(0) : len == 2 ? b(0) & 0x1f : len == 3 ? b(0) & 0x0f : b(0) & 0x07;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length and rejects overlong forms: e0 80 80 decodes to 0, below the 0x800
  // that three bytes must reach. Surrogates are no characters either.
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  return c;
}

}  // namespace

baseStreamReader::baseStreamReader(baseStreamInfo info) : info_(std::move(info)) {}

baseStreamReader::~baseStreamReader() {
  // Unread bytes still count against the budget and have to go back, or its room would shrink for
  // good. After a discarding close the buffer is empty and this gives back 0.
  if (budget_) budget_->give(buffer_.size() - readPos_);
}

void baseStreamReader::setBudget(std::shared_ptr<streamBudget> budget) {
  std::lock_guard lock(mu_);
  budget_ = std::move(budget);  // before the first chunk: nothing is held yet
}

baseStreamInfo baseStreamReader::info() const {
  std::lock_guard lock(mu_);
  return info_;
}

void baseStreamReader::OnProgress(StreamProgressFunc callback) {
  std::lock_guard lock(mu_);
  onProgress_ = std::move(callback);
}

// Takes a chunk whole or not at all. The budget check comes last because take() already reserves
// the bytes: a refusal after it would leave them counted but never stored.
baseStreamReader::chunkOutcome baseStreamReader::enqueue(uint64_t index, const std::string& content,
                                                         size_t maxBuffered) {
  {
    std::lock_guard lock(mu_);
    chunkOutcome out{chunkResult::kAdded, nextChunk_, arrived_};
    if (closed_) {
      out.result = chunkResult::kEnded;
    } else if (index != nextChunk_) {
      // The subtraction can't wrap: this same check keeps arrived_ at or below the declared size.
      // With 10 declared and 8 arrived, a chunk of 3 is refused.
      out.result = chunkResult::kOutOfSequence;
    } else if (info_.Size && content.size() > *info_.Size - arrived_) {
      out.result = chunkResult::kTooLong;
    } else if (buffer_.size() - readPos_ + content.size() > maxBuffered) {
      out.result = chunkResult::kStreamFull;
    } else if (const streamBudget* full = budget_ ? budget_->take(content.size()) : nullptr) {
      // take() returns the budget that is full. A sender's share has a parent and the room's total
      // has none, which tells the two apart.
      out.result = full->parent ? chunkResult::kSenderFull : chunkResult::kTotalFull;
    }
    if (out.result != chunkResult::kAdded) return out;
    ++nextChunk_;
    arrived_ += content.size();
    // Erasing moves the unread rest, so it waits until that rest is no longer than the read part:
    // 65536 read of 131072 is compacted, 65536 of 131073 is not.
    if (readPos_ >= kCompactAt && readPos_ * 2 >= buffer_.size()) {
      buffer_.erase(0, readPos_);
      readPos_ = 0;
    }
    buffer_ += content;
  }
  // Waiters differ in what they wait for (some data, a whole character, the end), so waking just
  // one could wake the wrong one.
  cond_.notify_all();
  return {chunkResult::kAdded, index, 0};
}

bool baseStreamReader::finish(const StreamAttributes& attributes, uint64_t* received) {
  {
    std::lock_guard lock(mu_);
    *received = arrived_;
    if (closed_) return true;
    // A length mismatch leaves the reader open; the caller has to close it with an error, or
    // reading tasks would go on waiting.
    if (info_.Size && arrived_ != *info_.Size) return false;
    // Merged under the lock that also sets closed_, so a task that sees the end also sees the
    // trailer's attributes. They replace header attributes of the same key.
    for (const auto& [k, v] : attributes) info_.Attributes[k] = v;
    closed_ = true;
  }
  cond_.notify_all();
  return true;
}

void baseStreamReader::close(core::Error err, bool discard) {
  {
    std::lock_guard lock(mu_);
    // The first ending wins: a later close can't turn a finished stream into a failed one or
    // change its error.
    if (closed_) return;
    closed_ = true;
    endError_ = std::move(err);
    if (discard) {
      if (budget_) budget_->give(buffer_.size() - readPos_);
      // Swapping with an empty string releases the memory at once, while clear() may keep the
      // capacity for as long as the handler holds the reader.
      std::string().swap(buffer_);
      readPos_ = 0;
    }
  }
  cond_.notify_all();
}

size_t baseStreamReader::buffered() const {
  std::lock_guard lock(mu_);
  return buffer_.size() - readPos_;
}

core::Error baseStreamReader::waitForDataLocked(std::unique_lock<std::mutex>& lock) {
  cond_.wait(lock, [&] { return readPos_ < buffer_.size() || closed_; });
  // Buffered bytes come before the ending, so a stream closed without discard can still be drained
  // before its error or EOF shows.
  if (readPos_ < buffer_.size()) return {};
  return endError_ ? endError_ : ErrStreamEOF;
}

std::string baseStreamReader::takeLocked(size_t n) {
  // substr clips `n` to what is there, so the counts below use the size really taken; npos takes
  // all the rest.
  std::string out = buffer_.substr(readPos_, n);
  readPos_ += out.size();
  bytesReceived_ += out.size();
  if (budget_) budget_->give(out.size());
  return out;
}

void baseStreamReader::reportProgress(size_t n) {
  if (n == 0) return;
  StreamProgressFunc cb;
  double fraction = 0;
  {
    std::lock_guard lock(mu_);
    // A declared size of 0 is no size: nothing to divide by.
    if (!onProgress_ || !info_.Size || *info_.Size == 0) return;
    // The callback is copied and then run without the lock, so it may call the reader's own
    // methods without deadlock. 300 bytes read of 1200 report 0.25.
    cb = onProgress_;
    fraction = static_cast<double>(bytesReceived_) / static_cast<double>(*info_.Size);
  }
  cb(fraction);
}

core::Result<size_t> baseStreamReader::Read(std::span<char> buffer) {
  // Without this an empty buffer would wait for data that it can't take.
  if (buffer.empty()) return 0;
  std::string got;
  {
    std::unique_lock lock(mu_);
    if (auto err = waitForDataLocked(lock)) return core::Fail(err);
    got = takeLocked(buffer.size());
  }
  std::memcpy(buffer.data(), got.data(), got.size());
  reportProgress(got.size());
  return got.size();
}

core::Result<uint8_t> baseStreamReader::ReadByte() {
  std::string got;
  {
    std::unique_lock lock(mu_);
    if (auto err = waitForDataLocked(lock)) return core::Fail(err);
    got = takeLocked(1);
  }
  reportProgress(1);
  return static_cast<uint8_t>(got[0]);
}

core::Result<std::string> baseStreamReader::ReadBytes(char delim) {
  std::string got;
  {
    std::unique_lock lock(mu_);
    if (auto err = waitForDataLocked(lock)) return core::Fail(err);
    auto at = buffer_.find(delim, readPos_);
    // The delimiter is included: with "ab;cd" unread and ';' as delimiter, the position relative
    // to readPos_ is 2, so 3 bytes are taken.
    got = takeLocked(at == std::string::npos ? std::string::npos : at - readPos_ + 1);
  }
  reportProgress(got.size());
  return got;
}

core::Result<std::string> baseStreamReader::ReadAll() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return closed_; });
  // A stream that ended with an error gives just the error, not the part that arrived. Otherwise
  // the result is what earlier reads left over.
  if (endError_) return core::Fail(endError_);
  return buffer_.substr(readPos_);
}

core::Result<std::pair<char32_t, size_t>> baseStreamReader::readRune() {
  constexpr char32_t kReplacement = 0xfffd;
  // The answer for invalid text: the replacement character for a single byte, so the next call
  // tries again one byte further. A stream that ends after e2 82 yields two of them.
  std::pair<char32_t, size_t> rune{kReplacement, 1};
  {
    std::unique_lock lock(mu_);
    if (auto err = waitForDataLocked(lock)) return core::Fail(err);
    const size_t len = sequenceLength(static_cast<unsigned char>(buffer_[readPos_]));
    // A character cut between chunks is waited for while the stream goes on.
    if (len > 1) cond_.wait(lock, [&] { return buffer_.size() - readPos_ >= len || closed_; });
    if (len > 0 && buffer_.size() - readPos_ >= len) {
      if (auto c = decode(std::string_view(buffer_).substr(readPos_, len), len)) rune = {*c, len};
    }
    (void)takeLocked(rune.second);
  }
  reportProgress(rune.second);
  return rune;
}

}  // namespace ruzodoz
