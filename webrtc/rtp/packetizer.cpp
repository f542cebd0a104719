/*
 * Builds RTP packets in one pass: a payloader cuts the frame, a sequencer numbers the pieces, and
 * the packetizer adds the header fields and its running media timestamp. Timestamp and sequence
 * number move independently, since a call can advance the first without using any of the second.
 * Packetizer and sequencer have a mutex each, and Packetize takes the sequencer's while holding
 * its own. The factories at the end choose the random or given starting values.
 */
#include "webrtc/rtp/packetizer.h"

#include <openssl/rand.h>

#include <chrono>
#include <random>

#include "webrtc/rtp/extensions.h"

namespace webrtc::rtp {

uint32_t RandomUint32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    // OpenSSL's pool failed; the OS source is still unpredictable.
    std::random_device rd;
    v = rd();
  }
  return v;
}

namespace {

class SequencerImpl : public Sequencer {
 public:
  explicit SequencerImpl(uint16_t start) : next_(start) {}
  uint16_t NextSequenceNumber() override {
    std::lock_guard lock(mu_);
    const uint16_t n = next_++;
    // Runs as 65535 is handed out, so the count is already one higher before 0 is returned.
    if (next_ == 0) ++rollOver_;
    return n;
  }
  uint64_t RollOverCount() override {
    std::lock_guard lock(mu_);
    return rollOver_;
  }

 private:
  std::mutex mu_;
  uint16_t next_;
  uint64_t rollOver_ = 0;
};

class PacketizerImpl : public Packetizer {
 public:
  PacketizerImpl(uint16_t mtu, uint8_t pt, uint32_t ssrc, std::shared_ptr<Payloader> payloader,
                 std::shared_ptr<Sequencer> sequencer, uint32_t clockRate, uint32_t ts)
      : mtu_(mtu), pt_(pt), ssrc_(ssrc), payloader_(std::move(payloader)), sequencer_(std::move(sequencer)),
        clockRate_(clockRate), timestamp_(ts) {}

  std::vector<Packet> Packetize(std::span<const uint8_t> payload, uint32_t samples) override {
    std::lock_guard lock(mu_);
    std::vector<Packet> packets;
    // The comparison must be strict: an mtu equal to the header leaves no room, and a smaller one
    // would wrap in the cast below (10 - 12 becomes 65534). A null payloader is accepted and
    // yields no packets.
    if (!payload.empty() && mtu_ > kHeaderLength && payloader_) {
      auto payloads = payloader_->Payload(static_cast<uint16_t>(mtu_ - kHeaderLength), payload);
      packets.reserve(payloads.size());
      for (size_t i = 0; i < payloads.size(); ++i) {
        Packet p;
        p.header.version = 2;
        p.header.marker = i + 1 == payloads.size();
        p.header.payloadType = pt_;
        // Numbers are drawn only for payloads that exist, so a frame that produces none leaves no
        // gap for a receiver to take as loss.
        p.header.sequenceNumber = sequencer_->NextSequenceNumber();
        p.header.timestamp = timestamp_;
        p.header.ssrc = ssrc_;
        p.payload = std::move(payloads[i]);
        packets.push_back(std::move(p));
      }
      // One clock reading is shared by all packets of the frame. Id 0 means the extension is off.
      if (absSendTimeID_ != 0 && !packets.empty()) {
        const auto ext = AbsSendTimeExtension::FromTime(std::chrono::system_clock::now()).Marshal();
        for (auto& p : packets) (void)p.header.SetExtension(absSendTimeID_, ext);
      }
    }
    // Outside the block above, so media time moves on even when nothing was sent. The unsigned sum
    // wraps: 0xFFFFFF00 + 3000 gives 2744.
    timestamp_ += samples;
    return packets;
  }

  void SkipSamples(uint32_t n) override {
    std::lock_guard lock(mu_);
    timestamp_ += n;
  }
  void SetTimestamp(uint32_t ts) override {
    std::lock_guard lock(mu_);
    timestamp_ = ts;
  }
  uint32_t Timestamp() const override {
    std::lock_guard lock(mu_);
    return timestamp_;
  }
  uint32_t ClockRate() const override { return clockRate_; }
  void EnableAbsSendTime(uint8_t id) override {
    std::lock_guard lock(mu_);
    // One-byte header extensions have ids 1 to 14, so 15 or more turns the extension off just as 0
    // does.
    absSendTimeID_ = id <= 14 ? id : 0;
  }

 private:
  // Guards timestamp_ and absSendTimeID_; the other members do not change after construction. It
  // is also held across the payloader call, so one packetizer never runs two of those at once.
  mutable std::mutex mu_;
  const uint16_t mtu_;
  const uint8_t pt_;
  const uint32_t ssrc_;
  std::shared_ptr<Payloader> payloader_;
  std::shared_ptr<Sequencer> sequencer_;
  const uint32_t clockRate_;
  uint32_t timestamp_;
  uint8_t absSendTimeID_ = 0;
};

}  // namespace

std::shared_ptr<Sequencer> NewRandomSequencer() {
  return std::make_shared<SequencerImpl>(static_cast<uint16_t>(RandomUint32() % 32767));
}

std::shared_ptr<Sequencer> NewFixedSequencer(uint16_t start) { return std::make_shared<SequencerImpl>(start); }

std::shared_ptr<Packetizer> NewPacketizer(uint16_t mtu, uint8_t payloadType, uint32_t ssrc,
                                          std::shared_ptr<Payloader> payloader,
                                          std::shared_ptr<Sequencer> sequencer, uint32_t clockRate) {
  return NewPacketizerWithTimestamp(mtu, payloadType, ssrc, std::move(payloader), std::move(sequencer), clockRate,
                                    RandomUint32());
}

std::shared_ptr<Packetizer> NewPacketizerWithTimestamp(uint16_t mtu, uint8_t payloadType, uint32_t ssrc,
                                                       std::shared_ptr<Payloader> payloader,
                                                       std::shared_ptr<Sequencer> sequencer,
                                                       uint32_t clockRate, uint32_t initialTimestamp) {
  // Packetize uses the sequencer without a null check, so a missing one is replaced here.
  if (!sequencer) sequencer = NewRandomSequencer();
  return std::make_shared<PacketizerImpl>(mtu, payloadType, ssrc, std::move(payloader), std::move(sequencer),
                                          clockRate, initialTimestamp);
}

}  // namespace webrtc::rtp
