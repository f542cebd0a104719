#include "webrtc/ice/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace webrtc::ice {

namespace {

// The kernel's limits on one segmented send.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

struct Scratch {
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;
};
thread_local Scratch tlsScratch;

// One sendmmsg (repeated while the kernel takes part of it) for `ds`.
void SendEach(int fd, const sockaddr* to, socklen_t toLen, std::span<const std::span<const uint8_t>> ds,
              UdpBatchResult& r) {
  auto& s = tlsScratch;
  s.iov.resize(ds.size());
  s.msgs.resize(ds.size());
  for (size_t i = 0; i < ds.size(); ++i) {
    s.iov[i] = {const_cast<uint8_t*>(ds[i].data()), ds[i].size()};
    s.msgs[i] = {};
    s.msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    s.msgs[i].msg_hdr.msg_namelen = toLen;
    s.msgs[i].msg_hdr.msg_iov = &s.iov[i];
    s.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t done = 0; done < ds.size();) {
    int n = ::sendmmsg(fd, s.msgs.data() + done, static_cast<unsigned>(ds.size() - done), MSG_NOSIGNAL);
    ++r.calls;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The datagram at `done` is refused (a full buffer, too large for the path): skip it.
      ++r.failed;
      r.error = n < 0 ? errno : EIO;
      ++done;
      continue;
    }
    done += static_cast<size_t>(n);
    r.sent += static_cast<size_t>(n);
  }
}

// The length of the run that starts `ds`: equal sizes, then at most one shorter datagram; 0 when
// the first is too large to segment.
size_t RunLength(std::span<const std::span<const uint8_t>> ds) {
  const size_t seg = ds[0].size();
  size_t n = 0, bytes = 0;
  while (n < ds.size() && n < kMaxSegments && ds[n].size() <= seg && bytes + ds[n].size() <= kMaxSegmentedBytes) {
    bytes += ds[n].size();
    if (ds[n++].size() < seg) break;
  }
  return n;
}

}  // namespace

UdpBatchResult SendUdpBatch(int fd, const sockaddr* to, socklen_t toLen,
                            std::span<const std::span<const uint8_t>> datagrams, bool segment) {
  UdpBatchResult r;
  if (!segment) {
    if (!datagrams.empty()) SendEach(fd, to, toLen, datagrams, r);
    return r;
  }
  auto& iov = tlsScratch.iov;
  for (size_t i = 0; i < datagrams.size();) {
    auto rest = datagrams.subspan(i);
    const size_t n = RunLength(rest);
    if (n <= 1 || rest[0].empty()) {
      // Nothing to segment (or too large to: the kernel refuses it on its own).
      const size_t k = std::max<size_t>(n, 1);
      SendEach(fd, to, toLen, rest.first(k), r);
      i += k;
      continue;
    }
    iov.resize(n);
    for (size_t k = 0; k < n; ++k) iov[k] = {const_cast<uint8_t*>(rest[k].data()), rest[k].size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = toLen;
    m.msg_iov = iov.data();
    m.msg_iovlen = n;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = static_cast<uint16_t>(rest[0].size());
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    ssize_t sent;
    do {
      sent = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      ++r.calls;
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
      r.sent += n;
      i += n;
      continue;
    }
    const int err = errno;
    if (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP) {
      // No segmentation on this socket or device.
      r.segmentationRefused = true;
    } else if (err == EMSGSIZE) {
      r.segmentTooLarge = size;
    } else {
      // A full buffer or an unreachable peer: the run is lost, as on the wire; one by one its
      // datagrams would only meet the same refusal, a call each.
      r.failed += n;
      r.error = err;
      i += n;
      continue;
    }
    // Nothing of the run went: it and the rest go one by one, each refused or taken on its own.
    SendEach(fd, to, toLen, rest, r);
    return r;
  }
  return r;
}

size_t UdpBatchSender::Send(const core::Logger& log, int fd, const sockaddr* to, socklen_t toLen,
                            std::span<const std::span<const uint8_t>> datagrams) {
  auto r = SendUdpBatch(fd, to, toLen, datagrams, Segmenting());
  if (r.segmentationRefused && segment_.exchange(false)) {
    log.Infow("UDP segmentation unavailable; a burst goes out in one sendmmsg");
  }
  if (r.segmentTooLarge) {
    unsegmentedUntil_.store((now_() + kSegmentRetryPeriod).time_since_epoch().count(), std::memory_order_relaxed);
    if (!mtuNoted_.exchange(true)) {
      log.Infow("UDP segments exceed the path MTU; bursts go out in one sendmmsg for a while", "segment",
                r.segmentTooLarge);
    } else {
      log.Debugw("UDP segments still exceed the path MTU", "segment", r.segmentTooLarge);
    }
  }
  if (r.failed) NoteFailures(log, r.failed, std::strerror(r.error));
  return r.sent;
}

void UdpBatchSender::NoteFailures(const core::Logger& log, size_t n, const char* reason) {
  const uint64_t total = failures_.fetch_add(n, std::memory_order_relaxed) + n;
  static constexpr std::string_view kMsg = "datagrams not sent";
  logs_.Log(log, core::LogLevel::kWarn, kMsg, kMsg, core::Error(), "datagrams", n, "total", total, "reason", reason);
}

bool UdpBatchSender::Segmenting() {
  if (!segment_.load(std::memory_order_relaxed)) return false;
  auto until = unsegmentedUntil_.load(std::memory_order_relaxed);
  if (until == 0) return true;
  if (now_().time_since_epoch().count() < until) return false;
  unsegmentedUntil_.compare_exchange_strong(until, 0, std::memory_order_relaxed);
  return true;
}

}  // namespace webrtc::ice
