// The publisher's send road over a whole VP8 IVF file, as one process, for comparing with other
// stacks by CPU time and peak memory (bench/compare_send_road.sh runs it beside GStreamer).
//
//   send_road FILE.ivf [gcm|cm] [PORT] [each|mmsg|gso]
//
// Per frame: IVF reader, VP8 packetizer at MTU 1200, the publisher's default interceptor chain,
// SRTP protect and the datagrams to a UDP sink on 127.0.0.1:PORT (default 5004), unpaced.
// Nothing needs to listen there: loopback drops what nobody reads. "gso" (the default) sends a
// frame's datagrams together as the publisher's ICE agent does on a direct pair (UDP
// segmentation offload); "mmsg" does it with one sendmmsg, as where the kernel has no
// segmentation; "each" sends one datagram per system call, as through a relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_srtp.h"
#include "pkg/interceptor/default_chain.h"
#include "pkg/media/ivfreader/ivfreader.h"
#include "pkg/media/mediaio/byte_source.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/ice/udp_batch.h"
#include "webrtc/media/codec.h"
#include "webrtc/rtp/packetizer.h"
#include "webrtc/srtp/srtp.h"

namespace {

namespace wi = webrtc::interceptor;

constexpr uint32_t kSSRC = 0x1234;
constexpr uint8_t kPayloadType = 96;

int Usage() {
  std::fprintf(stderr, "usage: send_road FILE.ivf [gcm|cm] [PORT] [each|mmsg|gso]\n");
  return 2;
}

// Unconnected, as ICE sockets are: a connected one would fail every other send with the ICMP
// error of the unread port and so send half the packets.
struct Sink {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  explicit Sink(int port) {
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(std::span<const uint8_t> d) const {
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
  }
  // A frame's datagrams as the ICE agent sends a burst on a direct pair; returns those not sent.
  size_t SendBurst(const std::vector<std::vector<uint8_t>>& ds, size_t n, bool segment) {
    spans.assign(ds.begin(), ds.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = webrtc::ice::SendUdpBatch(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to, spans, segment);
    return n - r.sent;
  }
  std::vector<std::span<const uint8_t>> spans;
};

// What a publisher's peer connection negotiates for a VP8 sender.
wi::StreamInfo VP8Stream() {
  wi::StreamInfo info;
  info.ID = "send_road";
  info.SSRC = kSSRC;
  info.PayloadType = kPayloadType;
  info.MimeType = "video/VP8";
  info.ClockRate = 90000;
  info.RTCPFeedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  info.RTPHeaderExtensions = {{std::string(webrtc::kTransportCCURI), 3}};
  return info;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) return Usage();
  std::string profileName = argc > 2 ? argv[2] : "gcm";
  webrtc::srtp::Profile profile;
  if (profileName == "gcm") {
    profile = webrtc::srtp::Profile::kAeadAes128Gcm;
  } else if (profileName == "cm") {
    profile = webrtc::srtp::Profile::kAes128CmHmacSha1_80;
  } else {
    return Usage();
  }
  int port = argc > 3 ? std::atoi(argv[3]) : 5004;
  std::string mode = argc > 4 ? argv[4] : "gso";
  if (mode != "each" && mode != "mmsg" && mode != "gso") return Usage();

  auto source = ruzodoz::mediaio::FileSource::Open(argv[1]);
  if (!source) {
    std::fprintf(stderr, "send_road: %s: %s\n", argv[1], source.error().Text().c_str());
    return 1;
  }
  auto opened = ruzodoz::ivfreader::NewWith(*source);
  if (!opened) {
    std::fprintf(stderr, "send_road: %s: %s\n", argv[1], opened.error().Text().c_str());
    return 1;
  }
  auto& [reader, header] = *opened;

  Sink sink(port);
  auto srtp = bench::NewSRTP(profile);
  if (sink.fd < 0 || !srtp) {
    std::fprintf(stderr, "send_road: no socket or SRTP context\n");
    return 1;
  }

  wi::Registry registry;
  auto rtt = std::make_shared<ruzodoz::interceptor::RTTRouter>();
  ruzodoz::interceptor::RegisterDefaultInterceptors({nullptr, 0, true}, registry, rtt);
  auto chain = *registry.Build("send_road");
  chain->BindRTCPWriter(wi::RTCPWriterFunc(
      [](std::span<const webrtc::rtcp::Packet>, const wi::Attributes&) -> core::Result<size_t> { return size_t{0}; }));

  uint64_t packets = 0, bytes = 0, failed = 0;
  // A frame's datagrams when batching; the buffers are kept from frame to frame.
  std::vector<std::vector<uint8_t>> batch;
  size_t batched = 0;
  auto writer = chain->BindLocalStream(
      VP8Stream(), wi::RTPWriterFunc([&](const webrtc::rtp::Header& h, std::span<const uint8_t> payload,
                                         const wi::Attributes&) -> core::Result<size_t> {
        // As the peer connection's bottom writer and its transport do it.
        thread_local std::vector<uint8_t> buf;
        auto size = webrtc::rtp::MarshalUnpadded(h, payload, buf);
        if (!size) return size;
        if (auto err = srtp->ProtectRtpInPlace(buf)) return core::Fail(err);
        ++packets;
        bytes += buf.size();
        if (mode == "each") {
          if (!sink.Send(buf)) ++failed;
        } else {
          if (batched == batch.size()) batch.emplace_back();
          batch[batched++].swap(buf);
        }
        return *size;
      }));

  auto packetizer = webrtc::rtp::NewPacketizer(1200, kPayloadType, kSSRC, *webrtc::codec::NewPayloader("video/VP8"),
                                               webrtc::rtp::NewRandomSequencer(), 90000);
  const uint32_t samples = header.TimebaseDenominator ? 90000 * header.TimebaseNumerator / header.TimebaseDenominator : 3000;
  uint64_t frames = 0;
  wi::Attributes attrs;
  for (;;) {
    auto frame = reader.ParseNextFrame();
    if (!frame) {
      if (core::Is(frame.error(), ruzodoz::mediaio::ErrEOF)) break;
      std::fprintf(stderr, "send_road: %s\n", frame.error().Text().c_str());
      return 1;
    }
    for (auto& p : packetizer->Packetize(frame->Data, samples)) {
      if (auto r = writer->Write(p.header, p.payload, attrs); !r) {
        std::fprintf(stderr, "send_road: %s\n", r.error().Text().c_str());
        return 1;
      }
    }
    if (batched > 0) failed += sink.SendBurst(batch, batched, mode == "gso");
    batched = 0;
    ++frames;
  }
  chain->Close();
  std::printf("frames=%llu packets=%llu bytes=%llu send_failures=%llu\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(failed));
  return 0;
}
