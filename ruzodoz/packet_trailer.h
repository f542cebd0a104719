// Frame metadata (a user timestamp and a frame ID) carried as a trailer after an encoded frame, and
// inside H.264/H.265 SEI "user data unregistered" messages.
//
// Trailer: [FE F7 ~ts(8, big-endian)] [FD FB ~id(4, big-endian)] ~len "LKTS", every byte before the
// magic bitwise inverted; len counts the whole trailer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ruzodoz {

// 0 in a field means absent; both 0 is no metadata.
struct FrameMetadata {
  std::uint64_t UserTimestamp = 0;
  std::uint32_t FrameId = 0;
  bool operator==(const FrameMetadata&) const = default;
};

// 3fa85f64-5717-4562-b3fc-2c963f66afa6, in the byte order of its text.
inline constexpr std::array<std::uint8_t, 16> packetTrailerSEIUUID = {
    0x3f, 0xa8, 0x5f, 0x64, 0x57, 0x17, 0x45, 0x62,
    0xb3, 0xfc, 0x2c, 0x96, 0x3f, 0x66, 0xaf, 0xa6};

inline constexpr std::array<std::uint8_t, 4> kPacketTrailerMagic = {'L', 'K', 'T', 'S'};

// Size of the trailer for meta: 0 when both fields are 0, else 5, plus 10 for a timestamp, plus 6
// for a frame ID.
std::size_t packetTrailerSize(const FrameMetadata& meta);

// The frame followed by the trailer; the frame unchanged when both fields are 0.
std::vector<std::uint8_t> appendPacketTrailer(std::vector<std::uint8_t> data,
                                              const FrameMetadata& meta);

// The metadata of a trailer at the end of data; nothing when there is no well-formed trailer with
// at least one known element.
std::optional<FrameMetadata> parsePacketTrailer(std::span<const std::uint8_t> data);

// SEI user data: the UUID, then a trailer that ends the payload.
std::optional<FrameMetadata> parseSEIUserData(std::span<const std::uint8_t> userData);

// A whole SEI NAL unit (1-byte H.264 or 2-byte H.265 header): the trailer of its first SEI message,
// which must be of type 5 (user data unregistered). Emulation-prevention bytes are removed first.
std::optional<FrameMetadata> parseH264SEIPacketTrailer(std::span<const std::uint8_t> nalData);
std::optional<FrameMetadata> parseH265SEIPacketTrailer(std::span<const std::uint8_t> nalData);

// SEI NAL units carrying meta (header, one type-5 message, stop bit), emulation-prevented, without
// a start code: what an encoder-side publisher inserts before a frame. Empty when meta is empty.
std::vector<std::uint8_t> makeH264SEIPacketTrailer(const FrameMetadata& meta);
std::vector<std::uint8_t> makeH265SEIPacketTrailer(const FrameMetadata& meta);

}  // namespace ruzodoz
