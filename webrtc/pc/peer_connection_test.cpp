#include "webrtc/pc/peer_connection.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/channel.h"
#include "testing/build_scale.h"
#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/interceptor/nack_responder.h"
#include "webrtc/interceptor/reports.h"
#include "webrtc/rtp/packetizer.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// Two peer connections on 127.0.0.1 that trickle candidates to each other.
class PCPair : public ::testing::Test {
 public:
  std::shared_ptr<PeerConnection> NewPC(uint64_t receiveLimit = 0) {
    MediaEngine me;
    EXPECT_FALSE(me.RegisterDefaultCodecs());
    me.RegisterHeaderExtension({std::string(kSDESMidURI)}, RTPCodecType::kVideo);
    me.RegisterHeaderExtension({std::string(kSDESRTPStreamIDURI)}, RTPCodecType::kVideo);
    me.RegisterHeaderExtension({std::string(kAudioLevelURI)}, RTPCodecType::kAudio);
    me.RegisterFeedback({"nack", ""}, RTPCodecType::kVideo);
    SettingEngine se;
    se.LocalAddresses = {"127.0.0.1"};
    se.SetDTLSRetransmissionInterval(std::chrono::milliseconds(100));
    se.DataChannelReceiveLimit = receiveLimit;
    interceptor::Registry reg;
    reg.Add(interceptor::NewNackResponderFactory());
    auto pc = API(me, se, reg).NewPeerConnection(Configuration{});
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Text());
    return *pc;
  }

  void SetUp() override {
    a_ = NewPC();
    b_ = NewPC(receiveLimit_);
    Trickle(a_, b_, stopped_);
    Trickle(b_, a_, stopped_);
  }

  void TearDown() override {
    // A candidate callback still retrying would outlive the test and the process.
    *stopped_ = true;
    if (a_) a_->Close();
    if (b_) b_->Close();
  }

  static void Trickle(const std::shared_ptr<PeerConnection>& from,
                      const std::shared_ptr<PeerConnection>& to,
                      std::shared_ptr<std::atomic<bool>> stopped) {
    std::weak_ptr<PeerConnection> weak = to;
    from->OnICECandidate([weak, stopped](std::optional<ICECandidate> c) {
      auto pc = weak.lock();
      if (!pc || !c) return;
      // Candidates can come before the remote description: retry briefly.
      for (int i = 0; i < 200 && !*stopped; ++i) {
        auto err = pc->AddICECandidate(c->ToJSON());
        if (!core::Is(err, ErrNoRemoteDescription)) return;
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  // offerer -> answerer, both descriptions applied.
  static void Negotiate(const std::shared_ptr<PeerConnection>& offerer,
                        const std::shared_ptr<PeerConnection>& answerer, OfferOptions opts = {}) {
    auto offer = offerer->CreateOffer(opts);
    ASSERT_TRUE(offer) << offer.error().Text();
    ASSERT_FALSE(offerer->SetLocalDescription(*offer));
    ASSERT_FALSE(answerer->SetRemoteDescription(*offer));
    auto answer = answerer->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().Text();
    ASSERT_FALSE(answerer->SetLocalDescription(*answer));
    ASSERT_FALSE(offerer->SetRemoteDescription(*answer));
    EXPECT_EQ(offerer->GetSignalingState(), SignalingState::kStable);
    EXPECT_EQ(answerer->GetSignalingState(), SignalingState::kStable);
  }

  // A channel of a_'s, open, and b_'s end of it; null ends when it did not open.
  struct ChannelPair {
    std::shared_ptr<DataChannel> local, remote;
  };
  ChannelPair OpenChannel(const std::string& label) {
    auto dc = a_->CreateDataChannel(label);
    EXPECT_TRUE(dc);
    if (!dc) return {};
    core::Channel<std::shared_ptr<DataChannel>> remote(1);
    b_->OnDataChannel([&](std::shared_ptr<DataChannel> ch) { remote.TrySend(ch); });
    core::Channel<int> open(1);
    (*dc)->OnOpen([&] { open.TrySend(1); });
    Negotiate(a_, b_);
    const bool opened = open.ReceiveFor(10s) == 1;
    auto rdc = remote.ReceiveFor(10s);
    // The callbacks refer to this frame's channels.
    b_->OnDataChannel(nullptr);
    (*dc)->OnOpen(nullptr);
    if (!opened || !rdc) return {};
    return {*dc, *rdc};
  }

  static bool WaitConnected(const std::shared_ptr<PeerConnection>& pc) {
    for (int i = 0; i < 1000; ++i) {
      if (pc->GetConnectionState() == PeerConnectionState::kConnected) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  uint64_t receiveLimit_ = 0;  // of b_'s data channels; 0: the default
  std::shared_ptr<PeerConnection> a_, b_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

std::vector<std::vector<uint8_t>> MakeFrames(int n) {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> f(500 + i * 997 % 5000);
    // A VP8 frame tag: bit 0 clear marks a key frame.
    for (size_t j = 0; j < f.size(); ++j) f[j] = static_cast<uint8_t>(j * 31 + i);
    f[0] = i == 0 ? 0x10 : 0x11;
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST_F(PCPair, DataChannelBothWays) {
  auto dc = a_->CreateDataChannel("chat");
  ASSERT_TRUE(dc);
  core::Channel<std::shared_ptr<DataChannel>> remote(1);
  b_->OnDataChannel([&](std::shared_ptr<DataChannel> ch) { remote.TrySend(ch); });
  core::Channel<std::string> atB(16), atA(16);
  (*dc)->OnMessage([&](const DataChannelMessage& m) {
    atA.TrySend(std::string(m.data.begin(), m.data.end()));
  });
  core::Channel<int> open(1);
  (*dc)->OnOpen([&] { open.TrySend(1); });
  Negotiate(a_, b_);
  ASSERT_TRUE(WaitConnected(a_));
  ASSERT_TRUE(WaitConnected(b_));
  ASSERT_EQ(open.ReceiveFor(10s), 1);
  auto rdc = remote.ReceiveFor(10s);
  ASSERT_TRUE(rdc);
  EXPECT_EQ((*rdc)->Label(), "chat");
  (*rdc)->OnMessage([&](const DataChannelMessage& m) {
    atB.TrySend(std::string(m.data.begin(), m.data.end()));
  });
  ASSERT_FALSE((*dc)->SendText("hello"));
  EXPECT_EQ(atB.ReceiveFor(10s), "hello");
  ASSERT_FALSE((*rdc)->SendText("back"));
  EXPECT_EQ(atA.ReceiveFor(10s), "back");
  auto pair = a_->SCTP()->Transport()->ICETransport()->GetSelectedCandidatePair();
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->Local.Address, "127.0.0.1");
}

// A bulk transfer arrives whole and in order, and the wire kept SCTP's order: on loopback
// nothing is lost, so a fast retransmission could only come from packets that overtook others
// (a burst of one thread sent after the later packets of another).
TEST_F(PCPair, BulkDataKeepsTheOrderOfTheWire) {
  long rmem_max = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &rmem_max) != 1) rmem_max = 0;
    std::fclose(f);
  }
  // Below that, a socket's buffer may not hold SCTP's whole window, and loss is possible.
  if (rmem_max < 2 * 1024 * 1024) GTEST_SKIP() << "net.core.rmem_max " << rmem_max;
  auto [dc, rdc] = OpenChannel("bulk");
  ASSERT_TRUE(dc && rdc);
  // 32 MiB: enough bursts on both of the sender's threads for an overtaking one to show.
  const auto kMessages = static_cast<uint32_t>(ruzodoz::testing::ScaledRounds(2048));
  std::mutex mu;
  std::condition_variable cv;
  uint32_t next = 0, wrong = 0;
  rdc->OnMessage([&](const DataChannelMessage& m) {
    std::lock_guard l(mu);
    uint32_t seq = 0;
    std::memcpy(&seq, m.data.data(), sizeof seq);
    if (m.data.size() != 16 * 1024 || seq != next || m.data.back() != uint8_t(seq)) ++wrong;
    ++next;
    cv.notify_all();
  });
  struct sctpstat before{}, after{};
  usrsctp_get_stat(&before);
  std::vector<uint8_t> msg(16 * 1024);
  for (uint32_t i = 0; i < kMessages; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    std::fill(msg.begin() + sizeof i, msg.end(), uint8_t(i));
    while (dc->BufferedAmount() > 2 * 1024 * 1024) std::this_thread::sleep_for(200us);
    ASSERT_FALSE(dc->Send(msg));
  }
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return next == kMessages; })) << next << " of " << kMessages;
  EXPECT_EQ(wrong, 0u);
  usrsctp_get_stat(&after);
  EXPECT_EQ(after.sctps_sendfastretrans - before.sctps_sendfastretrans, 0u);
}

// A receiver whose message handler is stuck takes what its channel may hold and lets the rest
// wait at the sender (its window closes); once the handler goes on, every message arrives, in
// order, none lost.
class SlowReceiverPair : public PCPair {
 protected:
  static constexpr uint64_t kLimit = 1024 * 1024;
  void SetUp() override {
    receiveLimit_ = kLimit;
    PCPair::SetUp();
  }
};

TEST_F(SlowReceiverPair, NothingIsLostWhileTheHandlerIsStuck) {
  auto [dc, rdc] = OpenChannel("slow");
  ASSERT_TRUE(dc && rdc);
  // Shared with the handler, which a failed test would leave waiting.
  struct Handler {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<uint32_t> got;
    void Release() {
      std::lock_guard l(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto h = std::make_shared<Handler>();
  struct ReleaseAtExit {
    std::shared_ptr<Handler> h;
    ~ReleaseAtExit() { h->Release(); }
  } atExit{h};
  rdc->OnMessage([h](const DataChannelMessage& m) {
    std::unique_lock l(h->mu);
    h->cv.wait(l, [&] { return h->released; });
    uint32_t seq = 0;
    std::memcpy(&seq, m.data.data(), sizeof seq);
    h->got.push_back(m.data.size() == 16 * 1024 && m.data.back() == uint8_t(seq) ? seq : ~0u);
    h->cv.notify_all();
  });
  // Four times the channel's limit, all taken by the sender's queue at once.
  constexpr uint32_t kMessages = 4 * kLimit / (16 * 1024);
  std::vector<uint8_t> msg(16 * 1024);
  for (uint32_t i = 0; i < kMessages; ++i) {
    std::memcpy(msg.data(), &i, sizeof i);
    std::fill(msg.begin() + sizeof i, msg.end(), uint8_t(i));
    ASSERT_FALSE(dc->Send(msg));
  }
  // The receiver acknowledges more than its channel's limit (the rest sits in SCTP's receive
  // buffer) before the handler goes on, so a receiver that dropped past the limit would have.
  const uint64_t total = uint64_t{kMessages} * msg.size();
  for (int i = 0; i < 2000 && total - dc->BufferedAmount() < kLimit + 256 * 1024; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(total - dc->BufferedAmount(), kLimit + 256 * 1024);
  h->Release();
  std::unique_lock l(h->mu);
  ASSERT_TRUE(h->cv.wait_for(l, 60s, [&] { return h->got.size() == kMessages; }))
      << h->got.size() << " of " << kMessages;
  for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(h->got[i], i);
}

// Frames sent as VP8 RTP arrive whole and in order, in either offer direction.
void SendVideo(const std::shared_ptr<PeerConnection>& sender,
               const std::shared_ptr<PeerConnection>& receiver, bool senderOffers) {
  auto track = std::make_shared<TrackLocalStaticRTP>(
      RTPCodecCapability{"video/VP8", 90000, 0, "", {}}, "video1", "stream1");
  core::Channel<std::shared_ptr<TrackRemote>> got(1);
  receiver->OnTrack([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTPReceiver>) {
    got.TrySend(t);
  });
  ASSERT_TRUE(sender->AddTrack(track));
  if (senderOffers) {
    PCPair::Negotiate(sender, receiver);
  } else {
    ASSERT_TRUE(receiver->AddTransceiverFromKind(RTPCodecType::kVideo));
    PCPair::Negotiate(receiver, sender);
  }
  ASSERT_TRUE(PCPair::WaitConnected(sender));
  ASSERT_EQ(track->BindingCount(), 1u);
  auto payloader = codec::NewPayloader("video/VP8");
  ASSERT_TRUE(payloader);
  auto packetizer = rtp::NewPacketizer(1200, 96, 1, *payloader, rtp::NewRandomSequencer(), 90000);
  auto frames = MakeFrames(30);
  std::atomic<bool> haveTrack{false};
  std::thread writer([&] {
    // Frames sent before the receiver knows the track are lost to it: repeat until it does,
    // then send the whole clip once.
    for (size_t i = 0; !haveTrack && i < 100000; ++i) {
      for (auto& p : packetizer->Packetize(frames[i % frames.size()], 6000)) track->WriteRTP(p);
      std::this_thread::sleep_for(2ms);
    }
    for (const auto& f : frames) {
      for (auto& p : packetizer->Packetize(f, 6000)) track->WriteRTP(p);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto remote = got.ReceiveFor(10s);
  haveTrack = true;
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)->Kind(), RTPCodecType::kVideo);
  EXPECT_EQ((*remote)->ID(), "video1");
  EXPECT_EQ((*remote)->StreamID(), "stream1");
  EXPECT_EQ((*remote)->Codec().Capability.MimeType, "video/VP8");
  codec::VP8FrameAssembler assembler;
  std::vector<std::vector<uint8_t>> received;
  for (;;) {
    auto p = (*remote)->ReadRTPFor(500ms);
    if (!p) break;
    if (auto f = assembler.Push(*p)) received.push_back(f->data);
  }
  writer.join();
  ASSERT_GE(received.size(), frames.size());
  std::vector<std::vector<uint8_t>> tail(received.end() - static_cast<long>(frames.size()), received.end());
  EXPECT_TRUE(tail == frames) << "the last " << frames.size() << " frames differ";
}

// One side of a handshake has its keys before the other has read the last flight, so its first
// packets can reach the peer ahead of the peer's keys; none of them may be lost. Each round
// writes a burst the moment the sender's keys are ready; the race goes either way, hence rounds.
TEST_F(PCPair, MediaSentTheMomentKeysAreReadyArrives) {
  constexpr int kRounds = 8, kPackets = 32;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto sender = NewPC(), receiver = NewPC();
    Trickle(sender, receiver, stopped_);
    Trickle(receiver, sender, stopped_);
    auto track = std::make_shared<TrackLocalStaticRTP>(
        RTPCodecCapability{"video/VP8", 90000, 0, "", {}}, "video1", "stream1");
    core::Channel<std::shared_ptr<TrackRemote>> got(1);
    receiver->OnTrack([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTPReceiver>) { got.TrySend(t); });
    ASSERT_TRUE(sender->AddTrack(track));
    Negotiate(sender, receiver);
    ASSERT_EQ(track->BindingCount(), 1u);
    // Each write waits for the sender's keys, so all go out together once its handshake ends.
    std::vector<std::thread> writers;
    for (int i = 0; i < kPackets; ++i) {
      writers.emplace_back([&track, i] {
        rtp::Packet p;
        p.header.version = 2;
        p.header.sequenceNumber = static_cast<uint16_t>(1000 + i);
        p.header.timestamp = 90000;
        p.payload = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a};
        EXPECT_FALSE(track->WriteRTP(p));
      });
    }
    for (auto& w : writers) w.join();
    auto remote = got.ReceiveFor(10s);
    ASSERT_TRUE(remote);
    std::set<uint16_t> seqs;
    while (seqs.size() < kPackets) {
      auto p = (*remote)->ReadRTPFor(2s);
      if (!p) break;
      seqs.insert(p->header.sequenceNumber);
    }
    sender->Close();
    receiver->Close();
    ASSERT_EQ(seqs.size(), static_cast<size_t>(kPackets)) << "packets lost at the start of the stream";
  }
}

TEST_F(PCPair, VideoFromOfferer) { SendVideo(a_, b_, true); }
TEST_F(PCPair, VideoFromAnswerer) { SendVideo(a_, b_, false); }

TEST_F(PCPair, RenegotiateAddAndRemoveTrack) {
  ASSERT_TRUE(a_->CreateDataChannel("x"));
  Negotiate(a_, b_);
  ASSERT_TRUE(WaitConnected(a_));
  auto track = std::make_shared<TrackLocalStaticRTP>(
      RTPCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio1", "s");
  core::Channel<std::shared_ptr<TrackRemote>> got(1);
  b_->OnTrack([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTPReceiver>) { got.TrySend(t); });
  auto sender = a_->AddTrack(track);
  ASSERT_TRUE(sender);
  Negotiate(a_, b_);
  EXPECT_EQ(track->BindingCount(), 1u);
  rtp::Packet p;
  p.header.sequenceNumber = 1;
  p.header.timestamp = 960;
  p.payload = {1, 2, 3};
  std::shared_ptr<TrackRemote> remote;
  for (int i = 0; i < 200 && !remote; ++i) {
    track->WriteRTP(p);
    ++p.header.sequenceNumber;
    if (auto r = got.ReceiveFor(20ms)) remote = *r;
  }
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Kind(), RTPCodecType::kAudio);
  ASSERT_FALSE(a_->RemoveTrack(*sender));
  EXPECT_EQ(track->BindingCount(), 0u);
  Negotiate(a_, b_);
  // The remote track ends once the section stops sending.
  for (;;) {
    auto r = remote->ReadRTPFor(5s);
    ASSERT_TRUE(r || core::Is(r.error(), ErrEOF)) << r.error().Text();
    if (!r) break;
  }
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string WithoutSimulcast(std::string sdp) {
  std::string out;
  for (size_t at = 0; at < sdp.size();) {
    size_t end = sdp.find("\r\n", at);
    end = end == std::string::npos ? sdp.size() : end + 2;
    std::string line = sdp.substr(at, end - at);
    if (!line.starts_with("a=rid:") && !line.starts_with("a=simulcast:")) out += line;
    at = end;
  }
  return out;
}

// Three layers of one sender: the offer lists them, a layer goes out only while the answer takes
// it, and the receiver tells the layers apart by their RID extension.
TEST_F(PCPair, SimulcastLayersGoOutAsFarAsTheAnswerTakesThem) {
  std::vector<std::shared_ptr<TrackLocalStaticRTP>> layers;
  for (const char* rid : {"q", "h", "f"}) {
    layers.push_back(std::make_shared<TrackLocalStaticRTP>(RTPCodecCapability{"video/VP8", 90000, 0, "", {}},
                                                           "cam", "stream", rid));
  }
  auto sender = a_->AddTrack(layers[0]);
  ASSERT_TRUE(sender);
  ASSERT_FALSE((*sender)->AddEncoding(layers[1]));
  ASSERT_FALSE((*sender)->AddEncoding(layers[2]));
  auto foreign = std::make_shared<TrackLocalStaticRTP>(RTPCodecCapability{"video/VP8", 90000, 0, "", {}},
                                                       "other", "stream", "x");
  EXPECT_TRUE(core::Is((*sender)->AddEncoding(foreign), ErrEncodingEnvelopeMismatch));
  EXPECT_TRUE(core::Is((*sender)->AddEncoding(layers[1]), ErrRIDMismatch));

  struct Case {
    const char* name;
    std::function<std::string(std::string)> answer;
    std::vector<size_t> sent;
  } cases[] = {
      {"taken", [](std::string a) { return a; }, {0, 1, 2}},
      {"one paused", [](std::string a) { return Replace(a, "recv q;h;f", "recv q;~h;f"); }, {0, 2}},
      {"declined", WithoutSimulcast, {0}},
      {"taken again", [](std::string a) { return a; }, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = a_->CreateOffer();
    ASSERT_TRUE(offer);
    EXPECT_NE(offer->SDP.find("a=rid:q send\r\na=rid:h send\r\na=rid:f send\r\na=simulcast:send q;h;f\r\n"),
              std::string::npos)
        << offer->SDP;
    ASSERT_FALSE(a_->SetLocalDescription(*offer));
    ASSERT_FALSE(b_->SetRemoteDescription(*offer));
    auto answer = b_->CreateAnswer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->SDP.find("a=simulcast:recv q;h;f\r\n"), std::string::npos) << answer->SDP;
    ASSERT_FALSE(b_->SetLocalDescription(*answer));
    ASSERT_FALSE(a_->SetRemoteDescription({SDPType::kAnswer, c.answer(answer->SDP)}));
    const auto params = (*sender)->GetParameters();
    ASSERT_EQ(params.Encodings.size(), 3u);
    for (size_t i = 0; i < layers.size(); ++i) {
      const bool sent = std::find(c.sent.begin(), c.sent.end(), i) != c.sent.end();
      EXPECT_EQ(layers[i]->BindingCount(), sent ? 1u : 0u) << layers[i]->RID();
      EXPECT_EQ(params.Encodings[i].Active, sent) << layers[i]->RID();
    }
  }

  ASSERT_TRUE(WaitConnected(a_));
  std::mutex mu;
  std::map<std::string, std::string> arrived;  // RID -> track ID
  b_->OnTrack([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTPReceiver>) {
    std::lock_guard lock(mu);
    arrived[t->RID()] = t->ID();
  });
  uint8_t midID = 0, ridID = 0;
  for (const auto& e : (*sender)->GetParameters().HeaderExtensions) {
    if (e.URI == kSDESMidURI) midID = static_cast<uint8_t>(e.ID);
    if (e.URI == kSDESRTPStreamIDURI) ridID = static_cast<uint8_t>(e.ID);
  }
  ASSERT_NE(midID, 0);
  ASSERT_NE(ridID, 0);
  const std::string mid = a_->GetTransceivers()[0]->Mid();
  auto bytes = [](const std::string& v) { return std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()); };
  for (uint16_t seq = 1; seq < 500; ++seq) {
    {
      std::lock_guard lock(mu);
      if (arrived.size() == 3) break;
    }
    for (const auto& layer : layers) {
      rtp::Packet p;
      p.header.sequenceNumber = seq;
      p.header.timestamp = seq * 3000u;
      p.header.marker = true;
      ASSERT_FALSE(p.header.SetExtension(midID, bytes(mid)));
      ASSERT_FALSE(p.header.SetExtension(ridID, bytes(layer->RID())));
      p.payload = {0x10, 0x00, 0x01};
      layer->WriteRTP(p);
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(arrived, (std::map<std::string, std::string>{{"f", "cam"}, {"h", "cam"}, {"q", "cam"}}));
}

// A layer of a simulcast track that runs a hook while it is being bound, and keeps its binding.
class HookedLayer final : public TrackLocal {
 public:
  HookedLayer(std::string rid, std::function<void()> onBind) : rid_(std::move(rid)), onBind_(std::move(onBind)) {}
  core::Result<RTPCodecParameters> Bind(const std::shared_ptr<TrackLocalContext>& ctx) override {
    auto chosen = ChooseCodec(RTPCodecCapability{"video/VP8", 90000, 0, "", {}}, ctx->CodecParameters());
    if (!chosen) return chosen;
    {
      std::lock_guard lock(mu_);
      ctx_ = ctx;
    }
    if (onBind_) onBind_();
    return chosen;
  }
  core::Error Unbind(const std::shared_ptr<TrackLocalContext>&) override { return {}; }
  std::string ID() const override { return "cam"; }
  std::string RID() const override { return rid_; }
  std::string StreamID() const override { return "stream"; }
  RTPCodecType Kind() const override { return RTPCodecType::kVideo; }
  std::shared_ptr<TrackLocalContext> Context() {
    std::lock_guard lock(mu_);
    return ctx_;
  }

 private:
  std::string rid_;
  std::function<void()> onBind_;
  std::mutex mu_;
  std::shared_ptr<TrackLocalContext> ctx_;
};

bool HasPLI(std::span<const uint8_t> compound, uint32_t ssrc) {
  auto pkts = rtcp::Unmarshal(compound);
  if (!pkts) return false;
  return std::any_of(pkts->begin(), pkts->end(), [&](const rtcp::Packet& p) {
    const auto* pli = std::get_if<rtcp::PictureLossIndication>(&p);
    return pli && pli->mediaSSRC == ssrc;
  });
}

// RTCP about a stream that is already sending reaches its track, even while the sender is still
// binding its other layers: a key-frame request answering a stream's first packets is not lost.
TEST_F(PCPair, RTCPForALayerReachesItsTrackWhileTheNextLayerBinds) {
  ASSERT_TRUE(a_->CreateDataChannel("x"));
  Negotiate(a_, b_);
  ASSERT_TRUE(WaitConnected(a_));
  ASSERT_TRUE(WaitConnected(b_));

  core::Channel<int> senderHeard(1);
  uint32_t firstSSRC = 0;
  auto first = std::make_shared<HookedLayer>("q", nullptr);
  // While the second layer binds, the first one sends; the peer asks it for a key frame, and the
  // connection has read the request (its sender hears it) before the binding goes on.
  auto second = std::make_shared<HookedLayer>("h", [&] {
    ASSERT_FALSE(b_->WriteRTCP({rtcp::PictureLossIndication{0, firstSSRC}}));
    EXPECT_EQ(senderHeard.ReceiveFor(10s), 1) << "the request never reached the sender";
  });
  auto sender = a_->AddTrack(first);
  ASSERT_TRUE(sender);
  ASSERT_FALSE((*sender)->AddEncoding(second));
  firstSSRC = (*sender)->GetParameters().Encodings[0].SSRC;
  std::thread senderReader([s = *sender, &senderHeard, firstSSRC] {
    std::array<uint8_t, 1500> buf;
    while (auto n = s->Read(buf)) {
      if (HasPLI(std::span(buf.data(), *n), firstSSRC)) senderHeard.TrySend(1);
    }
  });
  Negotiate(a_, b_);

  auto ctx = first->Context();
  ASSERT_TRUE(ctx);
  core::Channel<int> trackHeard(1);
  std::thread trackReader([reader = ctx->GetRTCPReader(), &trackHeard, firstSSRC] {
    std::array<uint8_t, 1500> buf;
    while (auto n = reader->Read(buf)) {
      if (HasPLI(std::span(buf.data(), *n), firstSSRC)) trackHeard.TrySend(1);
    }
  });
  EXPECT_EQ(trackHeard.ReceiveFor(5s), 1) << "the track never heard the request";
  a_->Close();
  senderReader.join();
  trackReader.join();
}

TEST_F(PCPair, ICERestartKeepsDataFlowing) {
  auto dc = a_->CreateDataChannel("chat");
  ASSERT_TRUE(dc);
  core::Channel<std::shared_ptr<DataChannel>> remote(1);
  b_->OnDataChannel([&](std::shared_ptr<DataChannel> ch) { remote.TrySend(ch); });
  Negotiate(a_, b_);
  auto rdc = remote.ReceiveFor(10s);
  ASSERT_TRUE(rdc);
  core::Channel<std::string> atB(64);
  (*rdc)->OnMessage([&](const DataChannelMessage& m) {
    atB.TrySend(std::string(m.data.begin(), m.data.end()));
  });
  std::string ufrag = a_->LocalDescription()->Unmarshal()->Media[0].IceUfrag;
  Negotiate(a_, b_, OfferOptions{true});
  EXPECT_NE(a_->LocalDescription()->Unmarshal()->Media[0].IceUfrag, ufrag);
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE((*dc)->SendText("m" + std::to_string(i)));
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(atB.ReceiveFor(10s), "m" + std::to_string(i));
  EXPECT_EQ(a_->GetConnectionState(), PeerConnectionState::kConnected);
}

TEST_F(PCPair, SignallingStatesAndRollback) {
  ASSERT_TRUE(a_->AddTransceiverFromKind(RTPCodecType::kAudio));
  auto offer = a_->CreateOffer();
  ASSERT_TRUE(offer);
  EXPECT_TRUE(core::Is(a_->CreateAnswer().error(), ErrNoRemoteDescription));
  ASSERT_FALSE(a_->SetLocalDescription(*offer));
  EXPECT_EQ(a_->GetSignalingState(), SignalingState::kHaveLocalOffer);
  EXPECT_TRUE(core::Is(a_->SetLocalDescription({SDPType::kAnswer, offer->SDP}), ErrInvalidState));
  ASSERT_FALSE(a_->SetLocalDescription({SDPType::kRollback, ""}));
  EXPECT_EQ(a_->GetSignalingState(), SignalingState::kStable);
  EXPECT_FALSE(a_->CurrentRemoteDescription());
  ASSERT_FALSE(a_->Close());
  EXPECT_TRUE(core::Is(a_->CreateOffer().error(), ErrConnectionClosed));
  EXPECT_EQ(a_->GetICEConnectionState(), ICEConnectionState::kClosed);
}

TEST_F(PCPair, MalformedRemoteDescriptionChangesNothing) {
  EXPECT_TRUE(b_->SetRemoteDescription({SDPType::kOffer, "v=0\r\nnonsense"}));
  EXPECT_EQ(b_->GetSignalingState(), SignalingState::kStable);
  EXPECT_FALSE(b_->RemoteDescription());
}

}  // namespace
}  // namespace webrtc
