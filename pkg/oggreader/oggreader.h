// Ogg Opus reader: reads an Ogg bit stream page by page (CRC checked), takes the Opus
// identification header from the first page, skips the comment header and returns the Opus
// packets in order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "pkg/media/mediaio/byte_source.h"

namespace ruzodoz::oggreader {

extern const core::Error errNilStream;                  // "stream is nil"
extern const core::Error errBadIDPageSignature;         // "bad header signature"
extern const core::Error errBadIDPageType;              // "wrong header, expected beginning of stream"
extern const core::Error errBadIDPageLength;            // "payload for id page must be 19 bytes"
extern const core::Error errBadIDPagePayloadSignature;  // "bad payload signature"
extern const core::Error errChecksumMismatch;           // "expected and actual checksum do not match"
extern const core::Error ErrInvalidPacket;              // "invalid opus packet"
extern const core::Error ErrPacketTooLarge;             // "ogg packet too large"

inline constexpr std::size_t kPageHeaderSize = 27;
inline constexpr std::uint8_t kHeaderTypeContinued = 0x01;
inline constexpr std::uint8_t kHeaderTypeBeginningOfStream = 0x02;
inline constexpr std::uint8_t kHeaderTypeEndOfStream = 0x04;
// A packet joined across pages may grow to this; Opus packets stay far below it.
inline constexpr std::size_t kMaxPacketSize = 1 << 20;

struct OggHeader {
  std::uint8_t ChannelMap = 0;
  std::uint8_t Channels = 0;
  std::uint16_t OutputGain = 0;
  std::uint16_t PreSkip = 0;
  std::uint32_t SampleRate = 0;
  std::uint8_t Version = 0;
};

struct OggPage {
  std::uint64_t GranulePosition = 0;
  std::array<std::uint8_t, 4> sig{};
  std::uint8_t version = 0;
  std::uint8_t headerType = 0;
  std::uint32_t serial = 0;
  std::uint32_t index = 0;
  std::vector<std::uint8_t> segmentsTable;
  std::vector<std::uint8_t> payload;
};

class OggReader {
 public:
  OggReader(OggReader&&) = default;
  OggReader& operator=(OggReader&&) = default;

  // The next Opus packet. mediaio::ErrEOF at the end of the stream; a damaged page gives
  // "expected and actual checksum do not match"; a page cut short mediaio::ErrUnexpectedEOF.
  // A packet continued on the next page (its flag set) is joined; a page without segments is
  // passed over.
  core::Result<std::vector<std::uint8_t>> ReadPacket();

  // Granule position of the page that ended the last packet returned.
  std::uint64_t LastGranulePosition() const { return lastGranule_; }

 private:
  friend core::Result<std::pair<OggReader, OggHeader>> newWith(mediaio::ByteSourcePtr stream,
                                                               bool doChecksum);
  OggReader(mediaio::ByteSourcePtr stream, bool doChecksum);
  core::Result<OggPage> readPage();
  core::Result<OggHeader> readHeaders();
  void skipCommentHeader();
  std::uint32_t checksum(const std::uint8_t* header, const OggPage& page) const;

  mediaio::ByteSourcePtr stream_;
  std::optional<OggPage> page_;
  std::uint8_t segment_ = 0;
  std::size_t offset_ = 0;
  std::array<std::uint32_t, 256> checksumTable_{};
  bool doChecksum_ = true;
  std::uint64_t lastGranule_ = 0;
};

// newWith(stream, true).
core::Result<std::pair<OggReader, OggHeader>> NewOggReader(mediaio::ByteSourcePtr stream);

// Reads the identification page (errors: "stream is nil", the source's read errors, then in order
// "bad header signature", "wrong header, expected beginning of stream", "payload for id page must
// be 19 bytes", "bad payload signature"), then skips the comment header, ignoring errors there.
core::Result<std::pair<OggReader, OggHeader>> newWith(mediaio::ByteSourcePtr stream,
                                                      bool doChecksum);

// Duration of an Opus packet from its table of contents (RFC 6716): the frame count times the
// frame duration of the configuration. ErrInvalidPacket for an empty packet, a code-3 packet
// without its count byte, or more than 120 ms.
core::Result<std::chrono::nanoseconds> ParsePacketDuration(const std::vector<std::uint8_t>& packet);

}  // namespace ruzodoz::oggreader
