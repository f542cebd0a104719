/*
 * Writes and reads frame metadata as inverted tag-length-value elements, either directly behind a
 * frame or wrapped in an SEI NAL unit. To write a unit, MakeSEIUnit puts the UUID first, lets
 * appendPacketTrailer add the trailer, then adds type, size and stop bit and escapes the result.
 * Reading undoes this in reverse: ParseSEIUnit unescapes and cuts out the first message,
 * parseSEIUserData checks the UUID, and parsePacketTrailer works backwards from the magic at the
 * end. The functions share no state, and malformed input gives an empty optional.
 */
#include "ruzodoz/packet_trailer.h"

#include <algorithm>

namespace ruzodoz {

namespace {

constexpr std::uint8_t kTagUserTimestamp = 1;
constexpr std::uint8_t kTagFrameId = 2;
constexpr std::size_t kTrailerFixed = 5;  // length byte + magic
constexpr std::uint8_t kSEIUserDataUnregistered = 5;

// Goes from the highest byte down, so the result is big-endian; the cast keeps just the low 8
// bits. The value 7 in 4 bytes becomes ff ff ff f8.
void PutInverted(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(~(value >> (8 * i))));
}

std::uint64_t GetInverted(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  // The inversion is done in int and sets the upper bits, so the cast is needed before the OR: fe
  // must give 01, not ffffff01.
  for (std::uint8_t x : b) v = (v << 8) | static_cast<std::uint8_t>(~x);
  return v;
}

// The RBSP of a unit's payload: every 03 that follows 00 00 is an emulation-prevention byte.
std::vector<std::uint8_t> Unescape(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  int zeros = 0;
  for (std::uint8_t b : in) {
    if (zeros >= 2 && b == 0x03) {
      // The count restarts after a dropped byte, so 00 00 03 00 00 03 01 yields 00 00 00 00 01.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

void Escape(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  int zeros = 0;
  for (std::uint8_t b : in) {
    // A real 03 after two zeros is escaped as well; otherwise Unescape would drop it as padding.
    if (zeros >= 2 && b <= 0x03) {
      out.push_back(0x03);
      // The byte that follows the inserted 03 starts a new run, so four zeros become 00 00 03 00
      // 00.
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

// Reads an SEI ff-coded number (payload type or size); nothing when the bytes run out.
std::optional<std::size_t> ReadSEINumber(std::span<const std::uint8_t> b, std::size_t& pos) {
  std::size_t value = 0;
  while (pos < b.size()) {
    std::uint8_t x = b[pos++];
    value += x;
    // A byte below ff ends the number, so ff 05 is 260 and exactly 255 needs ff 00. pos is left on
    // the byte after it.
    if (x != 0xff) return value;
  }
  return std::nullopt;
}

std::optional<FrameMetadata> ParseSEIUnit(std::span<const std::uint8_t> nal, std::size_t headerSize) {
  if (nal.size() <= headerSize) return std::nullopt;
  std::vector<std::uint8_t> rbsp = Unescape(nal.subspan(headerSize));
  std::size_t pos = 0;
  auto type = ReadSEINumber(rbsp, pos);
  if (!type || *type != kSEIUserDataUnregistered) return std::nullopt;
  auto size = ReadSEINumber(rbsp, pos);
  // pos never passes the end of rbsp, so the subtraction cannot wrap, whatever size was read.
  if (!size || *size > rbsp.size() - pos) return std::nullopt;
  // The slice leaves out the stop bit and later messages, so the trailer's magic is at its very
  // end, where parsePacketTrailer looks.
  return parseSEIUserData(std::span(rbsp).subspan(pos, *size));
}

std::vector<std::uint8_t> MakeSEIUnit(std::span<const std::uint8_t> header, const FrameMetadata& meta) {
  // Without this check, empty metadata would produce a unit holding just the UUID.
  if (packetTrailerSize(meta) == 0) return {};
  std::vector<std::uint8_t> payload(packetTrailerSEIUUID.begin(), packetTrailerSEIUUID.end());
  payload = appendPacketTrailer(std::move(payload), meta);
  std::vector<std::uint8_t> rbsp;
  rbsp.push_back(kSEIUserDataUnregistered);
  std::size_t size = payload.size();
  // With both fields set the payload is 16 + 21 = 37 bytes, so a single size byte is enough; the
  // loop keeps the coding right for longer payloads.
  for (; size >= 255; size -= 255) rbsp.push_back(0xff);
  rbsp.push_back(static_cast<std::uint8_t>(size));
  rbsp.insert(rbsp.end(), payload.begin(), payload.end());
  rbsp.push_back(0x80);  // rbsp_trailing_bits
  std::vector<std::uint8_t> nal(header.begin(), header.end());
  // Escaping comes last because the size field counts the unescaped payload.
  Escape(rbsp, nal);
  return nal;
}

}  // namespace

std::size_t packetTrailerSize(const FrameMetadata& meta) {
  if (meta.UserTimestamp == 0 && meta.FrameId == 0) return 0;
  // An element is a tag byte, a length byte and its value: 2 + 8 for the timestamp, 2 + 4 for the
  // frame ID.
  return kTrailerFixed + (meta.UserTimestamp != 0 ? 10 : 0) + (meta.FrameId != 0 ? 6 : 0);
}

std::vector<std::uint8_t> appendPacketTrailer(std::vector<std::uint8_t> data,
                                              const FrameMetadata& meta) {
  const std::size_t trailer = packetTrailerSize(meta);
  if (trailer == 0) return data;
  data.reserve(data.size() + trailer);
  if (meta.UserTimestamp != 0) {
    data.push_back(static_cast<std::uint8_t>(~kTagUserTimestamp));
    data.push_back(static_cast<std::uint8_t>(~8u));
    PutInverted(data, meta.UserTimestamp, 8);
  }
  if (meta.FrameId != 0) {
    data.push_back(static_cast<std::uint8_t>(~kTagFrameId));
    data.push_back(static_cast<std::uint8_t>(~4u));
    PutInverted(data, meta.FrameId, 4);
  }
  data.push_back(static_cast<std::uint8_t>(~trailer));
  data.insert(data.end(), kPacketTrailerMagic.begin(), kPacketTrailerMagic.end());
  return data;
}

std::optional<FrameMetadata> parsePacketTrailer(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n < kTrailerFixed || !std::equal(kPacketTrailerMagic.begin(), kPacketTrailerMagic.end(),
                                       data.end() - 4))
    return std::nullopt;
  const std::size_t trailer = static_cast<std::uint8_t>(~data[n - 5]);
  if (trailer < kTrailerFixed || trailer > n) return std::nullopt;

  // Only the elements remain, without the length byte and magic: a trailer of 21 leaves 16 bytes,
  // one of 5 leaves none.
  auto region = data.subspan(n - trailer, trailer - kTrailerFixed);
  FrameMetadata meta;
  bool found = false;
  std::size_t i = 0;
  // i stays within the region because of the length check below, so this unsigned subtraction
  // cannot wrap.
  while (region.size() - i >= 2) {
    const std::uint8_t tag = static_cast<std::uint8_t>(~region[i]);
    const std::size_t len = static_cast<std::uint8_t>(~region[i + 1]);
    // A truncated element ends the scan, but elements read before it are kept.
    if (len > region.size() - i - 2) break;
    auto value = region.subspan(i + 2, len);
    if (tag == kTagUserTimestamp && len == 8) {
      meta.UserTimestamp = GetInverted(value);
      found = true;
    } else if (tag == kTagFrameId && len == 4) {
      meta.FrameId = static_cast<std::uint32_t>(GetInverted(value));
      found = true;
    }
    i += 2 + len;
  }
  // This asks whether a known element was seen, not whether its value is nonzero, so an explicit
  // zero timestamp still returns metadata.
  if (!found) return std::nullopt;
  return meta;
}

std::optional<FrameMetadata> parseSEIUserData(std::span<const std::uint8_t> userData) {
  // The UUID and the smallest trailer that can hold an element; a frame-ID-only trailer (11 bytes)
  // is as valid here as anywhere else.
  if (userData.size() < packetTrailerSEIUUID.size() + kTrailerFixed) return std::nullopt;
  if (!std::equal(packetTrailerSEIUUID.begin(), packetTrailerSEIUUID.end(), userData.begin()))
    return std::nullopt;
  return parsePacketTrailer(userData.subspan(packetTrailerSEIUUID.size()));
}

std::optional<FrameMetadata> parseH264SEIPacketTrailer(std::span<const std::uint8_t> nalData) {
  return ParseSEIUnit(nalData, 1);
}

std::optional<FrameMetadata> parseH265SEIPacketTrailer(std::span<const std::uint8_t> nalData) {
  return ParseSEIUnit(nalData, 2);
}

std::vector<std::uint8_t> makeH264SEIPacketTrailer(const FrameMetadata& meta) {
  // NAL unit type 6 is SEI in H.264.
  static constexpr std::uint8_t kHeader[] = {0x06};
  return MakeSEIUnit(kHeader, meta);
}

std::vector<std::uint8_t> makeH265SEIPacketTrailer(const FrameMetadata& meta) {
  static constexpr std::uint8_t kHeader[] = {0x4e, 0x01};  // prefix SEI, layer 0, temporal id 1
  return MakeSEIUnit(kHeader, meta);
}

}  // namespace ruzodoz
