/*
 * Keeps a bounded, oldest-first list of missing sequence numbers and turns those due for a retry
 * into NACK pairs. Push adds an entry, Pairs asks getNack for a verdict on each one, packs the due
 * numbers and then drops the expired ones. SetRTT feeds the smoothed round trip that spaces the
 * retries. NackQueueSafe puts one mutex around the same calls.
 */
#include "rtpfeedback/nack_queue.h"

#include <algorithm>
#include <cmath>

namespace ruzodoz::rtpfeedback {

nack::Verdict nack::getNack(core::SteadyTime now, uint32_t rtt) {
  Verdict v{.seqNum = seqNum};
  // Checked before the send, so the entry stays queued after its last try and goes at the next
  // evaluation.
  if (tries >= params->maxTries || now - bornAt > params->maxLifeTime) {
    v.shouldRemove = true;
    return v;
  }
  core::Duration required{};
  // With RTT 70 and factor 1.25 the waits after each send are 70, 87, 109 and 136 ms. The first
  // try waits only minInterval, counted from the push.
  if (tries > 0) {
    // In double: a huge RTT times the backoff would not fit the integer types.
    double ms = std::trunc(static_cast<double>(rtt) * std::pow(params->backoffFactor, tries - 1));
    double maxMs = std::chrono::duration<double, std::milli>(params->maxInterval).count();
    required = ms >= maxMs ? params->maxInterval
                           : std::chrono::duration_cast<core::Duration>(std::chrono::milliseconds(static_cast<int64_t>(ms)));
  }
  if (now - lastNackedAt < std::max(required, params->minInterval)) return v;
  ++tries;
  lastNackedAt = now;
  v.shouldSend = true;
  return v;
}

NackQueue::NackQueue(NackQueueParams p, Clock now)
    : params(p),
      nackParams_(std::make_shared<const nackParams>(nackParams{
          .maxTries = p.MaxTries,
          .minInterval = p.MinInterval,
          .maxInterval = p.MaxInterval,
          .backoffFactor = p.BackoffFactor,
          .maxLifeTime = p.MaxLifetime,
      })),
      rtt(p.DefaultRtt),
      capacity_(static_cast<size_t>(std::max(p.MaxNacks, 1))),
      now_(now ? std::move(now) : Clock(core::SteadyNow)) {}

std::vector<nack> NackQueue::Nacks() { return {nacks.begin(), nacks.end()}; }

void NackQueue::Push(uint16_t sn) {
  // A full queue gives up its oldest entry, even if that one still has tries left.
  if (nacks.size() >= capacity_) nacks.pop_front();
  auto t = now_();
  nacks.push_back(nack{.params = nackParams_, .seqNum = sn, .bornAt = t, .tries = 0, .lastNackedAt = t});
}

void NackQueue::Remove(uint16_t sn) {
  // Takes out the first match only, so a number pushed twice needs two calls.
  auto it = std::find_if(nacks.begin(), nacks.end(), [sn](const nack& n) { return n.seqNum == sn; });
  if (it != nacks.end()) nacks.erase(it);
}

void NackQueue::SetRTT(uint32_t r) {
  if (r == 0) {
    rtt = params.DefaultRtt;
  } else if (rtt == 0) {
    rtt = r;
  } else {
    // A new sample weighs three quarters: 100 after 70 gives 75 + 17.5 = 92.5, cut to 92.
    rtt = static_cast<uint32_t>(0.75 * static_cast<double>(r) + 0.25 * static_cast<double>(rtt));
  }
}

std::pair<std::vector<NackPair>, int> NackQueue::Pairs() {
  std::vector<NackPair> pairs;
  if (nacks.empty()) return {pairs, 0};
  auto now = now_();
  uint16_t base = static_cast<uint16_t>(nacks.front().seqNum - 17);
  bool open = false;
  NackPair pair;
  int count = 0;
  // Erasing from the deque inside the loop would invalidate its iterators, so removals wait until
  // the end.
  std::vector<uint16_t> purge;
  for (auto& n : nacks) {
    auto v = n.getNack(now, rtt);
    if (v.shouldRemove) {
      purge.push_back(v.seqNum);
      continue;
    }
    if (!v.shouldSend) continue;
    ++count;
    // The 16-bit difference survives the wrap: from base 65534, number 1 is at distance 3 and sets
    // bit 2.
    uint16_t d = static_cast<uint16_t>(v.seqNum - base);
    // An entry just below the first one (possible after a full wrap) has no pair to join yet.
    if (d > 16 || !open) {
      if (open) pairs.push_back(pair);
      pair = NackPair{.packetID = v.seqNum, .lostPackets = 0};
      open = true;
      base = v.seqNum;
    } else if (d > 0) {
      pair.lostPackets |= static_cast<uint16_t>(1u << (d - 1));
    }
  }
  if (open) pairs.push_back(pair);
  for (uint16_t sn : purge) Remove(sn);
  return {pairs, count};
}

std::vector<nack> NackQueueSafe::Nacks() {
  std::lock_guard l(lock);
  return queue_->Nacks();
}

std::pair<std::vector<NackPair>, int> NackQueueSafe::Pairs() {
  std::lock_guard l(lock);
  return queue_->Pairs();
}

void NackQueueSafe::Push(uint16_t sn) {
  std::lock_guard l(lock);
  queue_->Push(sn);
}

void NackQueueSafe::Remove(uint16_t sn) {
  std::lock_guard l(lock);
  queue_->Remove(sn);
}

void NackQueueSafe::SetRTT(uint32_t rtt) {
  std::lock_guard l(lock);
  queue_->SetRTT(rtt);
}

std::shared_ptr<NackQueue> NewNACKQueue(const NackQueueParams& params, Clock now) {
  return std::make_shared<NackQueue>(params, std::move(now));
}

std::shared_ptr<NackQueueSafe> NewNACKQueueSafe(std::shared_ptr<NackQueueInterface> queue) {
  return std::make_shared<NackQueueSafe>(std::move(queue));
}

}  // namespace ruzodoz::rtpfeedback
