/*
 * Sends outgoing RTP packets through the application's pacer. Enqueue copies header and payload
 * into one buffer and hands the pacer a packet carrying that buffer, its pool and a callback to
 * the next writer, so the caller may reuse its memory once Write returns. PacingWriter follows the
 * newest sequence number of its stream and lets older or repeated packets bypass the pacer.
 * Binding the RTCP writer starts the pacer and Close stops it.
 */
#include "pkg/interceptor/pacer_interceptor.h"

#include <algorithm>
#include <mutex>

namespace ruzodoz::interceptor {

namespace rtp = webrtc::rtp;

const core::Error ErrNoPacer = core::Error::New("pacer factory returned no pacer");

namespace {

// The pacing writer of one local stream.
class PacingWriter : public wi::RTPWriter {
 public:
  PacingWriter(std::shared_ptr<PacketPool> pool, std::shared_ptr<pacer::Pacer> pacer,
               std::shared_ptr<wi::RTPWriter> next)
      : pool_(std::move(pool)), pacer_(std::move(pacer)), next_(std::move(next)) {}

  core::Result<size_t> Write(const rtp::Header& header, std::span<const uint8_t> payload,
                             const wi::Attributes& attributes) override {
    bool fresh = true;
    {
      std::lock_guard l(mu_);
      uint16_t sn = header.sequenceNumber;
      if (!seen_) {
        seen_ = true;
        last_ = sn;
      } else {
        uint16_t d = static_cast<uint16_t>(sn - last_);
        // The difference wraps at 16 bits: 65535 to 0 gives 1 and is new, a repeat gives 0, and 10
        // after 11 gives 65535 and is old. Exactly 0x8000 still counts as new.
        fresh = d != 0 && d <= 0x8000;
        if (fresh) last_ = sn;
      }
    }
    // Goes out at once with the caller's attributes, ahead of anything the pacer still holds.
    if (!fresh) return next_->Write(header, payload, attributes);
    return PacerInterceptor::Enqueue(*pool_, *pacer_, header, payload, next_);
  }

 private:
  std::shared_ptr<PacketPool> pool_;
  std::shared_ptr<pacer::Pacer> pacer_;
  std::shared_ptr<wi::RTPWriter> next_;
  std::mutex mu_;
  bool seen_ = false;
  uint16_t last_ = 0;
};

}  // namespace

std::shared_ptr<wi::RTCPWriter> PacerInterceptor::BindRTCPWriter(std::shared_ptr<wi::RTCPWriter> writer) {
  pacer_->Start();
  return writer;
}

core::Error PacerInterceptor::Close() {
  pacer_->Stop();
  return {};
}

core::Result<size_t> PacerInterceptor::Enqueue(const PacketPool& pool, pacer::Pacer& pacer, const rtp::Header& header,
                                               std::span<const uint8_t> payload,
                                               const std::shared_ptr<wi::RTPWriter>& next) {
  size_t headerSize = header.MarshalSize();
  size_t size = headerSize + payload.size();
  // The pool is null when the buffer was made for this packet alone, hence the checks before each
  // Put on the failure paths.
  auto [buf, from] = pool.Get(size);
  auto n = header.MarshalTo(*buf);
  if (!n) {
    if (from) from->Put(std::move(buf));
    return core::Fail(n.error());
  }
  size_t copy = std::min(payload.size(), buf->size() - *n);
  std::copy_n(payload.begin(), copy, buf->begin() + static_cast<std::ptrdiff_t>(*n));
  size_t parsedLen = 0;
  // Parsing the header back from the copied bytes gives the queued packet one that does not depend
  // on the caller's.
  auto parsed = rtp::Header::Unmarshal(std::span<const uint8_t>(buf->data(), *n), &parsedLen);
  if (!parsed) {
    if (from) from->Put(std::move(buf));
    return core::Fail(parsed.error());
  }
  pacer::Packet p;
  p.Header = std::move(*parsed);
  // Bounded by size because the buffer may be longer than the packet: a 12-byte header and
  // 100-byte payload give a span of 100. It must be taken before buf is moved away below.
  p.Payload = std::span<const uint8_t>(buf->data() + *n, std::min(size, buf->size()) - *n);
  // Capturing next by value keeps the writer alive while the packet waits. The attributes of the
  // original Write are not carried along.
  p.Writer = [next](const rtp::Header& h, std::span<const uint8_t> pl) { return next->Write(h, pl, wi::Attributes{}); };
  p.Pool = std::move(from);
  p.PoolEntity = std::move(buf);
  p.size_ = size;
  pacer.Enqueue(std::move(p));
  // Counts bytes queued, not sent; an error from the later write goes to whoever calls Writer.
  return size;
}

std::shared_ptr<wi::RTPWriter> PacerInterceptor::BindLocalStream(const wi::StreamInfo&,
                                                                 std::shared_ptr<wi::RTPWriter> writer) {
  return std::make_shared<PacingWriter>(pool, pacer_, std::move(writer));
}

core::Result<std::shared_ptr<wi::Interceptor>> PacerInterceptorFactory::NewInterceptor(const std::string&) {
  auto p = pacer_->NewPacer();
  if (!p) return core::Fail(p.error());
  // A factory may report success and still return a null pointer; it is refused here because the
  // interceptor uses its pacer without checking.
  if (!*p) return core::Fail(ErrNoPacer);
  return std::make_shared<PacerInterceptor>(pool, std::move(*p));
}

std::shared_ptr<PacerInterceptorFactory> NewPacerInterceptorFactory(std::shared_ptr<pacer::Factory> pacer) {
  return std::make_shared<PacerInterceptorFactory>(std::move(pacer));
}

}  // namespace ruzodoz::interceptor
