// Missing RTP sequence numbers of one received stream, with the retry policy that decides when
// each is asked for again, and their packing into generic NACK pairs (RFC 4585).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/task.h"
#include "webrtc/rtcp/packets.h"

namespace ruzodoz::rtpfeedback {

using NackPair = webrtc::rtcp::NackPair;
using Clock = std::function<core::SteadyTime()>;

struct NackQueueParams {
  uint32_t DefaultRtt = 70;  // ms; also what an RTT of 0 resets to
  int MaxNacks = 100;        // capacity, at least 1
  uint8_t MaxTries = 5;
  core::Duration MinInterval = std::chrono::milliseconds(20);
  core::Duration MaxInterval = std::chrono::milliseconds(400);
  double BackoffFactor = 1.25;
  core::Duration MaxLifetime = std::chrono::seconds(120);
};

inline const NackQueueParams NackQueueParamsDefault{};

struct nackParams {
  uint8_t maxTries = 0;
  core::Duration minInterval{};
  core::Duration maxInterval{};
  double backoffFactor = 0;
  core::Duration maxLifeTime{};
};

struct nack {
  std::shared_ptr<const nackParams> params;
  uint16_t seqNum = 0;
  core::SteadyTime bornAt{};
  uint8_t tries = 0;
  core::SteadyTime lastNackedAt{};

  struct Verdict {
    bool shouldSend = false;
    bool shouldRemove = false;
    uint16_t seqNum = 0;
  };
  // Whether this number is due for a NACK now (and counts the try), to be dropped, or neither.
  Verdict getNack(core::SteadyTime now, uint32_t rtt);
};

class NackQueueInterface {
 public:
  virtual ~NackQueueInterface() = default;
  virtual std::vector<nack> Nacks() = 0;
  // The pairs due now and how many numbers they ask for.
  virtual std::pair<std::vector<NackPair>, int> Pairs() = 0;
  virtual void Push(uint16_t sn) = 0;
  virtual void Remove(uint16_t sn) = 0;
  virtual void SetRTT(uint32_t rtt) = 0;
};

// Not safe for concurrent use; see NackQueueSafe.
class NackQueue : public NackQueueInterface {
 public:
  explicit NackQueue(NackQueueParams params, Clock now = core::SteadyNow);

  std::vector<nack> Nacks() override;
  std::pair<std::vector<NackPair>, int> Pairs() override;
  void Push(uint16_t sn) override;
  void Remove(uint16_t sn) override;
  void SetRTT(uint32_t rtt) override;

  uint32_t RTT() const { return rtt; }
  size_t Capacity() const { return capacity_; }

 private:
  NackQueueParams params;
  std::shared_ptr<const nackParams> nackParams_;
  std::deque<nack> nacks;
  uint32_t rtt = 0;
  size_t capacity_ = 1;
  Clock now_;
};

class NackQueueSafe : public NackQueueInterface {
 public:
  explicit NackQueueSafe(std::shared_ptr<NackQueueInterface> queue) : queue_(std::move(queue)) {}

  std::vector<nack> Nacks() override;
  std::pair<std::vector<NackPair>, int> Pairs() override;
  void Push(uint16_t sn) override;
  void Remove(uint16_t sn) override;
  void SetRTT(uint32_t rtt) override;

 private:
  std::mutex lock;
  std::shared_ptr<NackQueueInterface> queue_;
};

std::shared_ptr<NackQueue> NewNACKQueue(const NackQueueParams& params, Clock now = core::SteadyNow);
std::shared_ptr<NackQueueSafe> NewNACKQueueSafe(std::shared_ptr<NackQueueInterface> queue);

}  // namespace ruzodoz::rtpfeedback
