/*
 * Turns RTP headers and packets into wire bytes and back, and edits a header's list of extensions.
 * The packet methods deal with payload and padding only: they hand the front of the buffer to the
 * header methods, which report how many bytes they used, and so where the payload starts. Writing
 * takes two steps, an exact size from MarshalSize and then MarshalTo, so both must follow the same
 * size rules. Parsing copies what it keeps, so a result does not depend on the input buffer.
 */
#include "webrtc/rtp/packet.h"

#include <algorithm>
#include <cstring>

#include "webrtc/rtp/bytes.h"

namespace webrtc::rtp {

// Const objects at namespace scope are normally private to their file; the extern declarations in
// packet.h are what let other files link to these.
const core::Error ErrHeaderSizeInsufficient = core::Error::New("RTP header size insufficient");
const core::Error ErrHeaderSizeInsufficientForExtension =
    core::Error::New("RTP header size insufficient for extension");
const core::Error ErrInvalidVersion = core::Error::New("RTP version is not 2");
const core::Error ErrInvalidPadding = core::Error::New("invalid RTP padding");
const core::Error ErrShortBuffer = core::Error::New("buffer too small for RTP packet");
const core::Error ErrHeaderExtensionsNotEnabled = core::Error::New("h.Extension not enabled");
const core::Error ErrHeaderExtensionNotFound = core::Error::New("extension not found");
const core::Error ErrInvalidExtensionID = core::Error::New("header extension id out of range");
const core::Error ErrInvalidExtensionPayload =
    core::Error::New("header extension payload size out of range");
const core::Error ErrTooManyCSRCs = core::Error::New("more than 15 CSRCs");
const core::Error ErrInvalidPayloadType = core::Error::New("payload type above 127");

namespace {

// Id and length share one byte: four bits for the id and four for the length minus one. So 1 to 16
// bytes fit, an empty payload does not, and ids 0 (padding) and 15 (reserved) are ruled out.
bool FitsOneByte(uint8_t id, size_t len) { return id >= 1 && id <= 14 && len >= 1 && len <= 16; }
// Id and length take a byte each, so an empty payload is fine and the type itself caps the id at
// 255. Id 0 is refused because a zero byte reads as padding.
bool FitsTwoByte(uint8_t id, size_t len) { return id >= 1 && len <= 255; }

// Element bytes before rounding up to whole words. MarshalSize and MarshalTo both use this sum,
// which keeps the promised size and the written word count in step.
size_t ExtensionPayloadLen(const Header& h) {
  size_t n = 0;
  switch (h.extensionProfile) {
    case kExtensionProfileOneByte:
      for (const auto& e : h.extensions) n += 1 + e.payload.size();
      break;
    case kExtensionProfileTwoByte:
      for (const auto& e : h.extensions) n += 2 + e.payload.size();
      break;
    default:
      // Such data has no per-element header, and only the first element counts, just as only the
      // first is written.
      if (!h.extensions.empty()) n = h.extensions.front().payload.size();
  }
  return n;
}

}  // namespace

size_t Header::MarshalSize() const {
  size_t n = kHeaderLength + 4 * csrc.size();
  // One-byte elements of 3 and 4 bytes give 4 + 5 = 9, rounded up to 12; the extra 4 hold the
  // profile and the word count.
  if (extension) n += 4 + (ExtensionPayloadLen(*this) + 3) / 4 * 4;
  return n;
}

core::Result<size_t> Header::MarshalTo(std::span<uint8_t> buf) const {
  // The count has four bits in the first byte; 16 would spill into the extension bit.
  if (csrc.size() > 15) return core::Fail(ErrTooManyCSRCs);
  // 128 or more would set the marker bit.
  if (payloadType > 127) return core::Fail(ErrInvalidPayloadType);
  if (extension) {
    for (const auto& e : extensions) {
      // A 17-byte payload would store 16 as its length, which overflows into the id bits.
      if (extensionProfile == kExtensionProfileOneByte && !FitsOneByte(e.id, e.payload.size()))
        return core::Fail(e.id < 1 || e.id > 14 ? ErrInvalidExtensionID : ErrInvalidExtensionPayload);
      if (extensionProfile == kExtensionProfileTwoByte && !FitsTwoByte(e.id, e.payload.size()))
        return core::Fail(e.id < 1 ? ErrInvalidExtensionID : ErrInvalidExtensionPayload);
    }
  }
  const size_t size = MarshalSize();
  // Field errors are reported before this one, even for a buffer that is too small. All writes
  // below rely on this check.
  if (buf.size() < size) return core::Fail(ErrShortBuffer);

  buf[0] = static_cast<uint8_t>(((version & 0x3) << 6) | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) |
                                csrc.size());
  buf[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType);
  bytes::Put16(buf, 2, sequenceNumber);
  bytes::Put32(buf, 4, timestamp);
  bytes::Put32(buf, 8, ssrc);
  size_t off = kHeaderLength;
  for (uint32_t c : csrc) {
    bytes::Put32(buf, off, c);
    off += 4;
  }
  if (extension) {
    const size_t extLen = ExtensionPayloadLen(*this);
    const size_t words = (extLen + 3) / 4;
    // The word count is a 16-bit field. The fixed header is already written here, so this failure
    // leaves the buffer partly filled.
    if (words > 0xFFFF) return core::Fail(ErrInvalidExtensionPayload);
    bytes::Put16(buf, off, extensionProfile);
    bytes::Put16(buf, off + 2, static_cast<uint16_t>(words));
    off += 4;
    const size_t start = off;
    switch (extensionProfile) {
      case kExtensionProfileOneByte:
        for (const auto& e : extensions) {
          // Id 3 with two bytes becomes 0x31.
          buf[off++] = static_cast<uint8_t>((e.id << 4) | (e.payload.size() - 1));
          std::memcpy(buf.data() + off, e.payload.data(), e.payload.size());
          off += e.payload.size();
        }
        break;
      case kExtensionProfileTwoByte:
        for (const auto& e : extensions) {
          buf[off++] = e.id;
          buf[off++] = static_cast<uint8_t>(e.payload.size());
          // An empty vector may return a null pointer, which memcpy must not get even for zero
          // bytes. The one-byte branch needs no such test, since its elements hold at least one
          // byte.
          if (!e.payload.empty()) std::memcpy(buf.data() + off, e.payload.data(), e.payload.size());
          off += e.payload.size();
        }
        break;
      default:
        if (!extensions.empty() && !extensions.front().payload.empty()) {
          std::memcpy(buf.data() + off, extensions.front().payload.data(), extLen);
          off += extLen;
        }
    }
    const size_t end = start + words * 4;
    // The parser skips zero bytes between elements; old bytes left in a reused buffer would be
    // read as further elements.
    std::fill(buf.begin() + off, buf.begin() + end, uint8_t{0});
    off = end;
  }
  return off;
}

core::Result<std::vector<uint8_t>> Header::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out);
  if (!n) return core::Fail(n.error());
  return out;
}

core::Result<Header> Header::Unmarshal(std::span<const uint8_t> buf, size_t* headerLen) {
  if (buf.size() < kHeaderLength) return core::Fail(ErrHeaderSizeInsufficient);
  Header h;
  h.version = buf[0] >> 6;
  if (h.version != 2) return core::Fail(ErrInvalidVersion);
  h.padding = (buf[0] & 0x20) != 0;
  h.extension = (buf[0] & 0x10) != 0;
  const size_t cc = buf[0] & 0x0F;
  h.marker = (buf[1] & 0x80) != 0;
  h.payloadType = buf[1] & 0x7F;
  h.sequenceNumber = bytes::Get16(buf, 2);
  h.timestamp = bytes::Get32(buf, 4);
  h.ssrc = bytes::Get32(buf, 8);
  size_t off = kHeaderLength;
  // Checked before any CSRC is read: a count of 2 needs 20 bytes in all.
  if (buf.size() < off + 4 * cc) return core::Fail(ErrHeaderSizeInsufficient);
  h.csrc.reserve(cc);
  for (size_t i = 0; i < cc; ++i, off += 4) h.csrc.push_back(bytes::Get32(buf, off));

  if (h.extension) {
    if (buf.size() < off + 4) return core::Fail(ErrHeaderSizeInsufficientForExtension);
    h.extensionProfile = bytes::Get16(buf, off);
    // The field counts 32-bit words, so the largest block is 65535 * 4 = 262140 bytes.
    const size_t extLen = size_t{bytes::Get16(buf, off + 2)} * 4;
    off += 4;
    if (buf.size() < off + extLen) return core::Fail(ErrHeaderSizeInsufficientForExtension);
    const auto ext = buf.subspan(off, extLen);
    // Steps over the whole block before its elements are read, so stopping early still leaves the
    // right header size.
    off += extLen;
    size_t i = 0;
    switch (h.extensionProfile) {
      case kExtensionProfileOneByte:
        while (i < ext.size()) {
          if (ext[i] == 0) {  // padding between elements
            ++i;
            continue;
          }
          const uint8_t id = ext[i] >> 4;
          const size_t len = static_cast<size_t>(ext[i] & 0x0F) + 1;
          // Leaves the while loop, not just the switch case. It comes before the length check, so
          // a reserved element cannot fail the packet by its length.
          if (id == 15) break;  // reserved: stop reading the block
          ++i;
          if (i + len > ext.size()) return core::Fail(ErrHeaderSizeInsufficientForExtension);
          h.extensions.push_back({id, std::vector<uint8_t>(ext.begin() + i, ext.begin() + i + len)});
          i += len;
        }
        break;
      case kExtensionProfileTwoByte:
        while (i < ext.size()) {
          if (ext[i] == 0) {
            ++i;
            continue;
          }
          const uint8_t id = ext[i++];
          // An id in the block's last byte has no length byte after it.
          if (i >= ext.size()) return core::Fail(ErrHeaderSizeInsufficientForExtension);
          const size_t len = ext[i++];
          if (i + len > ext.size()) return core::Fail(ErrHeaderSizeInsufficientForExtension);
          h.extensions.push_back({id, std::vector<uint8_t>(ext.begin() + i, ext.begin() + i + len)});
          i += len;
        }
        break;
      default:
        // The true length is not on the wire, only whole words: 5 bytes written come back as 8.
        h.extensions.push_back({0, std::vector<uint8_t>(ext.begin(), ext.end())});
    }
  }
  if (headerLen) *headerLen = off;
  return h;
}

// Each size and id check comes before the first change, so a failed call leaves the header as it
// was.
core::Error Header::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  const size_t len = payload.size();
  if (extension) {
    switch (extensionProfile) {
      case kExtensionProfileOneByte:
        if (!FitsOneByte(id, len)) {
          // Move the whole header to the two-byte form, which holds every one-byte element.
          if (!FitsTwoByte(id, len)) return id < 1 ? ErrInvalidExtensionID : ErrInvalidExtensionPayload;
          // The stored elements need no conversion, because ids and payloads are kept unpacked;
          // only their size and written form change.
          extensionProfile = kExtensionProfileTwoByte;
        }
        break;
      case kExtensionProfileTwoByte:
        if (!FitsTwoByte(id, len)) return id < 1 ? ErrInvalidExtensionID : ErrInvalidExtensionPayload;
        break;
      default:
        // A block of another profile has no elements: id 0 stands for its whole data.
        if (id != 0) return ErrInvalidExtensionID;
        if (len > 0xFFFF * 4) return ErrInvalidExtensionPayload;
        extensions.assign(1, Extension{0, std::vector<uint8_t>(payload.begin(), payload.end())});
        return {};
    }
    // Replacing in place keeps the element's position, and list order is the order on the wire.
    for (auto& e : extensions) {
      if (e.id == id) {
        e.payload.assign(payload.begin(), payload.end());
        return {};
      }
    }
    extensions.push_back({id, std::vector<uint8_t>(payload.begin(), payload.end())});
    return {};
  }
  if (FitsOneByte(id, len)) {
    extensionProfile = kExtensionProfileOneByte;
  } else if (FitsTwoByte(id, len)) {
    extensionProfile = kExtensionProfileTwoByte;
  } else {
    return id < 1 ? ErrInvalidExtensionID : ErrInvalidExtensionPayload;
  }
  extension = true;
  // Assigning rather than appending drops elements that were left in the list while the flag was
  // off.
  extensions.assign(1, Extension{id, std::vector<uint8_t>(payload.begin(), payload.end())});
  return {};
}

std::optional<std::span<const uint8_t>> Header::GetExtension(uint8_t id) const {
  // The flag decides, not the list: elements stored while it is off are not reported.
  if (!extension) return std::nullopt;
  for (const auto& e : extensions) {
    if (e.id == id) return std::span<const uint8_t>(e.payload);
  }
  return std::nullopt;
}

core::Error Header::DelExtension(uint8_t id) {
  if (!extension) return ErrHeaderExtensionsNotEnabled;
  auto it = std::find_if(extensions.begin(), extensions.end(), [id](const Extension& e) { return e.id == id; });
  if (it == extensions.end()) return ErrHeaderExtensionNotFound;
  extensions.erase(it);
  // With the flag off, the next SetExtension picks a profile afresh instead of staying with
  // two-byte.
  if (extensions.empty()) {
    extension = false;
    extensionProfile = 0;
  }
  return {};
}

std::vector<uint8_t> Header::GetExtensionIDs() const {
  std::vector<uint8_t> ids;
  if (!extension) return ids;
  ids.reserve(extensions.size());
  for (const auto& e : extensions) ids.push_back(e.id);
  return ids;
}

size_t Packet::MarshalSize() const {
  return header.MarshalSize() + payload.size() + (header.padding ? paddingSize : 0);
}

core::Result<size_t> Packet::MarshalTo(std::span<uint8_t> buf) const {
  // A count of 0 would make the fill below end before it starts, and the count byte would land on
  // the byte before the padding.
  if (header.padding && paddingSize == 0) return core::Fail(ErrInvalidPadding);
  const size_t size = MarshalSize();
  if (buf.size() < size) return core::Fail(ErrShortBuffer);
  auto n = header.MarshalTo(buf);
  if (!n) return n;
  size_t off = *n;
  if (!payload.empty()) std::memcpy(buf.data() + off, payload.data(), payload.size());
  off += payload.size();
  if (header.padding) {
    // A paddingSize of 3 writes 0, 0, 3.
    std::fill(buf.begin() + off, buf.begin() + off + paddingSize - 1, uint8_t{0});
    off += paddingSize;
    buf[off - 1] = paddingSize;
  }
  return off;
}

core::Result<std::vector<uint8_t>> Packet::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out);
  if (!n) return core::Fail(n.error());
  return out;
}

// `payload` must not point into `out`: the resize may move that storage, and the header is written
// over its start.
core::Result<size_t> MarshalUnpadded(const Header& header, std::span<const uint8_t> payload,
                                     std::vector<uint8_t>& out) {
  const size_t headerSize = header.MarshalSize();
  out.resize(headerSize + payload.size());
  auto n = header.MarshalTo(out);
  if (!n) return n;
  // Cleared in the output because the header is const: 0xA0 becomes 0x80. Left set, it would make
  // a receiver take the last payload byte as a padding count.
  out[0] &= 0xdf;  // the padding bit
  if (!payload.empty()) std::memcpy(out.data() + *n, payload.data(), payload.size());
  out.resize(*n + payload.size());
  return out.size();
}

core::Result<Packet> Packet::Unmarshal(std::span<const uint8_t> buf) {
  size_t headerLen = 0;
  auto h = Header::Unmarshal(buf, &headerLen);
  if (!h) return core::Fail(h.error());
  Packet p;
  p.header = std::move(*h);
  auto rest = buf.subspan(headerLen);
  if (p.header.padding) {
    if (rest.empty()) return core::Fail(ErrInvalidPadding);
    // The count includes its own byte, so 0 is invalid. With 1, 2, 0, 0, 3 left, the last 3 bytes
    // go and the payload is 1, 2.
    const uint8_t pad = rest.back();
    if (pad == 0 || pad > rest.size()) return core::Fail(ErrInvalidPadding);
    p.paddingSize = pad;
    rest = rest.first(rest.size() - pad);
  }
  p.payload.assign(rest.begin(), rest.end());
  return p;
}

}  // namespace webrtc::rtp
