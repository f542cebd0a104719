// The interceptor contract: a chain of objects that each wrap the RTP/RTCP readers and writers of
// a peer connection to watch, change, add or drop packets.
//
// How the peer connection drives it (one chain per peer connection, from Registry::Build):
//   - BindRTCPWriter once, with the connection's SRTCP writer, before any stream is bound; the
//     returned writer is what the stack itself uses to send RTCP.
//   - BindRTCPReader once, with a reader of the connection's decrypted RTCP; the connection's own
//     RTCP task pulls every compound packet through the returned reader (so interceptors see all
//     RTCP even when nobody else reads it) and then hands the bytes on to senders and receivers.
//   - BindLocalStream when a sender's encoding starts (negotiated SSRC, payload type, codec,
//     header extensions, feedback); a local track writes into the returned writer.
//     UnbindLocalStream when it stops.
//   - BindRemoteStream when a receiver's stream starts; the connection's task for that stream
//     pulls each RTP packet through the returned reader. UnbindRemoteStream when it stops.
//   - Close when the connection closes: periodic senders stop, and nothing is written afterwards.
// Writers and readers may be called from several threads at once; the chain never calls them
// while holding a lock of its own caller.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "webrtc/media/codec.h"
#include "webrtc/rtcp/packets.h"
#include "webrtc/rtp/packet.h"

namespace webrtc::interceptor {

using RTCPFeedback = webrtc::RTCPFeedback;

// A factory that handed back an empty interceptor.
extern const core::Error ErrNoInterceptor;

struct RTPHeaderExtension {
  std::string URI;
  int ID = 0;
  bool operator==(const RTPHeaderExtension&) const = default;
};

// A small key/value bag handed along with each read and write. Parsed RTP headers and RTCP
// packets are cached in it, so the interceptors of a chain parse a packet once.
class Attributes {
 public:
  void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  bool Empty() const { return values_.empty(); }

  // The header of the RTP packet `raw`, parsed on first use and then cached.
  core::Result<rtp::Header> GetRTPHeader(std::span<const uint8_t> raw);
  // The packets of the compound RTCP packet `raw`, parsed on first use and then cached.
  core::Result<std::vector<rtcp::Packet>> GetRTCPPackets(std::span<const uint8_t> raw);

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

struct StreamInfo {
  std::string ID;
  interceptor::Attributes Attributes;
  uint32_t SSRC = 0;
  uint32_t SSRCRetransmission = 0;
  uint32_t SSRCForwardErrorCorrection = 0;
  uint8_t PayloadType = 0;
  std::vector<RTPHeaderExtension> RTPHeaderExtensions;
  std::string MimeType;
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
  std::string SDPFmtpLine;
  std::vector<interceptor::RTCPFeedback> RTCPFeedback;

  bool HasFeedback(std::string_view type, std::string_view parameter = "") const;
  // The ID negotiated for `uri`, 0 when it was not.
  int HeaderExtensionID(std::string_view uri) const;
};

class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  // Writes one packet; returns the bytes written.
  virtual core::Result<size_t> Write(const rtp::Header& header, std::span<const uint8_t> payload,
                                     const Attributes& attributes) = 0;
};

class RTPReader {
 public:
  virtual ~RTPReader() = default;
  // Reads one whole RTP packet into `buf`; returns its size. `attributes` may be filled.
  virtual core::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) = 0;
};

class RTCPWriter {
 public:
  virtual ~RTCPWriter() = default;
  // Writes the packets as one compound packet; returns the bytes written.
  virtual core::Result<size_t> Write(std::span<const rtcp::Packet> packets,
                                     const Attributes& attributes) = 0;
};

class RTCPReader {
 public:
  virtual ~RTCPReader() = default;
  // Reads one compound RTCP packet into `buf`; returns its size.
  virtual core::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) = 0;
};

using RTPWriteFn = std::function<core::Result<size_t>(const rtp::Header&, std::span<const uint8_t>, const Attributes&)>;
using RTPReadFn = std::function<core::Result<size_t>(std::span<uint8_t>, Attributes&)>;
using RTCPWriteFn = std::function<core::Result<size_t>(std::span<const rtcp::Packet>, const Attributes&)>;
using RTCPReadFn = std::function<core::Result<size_t>(std::span<uint8_t>, Attributes&)>;

std::shared_ptr<RTPWriter> RTPWriterFunc(RTPWriteFn fn);
std::shared_ptr<RTPReader> RTPReaderFunc(RTPReadFn fn);
std::shared_ptr<RTCPWriter> RTCPWriterFunc(RTCPWriteFn fn);
std::shared_ptr<RTCPReader> RTCPReaderFunc(RTCPReadFn fn);

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info,
                                                     std::shared_ptr<RTPWriter> writer) = 0;
  virtual std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) = 0;
  virtual std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) = 0;
  virtual std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info,
                                                      std::shared_ptr<RTPReader> reader) = 0;
  virtual core::Error Close() = 0;
  virtual void UnbindLocalStream(const StreamInfo& info) = 0;
  virtual void UnbindRemoteStream(const StreamInfo& info) = 0;
};

// Passes every argument through unchanged; interceptors override what they use.
class NoOp : public Interceptor {
 public:
  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo&, std::shared_ptr<RTPWriter> writer) override {
    return writer;
  }
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override { return reader; }
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override { return writer; }
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo&, std::shared_ptr<RTPReader> reader) override {
    return reader;
  }
  core::Error Close() override { return {}; }
  void UnbindLocalStream(const StreamInfo&) override {}
  void UnbindRemoteStream(const StreamInfo&) override {}
};

// Makes one interceptor per peer connection.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual core::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string& id) = 0;
};

using NewInterceptorFn = std::function<core::Result<std::shared_ptr<Interceptor>>(const std::string& id)>;
std::shared_ptr<Factory> FactoryFunc(NewInterceptorFn fn);

// Interceptors in registration order, each wrapping what the one before it returned: the first
// sits nearest the network. A packet written by a local track therefore meets the last
// interceptor first, and an RTP or RTCP packet read from the network meets the first one first.
class Chain : public Interceptor {
 public:
  explicit Chain(std::vector<std::shared_ptr<Interceptor>> interceptors);
  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info, std::shared_ptr<RTPWriter> writer) override;
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override;
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override;
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info, std::shared_ptr<RTPReader> reader) override;
  // Closes every interceptor; the error, if any, names all that failed and wraps the first.
  core::Error Close() override;
  void UnbindLocalStream(const StreamInfo& info) override;
  void UnbindRemoteStream(const StreamInfo& info) override;

  const std::vector<std::shared_ptr<Interceptor>>& Interceptors() const { return interceptors_; }

 private:
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

// Factories in registration order. Filled before the peer connection is made, then only read.
class Registry {
 public:
  void Add(std::shared_ptr<Factory> factory);
  // A Chain of one new interceptor from each factory, in order; the first factory error stops
  // the build (the interceptors already made are closed) and is returned.
  core::Result<std::shared_ptr<Interceptor>> Build(const std::string& id) const;
  size_t Size() const { return factories_.size(); }

 private:
  std::vector<std::shared_ptr<Factory>> factories_;
};

}  // namespace webrtc::interceptor
