// RTP fixed header, CSRCs, header extensions (RFC 3550, RFC 8285) and padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace webrtc::rtp {

extern const core::Error ErrHeaderSizeInsufficient;        // buffer shorter than the header claims
extern const core::Error ErrHeaderSizeInsufficientForExtension;
extern const core::Error ErrInvalidVersion;                // version field is not 2
extern const core::Error ErrInvalidPadding;                // padding count 0 or longer than the packet
extern const core::Error ErrShortBuffer;                   // MarshalTo target too small
extern const core::Error ErrHeaderExtensionsNotEnabled;    // Get/Del on a header without extensions
extern const core::Error ErrHeaderExtensionNotFound;
extern const core::Error ErrInvalidExtensionID;            // id outside the profile's range
extern const core::Error ErrInvalidExtensionPayload;       // payload size the profile cannot carry
extern const core::Error ErrTooManyCSRCs;                  // more than 15
extern const core::Error ErrInvalidPayloadType;            // above 127

inline constexpr uint16_t kExtensionProfileOneByte = 0xBEDE;
inline constexpr uint16_t kExtensionProfileTwoByte = 0x1000;
inline constexpr size_t kHeaderLength = 12;

struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Extension&) const = default;
};

struct Header {
  uint8_t version = 2;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  // 0xBEDE (one-byte), 0x1000 (two-byte) or any other profile, whose data is then kept as the
  // single element extensions[0] (id 0).
  uint16_t extensionProfile = 0;
  std::vector<Extension> extensions;

  // Serialised header size: 12 + 4 per CSRC + (extensions: 4 + element data padded to 4).
  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  // Parses the header at the start of `buf`; `headerLen` (optional) receives its size.
  static core::Result<Header> Unmarshal(std::span<const uint8_t> buf, size_t* headerLen = nullptr);

  // Sets (or replaces) extension `id`. On a header without extensions it picks the one-byte
  // profile when id is 1..14 and the payload 1..16 bytes, else the two-byte profile. A one-byte
  // header moves to two-byte when the new element needs it (every one-byte element fits there);
  // a two-byte header stays; another profile takes only id 0, its whole data.
  core::Error SetExtension(uint8_t id, std::span<const uint8_t> payload);
  // The payload of extension `id`, valid until the header is next changed.
  std::optional<std::span<const uint8_t>> GetExtension(uint8_t id) const;
  // Removes extension `id`; clears `extension` and `extensionProfile` when none is left.
  core::Error DelExtension(uint8_t id);
  std::vector<uint8_t> GetExtensionIDs() const;

  bool operator==(const Header&) const = default;
};

struct Packet {
  Header header;
  std::vector<uint8_t> payload;
  // Number of padding bytes (the last one holding the count); used when header.padding is set.
  uint8_t paddingSize = 0;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<Packet> Unmarshal(std::span<const uint8_t> buf);

  bool operator==(const Packet&) const = default;
};

// The packet of `header` and `payload`, without padding whatever the header says, into `out`
// (resized; its capacity is reused, so a send road that keeps `out` allocates nothing per
// packet). Returns the packet's size.
core::Result<size_t> MarshalUnpadded(const Header& header, std::span<const uint8_t> payload,
                                     std::vector<uint8_t>& out);

}  // namespace webrtc::rtp
