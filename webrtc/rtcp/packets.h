// RTCP packets (RFC 3550, RFC 4585, RFC 3611, transport-wide CC feedback) and compound parsing.
// Parsing never reads past the given buffer; unknown packet types and unknown XR blocks are kept
// raw, and a malformed packet is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

namespace webrtc::rtcp {

extern const core::Error ErrPacketTooShort;     // buffer shorter than a header or its length field
extern const core::Error ErrBadVersion;         // version field is not 2
extern const core::Error ErrWrongType;          // a type's Unmarshal given another packet type
extern const core::Error ErrBadLength;          // length field disagrees with the content
extern const core::Error ErrInvalidPadding;     // padding count 0 or beyond the packet
extern const core::Error ErrTooManyReports;     // more than 31 report blocks
extern const core::Error ErrTooManySources;     // more than 31 chunks / sources
extern const core::Error ErrSDESTextTooLong;    // an SDES item or BYE reason above 255 bytes
extern const core::Error ErrSDESMissingType;    // an SDES chunk whose items do not end properly
extern const core::Error ErrPacketTooLong;      // more than 65535 32-bit words
extern const core::Error ErrInvalidChunk;       // a TWCC chunk or delta that cannot be encoded
extern const core::Error ErrDeltaExceedLimit;   // a TWCC arrival delta beyond the 16-bit range
extern const core::Error ErrEmptyCompound;      // Unmarshal of an empty buffer

enum class PacketType : uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kGoodbye = 203,
  kApplicationDefined = 204,
  kTransportSpecificFeedback = 205,
  kPayloadSpecificFeedback = 206,
  kExtendedReport = 207,
};

inline constexpr uint8_t kFormatNack = 1;         // RTPFB
inline constexpr uint8_t kFormatTWCC = 15;        // RTPFB
inline constexpr uint8_t kFormatPLI = 1;          // PSFB
inline constexpr size_t kHeaderLength = 4;

// The common 4-byte header; `length` is the packet size in 32-bit words minus one.
struct Header {
  bool padding = false;
  uint8_t count = 0;  // report count, source count or feedback format (5 bits)
  PacketType type = PacketType::kSenderReport;
  uint16_t length = 0;
  std::vector<uint8_t> Marshal() const;
  static core::Result<Header> Unmarshal(std::span<const uint8_t> buf);
};

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  uint32_t totalLost = 0;  // 24 bits
  uint32_t lastSequenceNumber = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delay = 0;
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profileExtensions;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<SenderReport> Unmarshal(std::span<const uint8_t> buf);
  std::vector<uint32_t> DestinationSSRC() const;  // the report blocks' SSRCs and its own
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  std::vector<uint8_t> profileExtensions;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<ReceiverReport> Unmarshal(std::span<const uint8_t> buf);
  std::vector<uint32_t> DestinationSSRC() const;  // the report blocks' SSRCs
  bool operator==(const ReceiverReport&) const = default;
};

enum class SDESType : uint8_t {
  kEnd = 0, kCNAME = 1, kName = 2, kEmail = 3, kPhone = 4, kLocation = 5, kTool = 6, kNote = 7,
  kPrivate = 8,
};

struct SourceDescriptionItem {
  SDESType type = SDESType::kCNAME;
  std::string text;
  bool operator==(const SourceDescriptionItem&) const = default;
};

struct SourceDescriptionChunk {
  uint32_t source = 0;
  std::vector<SourceDescriptionItem> items;
  bool operator==(const SourceDescriptionChunk&) const = default;
};

struct SourceDescription {
  std::vector<SourceDescriptionChunk> chunks;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<SourceDescription> Unmarshal(std::span<const uint8_t> buf);
  std::vector<uint32_t> DestinationSSRC() const;  // the chunks' sources
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<Goodbye> Unmarshal(std::span<const uint8_t> buf);
  std::vector<uint32_t> DestinationSSRC() const;  // the sources
  bool operator==(const Goodbye&) const = default;
};

// One generic NACK entry: packetID lost, and bit i of lostPackets set when packetID + i + 1 is lost.
struct NackPair {
  uint16_t packetID = 0;
  uint16_t lostPackets = 0;
  std::vector<uint16_t> PacketList() const;
  bool operator==(const NackPair&) const = default;
};

// Packs lost sequence numbers, in order of arrival at the sender of the NACK (wrap-around
// allowed), into as few pairs as a forward scan gives; repeats of the pair's base are dropped.
std::vector<NackPair> NackPairsFromSequenceNumbers(std::span<const uint16_t> sequenceNumbers);

struct TransportLayerNack {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  std::vector<NackPair> nacks;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<TransportLayerNack> Unmarshal(std::span<const uint8_t> buf);
  std::vector<uint32_t> DestinationSSRC() const;  // the media SSRC
  bool operator==(const TransportLayerNack&) const = default;
};

struct PictureLossIndication {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<PictureLossIndication> Unmarshal(std::span<const uint8_t> buf);
  std::vector<uint32_t> DestinationSSRC() const;  // the media SSRC
  bool operator==(const PictureLossIndication&) const = default;
};

// ---- Transport-wide congestion control feedback (RTPFB FMT 15) ----

enum class SymbolType : uint8_t {
  kNotReceived = 0,
  kReceivedSmallDelta = 1,
  kReceivedLargeDelta = 2,
  kReserved = 3,
};

// Run of `runLength` (13 bits) packets with the same status.
struct RunLengthChunk {
  SymbolType symbol = SymbolType::kNotReceived;
  uint16_t runLength = 0;
  bool operator==(const RunLengthChunk&) const = default;
};

// 14 one-bit symbols (not received / small delta) or 7 two-bit symbols.
struct StatusVectorChunk {
  bool twoBitSymbols = false;
  std::vector<SymbolType> symbols;
  bool operator==(const StatusVectorChunk&) const = default;
};

using PacketStatusChunk = std::variant<RunLengthChunk, StatusVectorChunk>;

inline constexpr int64_t kTWCCDeltaScaleUs = 250;       // one delta tick
inline constexpr int64_t kTWCCReferenceScaleUs = 64000;  // one reference-time tick

struct RecvDelta {
  SymbolType type = SymbolType::kReceivedSmallDelta;
  int64_t deltaUs = 0;  // a multiple of 250 us; small: 0..63750, large: -8192000..8191750
  bool operator==(const RecvDelta&) const = default;
};

// One packet as the feedback reports it.
struct PacketResult {
  uint16_t sequenceNumber = 0;
  bool received = false;
  int64_t arrivalTimeUs = 0;  // reference time * 64 ms plus the deltas so far; 0 when not received
  bool operator==(const PacketResult&) const = default;
};

// A received packet handed to the builder: its transport-wide sequence number and arrival time
// in microseconds on any monotonic clock.
struct PacketArrival {
  uint16_t sequenceNumber = 0;
  int64_t arrivalTimeUs = 0;
};

struct TransportLayerCC {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  uint16_t baseSequenceNumber = 0;
  uint16_t packetStatusCount = 0;
  uint32_t referenceTime = 0;  // 24 bits, in units of 64 ms
  uint8_t fbPktCount = 0;
  std::vector<PacketStatusChunk> packetChunks;
  std::vector<RecvDelta> recvDeltas;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<TransportLayerCC> Unmarshal(std::span<const uint8_t> buf);
  std::vector<uint32_t> DestinationSSRC() const;  // the media SSRC
  // Every packet from baseSequenceNumber on, packetStatusCount of them, in order.
  std::vector<PacketResult> PacketResults() const;
  bool operator==(const TransportLayerCC&) const = default;
};

// Feedback for the packets received, given in sequence order (wrap-around allowed; repeats and
// packets older than the first are ignored); the numbers between that did not arrive are
// reported lost. A new feedback packet (fbPktCount + 1) starts where an arrival delta does not
// fit in 16 bits or the status count would pass 65535.
std::vector<TransportLayerCC> BuildTransportLayerCC(uint32_t senderSSRC, uint32_t mediaSSRC,
                                                    uint8_t fbPktCount,
                                                    std::span<const PacketArrival> arrivals);

// ---- Extended reports (RFC 3611) ----

inline constexpr uint8_t kBlockTypeRRTR = 4;
inline constexpr uint8_t kBlockTypeDLRR = 5;

struct ReceiverReferenceTimeReportBlock {
  uint64_t ntpTimestamp = 0;
  bool operator==(const ReceiverReferenceTimeReportBlock&) const = default;
};

struct DLRRReport {
  uint32_t ssrc = 0;
  uint32_t lastRR = 0;  // middle 32 bits of the RRTR's NTP time
  uint32_t dlrr = 0;    // delay since it, in 1/65536 s
  bool operator==(const DLRRReport&) const = default;
};

struct DLRRReportBlock {
  std::vector<DLRRReport> reports;
  bool operator==(const DLRRReportBlock&) const = default;
};

// Any other block type, kept as it came.
struct UnknownReportBlock {
  uint8_t blockType = 0;
  uint8_t typeSpecific = 0;
  std::vector<uint8_t> body;  // after the 4-byte block header; a multiple of 4 bytes
  bool operator==(const UnknownReportBlock&) const = default;
};

using ReportBlock = std::variant<ReceiverReferenceTimeReportBlock, DLRRReportBlock, UnknownReportBlock>;

struct ExtendedReport {
  uint32_t senderSSRC = 0;
  std::vector<ReportBlock> reports;

  size_t MarshalSize() const;
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<ExtendedReport> Unmarshal(std::span<const uint8_t> buf);
  std::vector<uint32_t> DestinationSSRC() const;  // the DLRR sub-blocks' SSRCs
  bool operator==(const ExtendedReport&) const = default;
};

// A packet of a type this stack does not model (APP, REMB, FIR, ...), kept whole.
struct RawPacket {
  std::vector<uint8_t> data;  // the whole packet, header included

  size_t MarshalSize() const { return data.size(); }
  core::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  core::Result<std::vector<uint8_t>> Marshal() const;
  static core::Result<RawPacket> Unmarshal(std::span<const uint8_t> buf);
  core::Result<Header> GetHeader() const;
  std::vector<uint32_t> DestinationSSRC() const { return {}; }
  bool operator==(const RawPacket&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye,
                            TransportLayerNack, TransportLayerCC, PictureLossIndication,
                            ExtendedReport, RawPacket>;

// Every packet of a compound (or a single packet), in order.
core::Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> buf);
// The packets back to back.
core::Result<std::vector<uint8_t>> Marshal(std::span<const Packet> packets);
core::Result<std::vector<uint8_t>> Marshal(const std::vector<Packet>& packets);
core::Result<std::vector<uint8_t>> MarshalPacket(const Packet& packet);
size_t MarshalSize(const Packet& packet);
std::vector<uint32_t> DestinationSSRC(const Packet& packet);

}  // namespace webrtc::rtcp
