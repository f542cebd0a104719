/*
 * Sends bursts over real loopback sockets and compares what arrives, byte for byte, with what was
 * sent. The first tests call SendUdpBatch directly, with and without segmentation; the last drives
 * UdpBatchSender with a fake clock to check what it remembers between bursts. Cases that need a
 * small MTU run on a thread that first enters a network namespace of its own, and are skipped
 * where that is not permitted.
 */
#include "webrtc/ice/udp_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/net_namespace.h"

namespace webrtc::ice {
namespace {

// A loopback UDP socket. It binds to port 0, so the kernel picks a free port, and getsockname
// writes that port back into `addr`, which then serves as the destination for the sender.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  Socket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A whole burst is sent before Drain reads any of it, so the receive buffer has to hold all of
    // it.
    int size = 4 * 1024 * 1024;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
    }
  }
  ~Socket() { ::close(fd); }
  // Whatever arrives until the line has been quiet for a moment.
  std::vector<std::vector<uint8_t>> Drain() const {
    std::vector<std::vector<uint8_t>> got;
    // Larger than any UDP payload, so recv never cuts a datagram short and the sizes compared are
    // the real ones.
    std::vector<uint8_t> buf(70000);
    pollfd p{fd, POLLIN, 0};
    // Each arrival restarts the 200 ms wait; the drain ends when that long passes with nothing to
    // read.
    while (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      got.emplace_back(buf.begin(), buf.begin() + n);
    }
    return got;
  }
};

// Every byte depends on both the tag and its position, so datagrams of equal size but different
// tags differ, and a swap or a shifted boundary shows up in the comparison.
std::vector<uint8_t> Datagram(size_t size, uint8_t tag) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(tag + i);
  return d;
}

// Each case: the sizes of a burst, whether to segment, the system calls it may take at most.
struct Case {
  const char* name;
  std::vector<size_t> sizes;
  bool segment;
  size_t maxCalls;
};

TEST(UdpBatch, EveryDatagramArrivesWholeAndInOrder) {
  std::vector<size_t> hundred(100, 1000);
  std::vector<size_t> frame(12, 1237);
  frame.push_back(411);
  // The call limits follow from how runs are cut. The mixed sizes split into 1200 1200 500, then
  // 1200 1200, then 1300 300, then 7: four calls, within the limit of 5. The hundred datagrams
  // split at 64 segments into 64 and 36, hence 2 calls.
  const Case cases[] = {
      {"one frame: equal sizes and a shorter last", frame, true, 1},
      {"runs broken by sizes", {1200, 1200, 500, 1200, 1200, 1300, 300, 7}, true, 5},
      {"more than one segmented send holds", hundred, true, 2},
      {"without segmentation", frame, false, 1},
      {"a lone datagram", {64}, true, 1},
  };
  Socket rx, tx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::span<const uint8_t>> spans;
    for (size_t i = 0; i < c.sizes.size(); ++i) sent.push_back(Datagram(c.sizes[i], uint8_t(i)));
    for (const auto& d : sent) spans.emplace_back(d);
    auto r = SendUdpBatch(tx.fd, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr, spans, c.segment);
    if (r.segmentationRefused) GTEST_SKIP() << "no UDP segmentation on this kernel";
    EXPECT_EQ(r.sent, sent.size());
    EXPECT_LE(r.calls, c.maxCalls);
    EXPECT_EQ(rx.Drain(), sent);
  }
}

// A datagram the kernel refuses is lost on its own: those around it still go.
TEST(UdpBatch, ARefusedDatagramTakesNoOtherWithIt) {
  Socket rx, tx;
  // 66000 bytes exceed what one UDP datagram can carry. Segmented, the two first go as a run, the
  // large one is refused alone and the last goes alone. With sendmmsg, the kernel takes two,
  // refuses the third, and the loop steps over it to the fourth.
  const std::vector<std::vector<uint8_t>> sent = {Datagram(100, 1), Datagram(100, 2), Datagram(66000, 3),
                                                  Datagram(100, 4)};
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
  for (bool segment : {true, false}) {
    SCOPED_TRACE(segment ? "segmented" : "sendmmsg");
    auto r = SendUdpBatch(tx.fd, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr, spans, segment);
    EXPECT_EQ(r.sent, 3u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.error, EMSGSIZE);
    const std::vector<std::vector<uint8_t>> want = {sent[0], sent[1], sent[3]};
    EXPECT_EQ(rx.Drain(), want);
  }
}

// A path whose MTU is below the segment size: the kernel refuses the segmented send but
// fragments each datagram sent alone, unless the socket forbids fragmenting.
struct MtuCase {
  const char* name;
  std::vector<size_t> sizes;
  bool segment;
  bool dontFragment;
  size_t sent, failed, segmentTooLarge;
};

TEST(UdpBatch, APathMtuBelowTheSegmentSizeLosesOnlyWhatCannotGoAlone) {
  std::vector<size_t> frame(12, 1216);
  frame.push_back(411);
  std::vector<size_t> small(12, 1000);
  small.push_back(411);
  // The numbers at the end are sent, failed and segmentTooLarge. With an MTU of 1100, a 1216-byte
  // payload needs 1244 bytes with headers and does not fit, while 1000 needs 1028 and does. Where
  // fragmenting is forbidden, only the 500 gets through, so 1 is sent and 3 fail.
  const MtuCase cases[] = {
      {"segments over the MTU go one by one, fragmented", frame, true, false, 13, 0, 1216},
      {"without segmentation", frame, false, false, 13, 0, 0},
      {"segments under the MTU stay segmented", small, true, false, 13, 0, 0},
      {"no fragmenting: the large ones are refused, counted", {1216, 1216, 1216, 500}, true, true, 1, 3, 1216},
      {"no fragmenting, without segmentation", {1216, 1216, 1216, 500}, false, true, 1, 3, 0},
  };
  // 28 is the IPv4 header without options (20 bytes) plus the UDP header (8).
  constexpr size_t kMtu = 1100, kIpUdpHeader = 28;
  std::string stopped;
  // A network namespace belongs to a thread on Linux, so a short-lived thread enters it and the
  // rest of the test process keeps its network. An ASSERT inside leaves only this lambda; the join
  // makes `stopped` readable afterwards.
  std::thread([&] {
    stopped = ruzodoz::testnet::EnterNetNamespace(static_cast<int>(kMtu));
    if (!stopped.empty()) return;
    Socket rx, tx;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // DO sets the don't-fragment bit and refuses datagrams over the MTU; WANT lets the kernel
      // fragment them. It is set for each case because all share the `tx` socket.
      int pmtu = c.dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT;
      ASSERT_EQ(setsockopt(tx.fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu), 0);
      std::vector<std::vector<uint8_t>> sent;
      for (size_t i = 0; i < c.sizes.size(); ++i) sent.push_back(Datagram(c.sizes[i], uint8_t(i)));
      std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());
      auto r = SendUdpBatch(tx.fd, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr, spans, c.segment);
      EXPECT_EQ(r.sent, c.sent);
      EXPECT_EQ(r.failed, c.failed);
      if (c.failed) {
        EXPECT_EQ(r.error, EMSGSIZE);
      }
      // Older kernels refuse a segment over the MTU with EINVAL, as they refuse no GSO at all.
      EXPECT_EQ(r.segmentTooLarge, r.segmentationRefused ? 0 : c.segmentTooLarge);
      std::vector<std::vector<uint8_t>> want;
      for (const auto& d : sent) {
        if (!c.dontFragment || d.size() + kIpUdpHeader <= kMtu) want.push_back(d);
      }
      // Drain consumes the datagrams, so the result is kept for both checks. Comparing inside
      // EXPECT_TRUE keeps thousands of payload bytes out of a failure message.
      const auto got = rx.Drain();
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "the datagrams that arrived differ from those sent";
    }
  }).join();
  if (stopped.starts_with("unshare")) GTEST_SKIP() << stopped << " (not root?)";
  EXPECT_EQ(stopped, "");
}

// The sender's clock, moved by the test.
std::atomic<int64_t> fakeNs{1};
// The sender takes a plain function pointer, which cannot capture anything, so the time it returns
// has to live in a global.
UdpBatchSender::Clock::time_point FakeNow() {
  return UdpBatchSender::Clock::time_point(std::chrono::nanoseconds(fakeNs));
}

// What a sender learns of a small path MTU it keeps for a while, then tries segmenting again, as
// the route's MTU may have grown; what the kernel refuses even alone it counts and says, throttled.
TEST(UdpBatchSender, SegmentsAgainAfterAWhileAndSaysWhatIsLost) {
  using namespace std::chrono_literals;
  const std::vector<std::vector<uint8_t>> frame = {Datagram(1216, 1), Datagram(1216, 2), Datagram(1216, 3),
                                                   Datagram(500, 4)};
  const std::vector<std::span<const uint8_t>> spans(frame.begin(), frame.end());
  const auto sink = std::make_shared<core::MemoryLogSink>();
  const core::Logger log(sink);
  constexpr const char* kNoted = "UDP segments exceed the path MTU; bursts go out in one sendmmsg for a while";
  constexpr const char* kStill = "UDP segments still exceed the path MTU";
  bool oldKernel = false;
  std::string stopped;
  std::thread([&] {
    stopped = ruzodoz::testnet::EnterNetNamespace(1100);
    if (!stopped.empty()) return;
    Socket rx, tx;
    UdpBatchSender sender(FakeNow);
    // `at` is an absolute offset from the test's start, not a step from the previous call. `noted`
    // and `still` are running totals, as the sink keeps the messages of all earlier bursts.
    const auto send = [&](std::chrono::nanoseconds at, size_t noted, size_t still) {
      fakeNs = (1ns + at).count();
      EXPECT_EQ(sender.Send(log, tx.fd, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr, spans),
                frame.size());
      EXPECT_EQ(rx.Drain().size(), frame.size());
      EXPECT_EQ(sink->Find(kNoted).size(), noted);
      EXPECT_EQ(sink->Find(kStill).size(), still);
    };
    send(0s, 1, 0);
    if ((oldKernel = !sink->Find("UDP segmentation unavailable; a burst goes out in one sendmmsg").empty())) return;
    {
      SCOPED_TRACE("within the period: no segmented send is tried");
      // The refusal at 0 s set the retry time to 10 s, so at 9.999 s the burst goes unsegmented
      // and neither message count moves.
      send(UdpBatchSender::kSegmentRetryPeriod - 1ms, 1, 0);
    }
    {
      SCOPED_TRACE("after it: tried, and refused again");
      // At 10.001 s the wait is over and segmenting is tried once more. The first message was
      // already used up, so this refusal logs the "still" one and moves the retry time to 20.001
      // s.
      send(UdpBatchSender::kSegmentRetryPeriod + 1ms, 1, 1);
    }
    ASSERT_TRUE(ruzodoz::testnet::SetLoopbackMtu(1500));
    {
      SCOPED_TRACE("the MTU has grown: segmented, and no more refused");
      // 30 s lies past that retry time, and 1216 bytes plus headers now fit in 1500.
      send(3 * UdpBatchSender::kSegmentRetryPeriod, 1, 1);
      send(5 * UdpBatchSender::kSegmentRetryPeriod, 1, 1);
    }
    // So far each datagram went out, fragmented where needed; a refused segmented send alone is
    // not a loss.
    EXPECT_TRUE(sink->Find("datagrams not sent").empty());

    SCOPED_TRACE("a socket that may not fragment, on a path of 1100 again");
    ASSERT_TRUE(ruzodoz::testnet::SetLoopbackMtu(1100));
    int pmtu = IP_PMTUDISC_DO;
    ASSERT_EQ(setsockopt(tx.fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu), 0);
    constexpr int kBursts = 20;
    // The clock stands still here, so the first burst has its segmented send refused and the other
    // 19 go straight to sendmmsg. Either way each burst loses its three 1216-byte datagrams and
    // delivers the 500-byte one: 60 failures in all.
    for (int i = 0; i < kBursts; ++i) {
      EXPECT_EQ(sender.Send(log, tx.fd, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr, spans), 1u);
    }
    EXPECT_EQ(sender.Failures(), 3u * kBursts);
    const auto lost = sink->Find("datagrams not sent");
    ASSERT_FALSE(lost.empty());
    // Throttling limits the log lines, not the counter, which is why Failures() is checked exactly
    // and the lines only against a ceiling.
    EXPECT_LE(lost.size(), static_cast<size_t>(core::LogThrottle::kBurst));
    EXPECT_EQ(lost[0].level, core::LogLevel::kWarn);
    EXPECT_EQ(lost[0].Field("datagrams"), "3");
    EXPECT_EQ(lost[0].Field("total"), "3");
    EXPECT_EQ(lost[0].Field("reason"), std::strerror(EMSGSIZE));
  }).join();
  if (stopped.starts_with("unshare")) GTEST_SKIP() << stopped << " (not root?)";
  if (oldKernel) GTEST_SKIP() << "this kernel refuses segments over the MTU as it refuses no segmentation";
  EXPECT_EQ(stopped, "");
}

}  // namespace
}  // namespace webrtc::ice
