/*
 * Watches the sequence numbers of received RTP streams and sends RTCP NACKs for the gaps.
 * BindRemoteStream gives an eligible stream its own queue and wraps its reader; each successful
 * Read of a parsable packet then updates the queue and writes the requests that are due. No timer
 * is involved, so requests go out only while packets arrive. Readers reach the RTCP writer through
 * a shared slot, so a writer bound later serves them too.
 */
#include "pkg/interceptor/nack_generator.h"

#include <algorithm>

namespace ruzodoz::interceptor {

namespace rtcp = webrtc::rtcp;

using Slot = NackGeneratorInterceptor::WriterSlot;

namespace {

class NackReader : public wi::RTPReader {
 public:
  NackReader(uint32_t ssrc, std::shared_ptr<rtpfeedback::NackQueueSafe> queue, size_t maxNacks,
             std::shared_ptr<wi::RTPReader> next, std::shared_ptr<Slot> writer)
      : ssrc_(ssrc), queue_(std::move(queue)), maxNacks_(maxNacks), next_(std::move(next)), writer_(std::move(writer)) {}

  core::Result<size_t> Read(std::span<uint8_t> buf, wi::Attributes& attributes) override {
    auto n = next_->Read(buf, attributes);
    if (!n) return n;
    // A packet we cannot parse is left to whoever reads on; failing the read would end the stream.
    auto h = attributes.GetRTPHeader(buf.first(*n));
    if (!h) return n;

    std::vector<rtcp::NackPair> pairs;
    {
      // Covers seen_, highest_ and the queue changes that depend on them; it is released before
      // the RTCP write.
      std::lock_guard l(mu_);
      uint16_t sn = h->sequenceNumber;
      if (!seen_) {
        seen_ = true;
        highest_ = sn;
      } else {
        // Done before the age check, so that a late or retransmitted packet cancels its request
        // even though it is older than highest_.
        queue_->Remove(sn);
        // The 16-bit subtraction copes with the wrap: from 65534 to 2 gives 4, so three packets
        // are missing. 0 is a repeat and 0x8000 or more counts as older; neither moves highest_.
        uint16_t d = static_cast<uint16_t>(sn - highest_);
        if (d >= 1 && d <= 0x7FFF) {
          // Only the newest maxNacks gaps could stay queued; pushing the older ones first would
          // only push them out again, and a remote jump would cost up to 32766 pushes.
          size_t missing = d - 1u;
          // Going from 5 to 300 with a limit of 100, 294 are missing, 194 are skipped and 200 to
          // 299 are pushed.
          size_t skip = missing > maxNacks_ ? missing - maxNacks_ : 0;
          for (size_t i = skip + 1; i <= missing; ++i) queue_->Push(static_cast<uint16_t>(highest_ + i));
          highest_ = sn;
        }
      }
      pairs = queue_->Pairs().first;
    }
    if (!pairs.empty()) {
      // Pairs() has already counted this try, so with no writer bound the request waits for its
      // next try.
      if (auto w = writer_->Load()) {
        std::vector<rtcp::Packet> pkts{rtcp::TransportLayerNack{.senderSSRC = ssrc_, .mediaSSRC = ssrc_, .nacks = std::move(pairs)}};
        (void)w->Write(pkts, wi::Attributes{});
      }
    }
    return n;
  }

 private:
  uint32_t ssrc_;
  std::shared_ptr<rtpfeedback::NackQueueSafe> queue_;
  size_t maxNacks_;
  std::shared_ptr<wi::RTPReader> next_;
  std::shared_ptr<Slot> writer_;
  std::mutex mu_;
  bool seen_ = false;
  uint16_t highest_ = 0;
};

}  // namespace

NackGeneratorInterceptor::NackGeneratorInterceptor(rtpfeedback::Clock now) : now_(std::move(now)) {}

void NackGeneratorInterceptor::SetRTT(uint32_t rtt) {
  // Reaches only the queues bound at this moment; a stream bound later starts from 70.
  std::lock_guard l(lock);
  for (auto& [ssrc, q] : nackQueues) q->SetRTT(rtt);
}

std::shared_ptr<wi::RTCPWriter> NackGeneratorInterceptor::BindRTCPWriter(std::shared_ptr<wi::RTCPWriter> w) {
  writer->Store(w);
  return w;
}

std::shared_ptr<wi::RTPReader> NackGeneratorInterceptor::BindRemoteStream(const wi::StreamInfo& info,
                                                                          std::shared_ptr<wi::RTPReader> reader) {
  if (!info.HasFeedback("nack", "")) return reader;
  const auto& params = rtpfeedback::NackQueueParamsDefault;
  auto queue = rtpfeedback::NewNACKQueueSafe(rtpfeedback::NewNACKQueue(params, now_));
  {
    std::lock_guard l(lock);
    nackQueues[info.SSRC] = queue;
  }
  queue->SetRTT(70);
  // At least 1, because a negative limit cast to size_t would become huge and lift the cap on
  // pushes.
  return std::make_shared<NackReader>(info.SSRC, queue, static_cast<size_t>(std::max(params.MaxNacks, 1)),
                                      std::move(reader), writer);
}

void NackGeneratorInterceptor::UnbindRemoteStream(const wi::StreamInfo& info) {
  // The reader holds its own reference to the queue and keeps working after this, but SetRTT no
  // longer reaches that queue.
  std::lock_guard l(lock);
  nackQueues.erase(info.SSRC);
}

std::shared_ptr<rtpfeedback::NackQueueSafe> NackGeneratorInterceptor::Queue(uint32_t ssrc) {
  std::lock_guard l(lock);
  auto it = nackQueues.find(ssrc);
  return it == nackQueues.end() ? nullptr : it->second;
}

core::Result<std::shared_ptr<wi::Interceptor>> NackGeneratorInterceptorFactory::NewInterceptor(const std::string&) {
  auto i = std::make_shared<NackGeneratorInterceptor>(now_);
  std::lock_guard l(lock);
  interceptors.push_back(i);
  return i;
}

void NackGeneratorInterceptorFactory::SetRTT(uint32_t rtt) {
  std::lock_guard l(lock);
  // Takes each interceptor's lock while holding the factory's, so code that needs both must keep
  // this order to avoid a deadlock.
  for (auto& i : interceptors) i->SetRTT(rtt);
}

std::shared_ptr<NackGeneratorInterceptorFactory> NewNackGeneratorInterceptorFactory(rtpfeedback::Clock now) {
  return std::make_shared<NackGeneratorInterceptorFactory>(std::move(now));
}

}  // namespace ruzodoz::interceptor
