/*
 * Answers generic NACKs from a ring of recently sent packets kept for each local stream. The bound
 * writer copies a packet into the ring and passes it down; the bound RTCP reader looks for NACKs
 * in what it reads and has the packets still held written again below the responder. Both sides
 * meet in one shared State that maps media SSRCs to streams. One lock guards that map and another
 * each ring; they are never held together, nor during a write.
 */
#include "webrtc/interceptor/nack_responder.h"

#include <map>
#include <mutex>
#include <optional>
#include <variant>

namespace webrtc::interceptor {

namespace {

// Gives the smallest power of two not below n: 1000 becomes 1024, 8 stays 8, and both 0 and 1 give
// 1.
size_t RoundUpPowerOfTwo(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Sent packets indexed by sequence number modulo a power-of-two size.
class SendBuffer {
 public:
  // size must be a power of two and at least 1, since Index masks with size - 1.
  explicit SendBuffer(size_t size) : slots_(size) {}

  void Add(const rtp::Header& header, std::span<const uint8_t> payload) {
    uint16_t seq = header.sequenceNumber;
    if (!started_) {
      started_ = true;
      highest_ = seq;
    } else {
      // The subtraction wraps at 16 bits, so going from 65535 to 2 gives 3, and a result below
      // 0x8000 means seq is ahead. A repeat gives 0 and overwrites its own slot; a late packet is
      // stored without moving highest_, if the ring still reaches back to it.
      uint16_t diff = static_cast<uint16_t>(seq - highest_);
      if (diff != 0 && diff < 0x8000) {
        // Numbers skipped on the way (dropped before sending) must not answer with old data.
        size_t skipped = std::min<size_t>(diff - 1, slots_.size());
        // With highest_ 3 and seq 10, diff is 7 and the six slots for 4 to 9 are emptied.
        // Comparing numbers in Get would not be enough, because the same number returns after
        // 65536 packets.
        for (size_t i = 1; i <= skipped; ++i) slots_[Index(static_cast<uint16_t>(highest_ + i))].reset();
        highest_ = seq;
      } else if (static_cast<uint16_t>(highest_ - seq) >= slots_.size()) {
        return;  // older than anything the ring holds
      }
    }
    // Assigned into the slot's own vectors: once the ring has gone round, nothing is allocated.
    auto& slot = slots_[Index(seq)];
    if (!slot) slot.emplace();
    slot->header = header;
    slot->payload.assign(payload.begin(), payload.end());
  }

  struct Entry {
    rtp::Header header;
    std::vector<uint8_t> payload;
  };

  // With highest_ 19 and 8 slots, 12 is 7 back and passes, 11 is 8 back and fails, and the unsent
  // 25 wraps to 65530 and fails too. An empty slot means the number was skipped or precedes the
  // first packet. The result is a copy, so it can be written after the lock is dropped.
  std::optional<Entry> Get(uint16_t seq) const {
    if (!started_ || static_cast<uint16_t>(highest_ - seq) >= slots_.size()) return std::nullopt;
    const auto& e = slots_[Index(seq)];
    if (!e || e->header.sequenceNumber != seq) return std::nullopt;
    return e;
  }

 private:
  size_t Index(uint16_t seq) const { return seq & (slots_.size() - 1); }
  std::vector<std::optional<Entry>> slots_;
  bool started_ = false;
  uint16_t highest_ = 0;
};

// Owned jointly by the map in State and the stream's writer, so the writer keeps working after an
// unbind. mu guards the buffer; next is not changed after construction.
struct LocalStream {
  std::mutex mu;
  SendBuffer buffer;
  std::shared_ptr<RTPWriter> next;
  LocalStream(size_t size, std::shared_ptr<RTPWriter> w) : buffer(size), next(std::move(w)) {}
};

class BufferingWriter : public RTPWriter {
 public:
  explicit BufferingWriter(std::shared_ptr<LocalStream> s) : stream_(std::move(s)) {}
  core::Result<size_t> Write(const rtp::Header& header, std::span<const uint8_t> payload,
                             const Attributes& attributes) override {
    {
      // Stored before sending, so a NACK that comes back at once already finds the packet.
      std::lock_guard lock(stream_->mu);
      stream_->buffer.Add(header, payload);
    }
    return stream_->next->Write(header, payload, attributes);
  }

 private:
  std::shared_ptr<LocalStream> stream_;
};

}  // namespace

// Shared by the responder and its RTCP readers, so a reader may outlive the responder. mu guards
// closed and streams; size and log are set in the constructor.
struct NackResponder::State {
  size_t size = kDefaultNackResponderSize;
  core::Logger log;
  std::mutex mu;
  bool closed = false;
  std::map<uint32_t, std::shared_ptr<LocalStream>> streams;

  void Resend(const rtcp::TransportLayerNack& nack) {
    std::shared_ptr<LocalStream> stream;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      auto it = streams.find(nack.mediaSSRC);
      if (it == streams.end()) return;
      // This copy keeps the stream alive after mu is released, even if it is unbound meanwhile.
      stream = it->second;
    }
    for (const auto& pair : nack.nacks) {
      for (uint16_t seq : pair.PacketList()) {
        std::optional<SendBuffer::Entry> e;
        {
          // Taken anew for each number, so a long NACK does not hold up the thread that is
          // sending.
          std::lock_guard lock(stream->mu);
          e = stream->buffer.Get(seq);
        }
        if (!e) continue;
        if (auto r = stream->next->Write(e->header, e->payload, Attributes{}); !r) {
          log.Debugw("could not resend packet", "ssrc", nack.mediaSSRC, "sequenceNumber", seq,
                     "error", r.error());
        }
      }
    }
  }
};

namespace {

class NackReadingReader : public RTCPReader {
 public:
  NackReadingReader(std::shared_ptr<NackResponder::State> s, std::shared_ptr<RTCPReader> next)
      : state_(std::move(s)), next_(std::move(next)) {}
  core::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
    auto n = next_->Read(buf, attributes);
    if (!n) return n;
    auto pkts = attributes.GetRTCPPackets(buf.first(*n));
    if (!pkts) return n;  // not ours to judge; whoever reads on will see the error
    for (const auto& p : *pkts) {
      // Resending is done inside the read, before the caller gets the packet.
      if (const auto* nack = std::get_if<rtcp::TransportLayerNack>(&p)) state_->Resend(*nack);
    }
    return n;
  }

 private:
  std::shared_ptr<NackResponder::State> state_;
  std::shared_ptr<RTCPReader> next_;
};

}  // namespace

NackResponder::NackResponder(NackResponderOptions options) : state_(std::make_shared<State>()) {
  // Zero is replaced before rounding, which would otherwise turn it into a ring of one packet.
  state_->size = RoundUpPowerOfTwo(options.Size == 0 ? kDefaultNackResponderSize : options.Size);
  state_->log = std::move(options.Log);
}

NackResponder::~NackResponder() = default;

size_t NackResponder::BufferSize() const { return state_->size; }

std::shared_ptr<RTPWriter> NackResponder::BindLocalStream(const StreamInfo& info, std::shared_ptr<RTPWriter> writer) {
  if (!info.HasFeedback("nack")) return writer;
  auto stream = std::make_shared<LocalStream>(state_->size, writer);
  {
    std::lock_guard lock(state_->mu);
    // Binding an SSRC again replaces its entry, so the new stream starts with an empty ring.
    state_->streams[info.SSRC] = stream;
  }
  return std::make_shared<BufferingWriter>(std::move(stream));
}

void NackResponder::UnbindLocalStream(const StreamInfo& info) {
  std::lock_guard lock(state_->mu);
  state_->streams.erase(info.SSRC);
}

std::shared_ptr<RTCPReader> NackResponder::BindRTCPReader(std::shared_ptr<RTCPReader> reader) {
  return std::make_shared<NackReadingReader>(state_, std::move(reader));
}

core::Error NackResponder::Close() {
  std::lock_guard lock(state_->mu);
  // Keeps Resend from answering even for a stream that is bound after this.
  state_->closed = true;
  state_->streams.clear();
  return {};
}

std::shared_ptr<Factory> NewNackResponderFactory(NackResponderOptions options) {
  return FactoryFunc([options](const std::string&) -> core::Result<std::shared_ptr<Interceptor>> {
    return std::make_shared<NackResponder>(options);
  });
}

}  // namespace webrtc::interceptor
