/*
 * Turns plain functions into interceptor interfaces, caches parsed RTP and RTCP headers and
 * packets per packet, and combines several interceptors into one. A Registry asks each of its
 * factories for an interceptor and hands the results to a Chain. The Chain passes a reader or
 * writer through its members in order, each receiving what the one before returned, so the final
 * object carries the whole stack.
 */
#include "webrtc/interceptor/interceptor.h"

#include <algorithm>

namespace webrtc::interceptor {

// Returned by Build when a factory reports success but hands over a null pointer.
const core::Error ErrNoInterceptor = core::Error::New("interceptor factory returned no interceptor");

namespace {

constexpr std::string_view kRTPHeaderKey = "rtp.header";
constexpr std::string_view kRTCPPacketsKey = "rtcp.packets";

// A cached parse together with the bytes it came from, so a caller that reuses one Attributes
// for several packets never gets a stale result.
template <typename T>
struct Cached {
  // A copy rather than a view: the caller may overwrite its buffer with the next packet, and the
  // comparison needs the old bytes.
  std::vector<uint8_t> raw;
  T value;
};

class FuncRTPWriter : public RTPWriter {
 public:
  explicit FuncRTPWriter(RTPWriteFn fn) : fn_(std::move(fn)) {}
  core::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> p, const Attributes& a) override {
    return fn_(h, p, a);
  }

 private:
  RTPWriteFn fn_;
};

class FuncRTPReader : public RTPReader {
 public:
  explicit FuncRTPReader(RTPReadFn fn) : fn_(std::move(fn)) {}
  core::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return fn_(b, a); }

 private:
  RTPReadFn fn_;
};

class FuncRTCPWriter : public RTCPWriter {
 public:
  explicit FuncRTCPWriter(RTCPWriteFn fn) : fn_(std::move(fn)) {}
  core::Result<size_t> Write(std::span<const rtcp::Packet> p, const Attributes& a) override { return fn_(p, a); }

 private:
  RTCPWriteFn fn_;
};

class FuncRTCPReader : public RTCPReader {
 public:
  explicit FuncRTCPReader(RTCPReadFn fn) : fn_(std::move(fn)) {}
  core::Result<size_t> Read(std::span<uint8_t> b, Attributes& a) override { return fn_(b, a); }

 private:
  RTCPReadFn fn_;
};

class FuncFactory : public Factory {
 public:
  explicit FuncFactory(NewInterceptorFn fn) : fn_(std::move(fn)) {}
  core::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string& id) override { return fn_(id); }

 private:
  NewInterceptorFn fn_;
};

}  // namespace

// Points at the stored value itself, so it must not be used after that entry is removed; null
// means the key is absent.
const std::any* Attributes::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

core::Result<rtp::Header> Attributes::GetRTPHeader(std::span<const uint8_t> raw) {
  using Entry = Cached<rtp::Header>;
  if (const auto* c = GetAs<Entry>(kRTPHeaderKey)) {
    // Only the header bytes are compared, so a buffer with the same header but another payload is
    // a hit. The size check comes first because std::equal would otherwise read past a shorter
    // `raw`.
    if (raw.size() >= c->raw.size() && std::equal(c->raw.begin(), c->raw.end(), raw.begin())) return c->value;
  }
  size_t len = 0;
  auto h = rtp::Header::Unmarshal(raw, &len);
  if (!h) return h;
  // `len` is the header length reported by Unmarshal, so the payload is not copied. A failed parse
  // returns above and leaves the earlier entry in place.
  Set(std::string(kRTPHeaderKey), Entry{std::vector<uint8_t>(raw.begin(), raw.begin() + len), *h});
  return h;
}

core::Result<std::vector<rtcp::Packet>> Attributes::GetRTCPPackets(std::span<const uint8_t> raw) {
  using Entry = Cached<std::vector<rtcp::Packet>>;
  if (const auto* c = GetAs<Entry>(kRTCPPacketsKey)) {
    // Unlike the RTP header, the parse covers the whole buffer, so any difference in length or
    // content is a miss.
    if (std::ranges::equal(c->raw, raw)) return c->value;
  }
  auto pkts = rtcp::Unmarshal(raw);
  if (!pkts) return pkts;
  Set(std::string(kRTCPPacketsKey), Entry{std::vector<uint8_t>(raw.begin(), raw.end()), *pkts});
  return pkts;
}

// Type and parameter must match in the same entry, exactly and with case.
bool StreamInfo::HasFeedback(std::string_view type, std::string_view parameter) const {
  return std::any_of(RTCPFeedback.begin(), RTCPFeedback.end(),
                     [&](const auto& f) { return f.Type == type && f.Parameter == parameter; });
}

int StreamInfo::HeaderExtensionID(std::string_view uri) const {
  for (const auto& e : RTPHeaderExtensions) {
    if (e.URI == uri) return e.ID;
  }
  // Zero means the extension was not negotiated; RFC 8285 reserves that ID, so it cannot collide
  // with a real one.
  return 0;
}

std::shared_ptr<RTPWriter> RTPWriterFunc(RTPWriteFn fn) { return std::make_shared<FuncRTPWriter>(std::move(fn)); }
std::shared_ptr<RTPReader> RTPReaderFunc(RTPReadFn fn) { return std::make_shared<FuncRTPReader>(std::move(fn)); }
std::shared_ptr<RTCPWriter> RTCPWriterFunc(RTCPWriteFn fn) { return std::make_shared<FuncRTCPWriter>(std::move(fn)); }
std::shared_ptr<RTCPReader> RTCPReaderFunc(RTCPReadFn fn) { return std::make_shared<FuncRTCPReader>(std::move(fn)); }
std::shared_ptr<Factory> FactoryFunc(NewInterceptorFn fn) { return std::make_shared<FuncFactory>(std::move(fn)); }

Chain::Chain(std::vector<std::shared_ptr<Interceptor>> interceptors) : interceptors_(std::move(interceptors)) {}

std::shared_ptr<RTPWriter> Chain::BindLocalStream(const StreamInfo& info, std::shared_ptr<RTPWriter> writer) {
  // With interceptors A then B, B receives what A returned. If both wrap, a write enters B first
  // and reaches A before the original writer. An empty chain returns the writer unchanged.
  for (const auto& i : interceptors_) writer = i->BindLocalStream(info, std::move(writer));
  return writer;
}

std::shared_ptr<RTCPReader> Chain::BindRTCPReader(std::shared_ptr<RTCPReader> reader) {
  // The same nesting works the other way for incoming data: the bytes come from the original
  // reader, pass A, then B.
  for (const auto& i : interceptors_) reader = i->BindRTCPReader(std::move(reader));
  return reader;
}

std::shared_ptr<RTCPWriter> Chain::BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) {
  for (const auto& i : interceptors_) writer = i->BindRTCPWriter(std::move(writer));
  return writer;
}

std::shared_ptr<RTPReader> Chain::BindRemoteStream(const StreamInfo& info, std::shared_ptr<RTPReader> reader) {
  for (const auto& i : interceptors_) reader = i->BindRemoteStream(info, std::move(reader));
  return reader;
}

core::Error Chain::Close() {
  core::Error first;
  std::string text;
  // A failure does not end the loop, so the remaining interceptors are still closed.
  for (const auto& i : interceptors_) {
    core::Error err = i->Close();
    if (!err) continue;
    if (!first) {
      first = err;
      text = err.Text();
    } else {
      text += "; " + err.Text();
    }
  }
  if (!first) return {};
  // A single failure is returned as it is. Two, "a" and "b", become "a; b" wrapping the first, so
  // only the first stays reachable as the cause.
  return text == first.Text() ? first : core::Error::Wrapping(text, first);
}

void Chain::UnbindLocalStream(const StreamInfo& info) {
  for (const auto& i : interceptors_) i->UnbindLocalStream(info);
}

void Chain::UnbindRemoteStream(const StreamInfo& info) {
  for (const auto& i : interceptors_) i->UnbindRemoteStream(info);
}

// The order of Add becomes the order of the chain, and so decides which interceptor ends up
// outermost.
void Registry::Add(std::shared_ptr<Factory> factory) { factories_.push_back(std::move(factory)); }

core::Result<std::shared_ptr<Interceptor>> Registry::Build(const std::string& id) const {
  std::vector<std::shared_ptr<Interceptor>> made;
  made.reserve(factories_.size());
  for (const auto& f : factories_) {
    auto i = f->NewInterceptor(id);
    if (!i || !*i) {
      // No chain will own the interceptors already made, so they are closed here; their own close
      // errors are dropped in favour of the one that ended the build.
      for (const auto& m : made) m->Close();
      if (!i) return core::Fail(i.error());
      return core::Fail(ErrNoInterceptor);
    }
    made.push_back(std::move(*i));
  }
  return std::make_shared<Chain>(std::move(made));
}

}  // namespace webrtc::interceptor
