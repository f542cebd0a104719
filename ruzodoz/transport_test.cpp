/*
 * Exercises PCTransport with real peer connections over loopback. Most tests use Pair, which joins
 * a publisher and a subscriber: an offer is recorded in a channel and, unless autoAnswer is off,
 * delivered to the subscriber, whose settle callback makes the answer and applies it to the
 * publisher. HeldStunServer withholds its responses to keep ICE gathering open for as long as a
 * test needs, so the postponed restarts can be observed. The remaining tests check codec sections,
 * interceptor selection, RTT routing and retransmission on transports built from varied
 * parameters.
 */
#include "ruzodoz/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "core/channel.h"
#include "core/task.h"
#include "webrtc/pc/track_local.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using webrtc::ICEGatheringState;
using webrtc::SDPType;
using webrtc::SessionDescription;
using webrtc::SignalingState;

// Polls every 5 ms. The last call after the bound counts a condition that came true during the
// final sleep.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Reads the credential from the media sections and returns the first found, or "" when the text
// does not parse or no section has one. Tests compare two results to tell a restart from an
// ordinary offer.
std::string Ufrag(const SessionDescription& sd) {
  auto parsed = sd.Unmarshal();
  if (!parsed) return "";
  for (const auto& m : parsed->Media) {
    if (!m.IceUfrag.empty()) return m.IceUfrag;
  }
  return "";
}

// Bitwise CRC-32 as STUN's FINGERPRINT uses it: starts from all ones and is inverted at the end.
uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    // 0 - (crc & 1) is all ones for a set low bit and zero otherwise, so the polynomial is applied
    // without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A STUN server on 127.0.0.1 that can withhold its binding responses, so that the ICE gathering
// of a connection using it stays "gathering" until the test lets it finish.
class HeldStunServer {
 public:
  HeldStunServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Port 0 in the bind lets the system choose a free port; it is read back here because URL()
    // needs it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since Run uses the socket at once.
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  // The thread is joined before the socket closes, so Run never polls a closed descriptor; its 10
  // ms poll bounds the wait.
  ~HeldStunServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  // Run sees the change within one poll and answers what it has kept, then replies to later
  // requests as they come.
  void Release() { hold_ = false; }
  int Requests() const { return requests_; }

 private:
  struct Pending {
    sockaddr_in from;
    std::array<uint8_t, 12> txid;
  };

  // The list of held requests is local to this thread and needs no lock; only the flag and the
  // counter are shared with the test, as atomics.
  void Run(std::stop_token st) {
    std::vector<Pending> pending;
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Takes only binding requests: at least the 20-byte STUN header, with message type 0x0001.
        // The transaction id is bytes 8 to 19 and must be echoed for the client to match the
        // response.
        if (n >= 20 && buf[0] == 0x00 && buf[1] == 0x01) {
          Pending q{from, {}};
          std::copy(buf + 8, buf + 20, q.txid.begin());
          pending.push_back(q);
          // Counts retransmissions too, so tests rely only on it being above zero.
          ++requests_;
        }
      }
      // While held, requests pile up and the client goes on waiting, which is what keeps gathering
      // open.
      if (hold_) continue;
      for (const auto& q : pending) Reply(q);
      pending.clear();
    }
  }

  // A binding success response: XOR-MAPPED-ADDRESS of the asker, then FINGERPRINT.
  void Reply(const Pending& q) {
    // 40 bytes: the header, 12 for the address attribute and 8 for the fingerprint. The length
    // field leaves out the header, so it is 20.
    std::array<uint8_t, 20 + 12 + 8> m{};
    const uint16_t bodyLen = 12 + 8;
    m[0] = 0x01, m[1] = 0x01, m[2] = uint8_t(bodyLen >> 8), m[3] = uint8_t(bodyLen);
    m[4] = 0x21, m[5] = 0x12, m[6] = 0xA4, m[7] = 0x42;
    std::copy(q.txid.begin(), q.txid.end(), m.begin() + 8);
    uint16_t port = ntohs(q.from.sin_port) ^ 0x2112;
    uint32_t addr = ntohl(q.from.sin_addr.s_addr) ^ 0x2112A442u;
    const uint8_t xma[12] = {0x00, 0x20, 0, 8, 0, 0x01, uint8_t(port >> 8), uint8_t(port),
                             uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    std::copy(std::begin(xma), std::end(xma), m.begin() + 20);
    // The checksum covers the 32 bytes before the fingerprint attribute. The length field must
    // already include that attribute, which is why it was filled in with the final value.
    uint32_t fp = Crc32(std::span<const uint8_t>(m.data(), 32)) ^ 0x5354554Eu;
    const uint8_t fpa[8] = {0x80, 0x28, 0, 4, uint8_t(fp >> 24), uint8_t(fp >> 16), uint8_t(fp >> 8), uint8_t(fp)};
    std::copy(std::begin(fpa), std::end(fpa), m.begin() + 32);
    ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> hold_{true};
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// The thread and time are taken inside the offer callback, so tests can check where and when an
// offer was made and not when it was read.
struct Offer {
  SessionDescription sd;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
};

PCTransportParams LoopbackParams(bool sender) {
  PCTransportParams p;
  p.IsSender = sender;
  p.LocalAddresses = {"127.0.0.1"};
  return p;
}

// A publisher transport that offers and a subscriber transport that answers, trickling their
// candidates to each other. Callbacks hold it weakly, so late stack events touch nothing freed.
struct Pair : std::enable_shared_from_this<Pair> {
  std::shared_ptr<PCTransport> pub, sub;
  std::shared_ptr<core::MemoryLogSink> pubLog = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<core::MemoryLogSink> subLog = std::make_shared<core::MemoryLogSink>();
  core::Channel<Offer> offers{32};
  // Turned off, offers are only recorded and the test decides with Deliver when, or whether, one
  // is answered.
  std::atomic<bool> autoAnswer{true};
  // Counted once the answer is the subscriber's local description, before the publisher gets it.
  std::atomic<int> answers{0};

  // Wires both directions before anything is negotiated, so no early offer or candidate is missed.
  // Returns null when either transport cannot be built, hence the ASSERT_TRUE on the pair in the
  // tests.
  static std::shared_ptr<Pair> Make(PCTransportParams pubParams = LoopbackParams(true),
                                    PCTransportParams subParams = LoopbackParams(false)) {
    auto p = std::make_shared<Pair>();
    auto pub = NewPCTransport(std::move(pubParams));
    auto sub = NewPCTransport(std::move(subParams));
    EXPECT_TRUE(pub && sub);
    if (!pub || !sub) return nullptr;
    p->pub = *pub;
    p->sub = *sub;
    p->pub->SetLogger(core::Logger(p->pubLog));
    p->sub->SetLogger(core::Logger(p->subLog));
    std::weak_ptr<Pair> weak = p;
    p->pub->OnOffer([weak](const SessionDescription& sd) {
      auto self = weak.lock();
      if (!self) return;
      self->offers.TrySend(Offer{sd, std::this_thread::get_id(), std::chrono::steady_clock::now()});
      // This callback runs under the publisher's lock, and Deliver ends in the publisher's
      // SetRemoteDescription, which takes that lock. Answering on the same task would deadlock.
      if (self->autoAnswer) core::Go([self, sd] { (void)self->Deliver(sd); });
    });
    // Runs on the task that called Deliver. The publisher's result is returned through the
    // subscriber's SetRemoteDescription, so Deliver reports a failure anywhere in the round trip.
    p->sub->OnRemoteDescriptionSettled([weak]() -> core::Error {
      auto self = weak.lock();
      if (!self) return {};
      auto pc = self->sub->PeerConnection();
      auto answer = pc->CreateAnswer();
      if (!answer) return answer.error();
      if (auto err = pc->SetLocalDescription(*answer)) return err;
      ++self->answers;
      return self->pub->SetRemoteDescription(*answer);
    });
    Trickle(p->pub, p->sub);
    Trickle(p->sub, p->pub);
    // Gives the first offer an application section, so that there is something to negotiate and an
    // ICE connection to set up without any media track.
    EXPECT_TRUE(p->pub->PeerConnection()->CreateDataChannel("_reliable"));
    return p;
  }

  static void Trickle(const std::shared_ptr<PCTransport>& from, const std::shared_ptr<PCTransport>& to) {
    std::weak_ptr<PCTransport> weak = to;
    from->PeerConnection()->OnICECandidate([weak](std::optional<webrtc::ICECandidate> c) {
      // The empty optional that ends gathering is passed over. Errors are dropped, since a
      // candidate may arrive after the other side has closed.
      if (auto t = weak.lock(); t && c) (void)t->AddICECandidate(c->ToJSON());
    });
  }

  core::Error Deliver(const SessionDescription& offer) { return sub->SetRemoteDescription(offer); }

  std::optional<Offer> NextOffer(std::chrono::milliseconds bound = 10s) { return offers.ReceiveFor(bound); }

  // Meaningful after NextOffer: an offer is handed out only once it is the local description, so
  // stable then means answered. Before any offer the publisher is stable too.
  bool WaitStable() {
    return WaitUntil([&] { return pub->PeerConnection()->GetSignalingState() == SignalingState::kStable; });
  }
  bool WaitConnected() { return WaitUntil([&] { return pub->IsConnected() && sub->IsConnected(); }, 20s); }

  void Close() {
    if (pub) pub->Close();
    if (sub) sub->Close();
  }
};

class TransportTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so the connections are closed however the test ended.
  void TearDown() override {
    if (p_) p_->Close();
  }
  std::shared_ptr<Pair> p_;
};

TEST_F(TransportTest, BurstOfNegotiateGivesOneOfferAfterTheLast) {
  // The calls must come within the 20 ms debounce of each other. A run that the scheduler
  // stretched past it is no burst, so it is made again on a fresh pair.
  std::chrono::steady_clock::time_point last;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "never three calls within the debounce";
    if (p_) p_->Close();
    p_ = Pair::Make();
    ASSERT_TRUE(p_);
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      if (i > 0) std::this_thread::sleep_for(2ms);
      // Taken just before the call, so the time measured from it to the offer cannot come out
      // shorter than the debounce itself.
      last = std::chrono::steady_clock::now();
      p_->pub->Negotiate();
    }
    // The 5 ms below the debounce leave room for the last call to take effect after its timestamp.
    if (last - first < 15ms) break;
  }
  auto offer = p_->NextOffer();
  ASSERT_TRUE(offer);
  EXPECT_GE(offer->at - last, 20ms);
  EXPECT_NE(offer->thread, std::this_thread::get_id());
  // 300 ms is fifteen debounce intervals, long enough for a second offer to show up.
  EXPECT_FALSE(p_->NextOffer(300ms)) << "a burst must make one offer";
  EXPECT_EQ(p_->pubLog->Find("starting to negotiate").size(), 1u);
  auto created = p_->pubLog->Find("create offer");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Field("offer"), offer->sd.SDP);
}

// Two requests are made behind an unanswered offer, one through the debouncer and one direct. Both
// only set the same flag, so a single offer must follow the answer.
TEST_F(TransportTest, OfferIsHeldBackUntilTheAnswerThenExactlyOneFollows) {
  p_ = Pair::Make();
  ASSERT_TRUE(p_);
  EXPECT_FALSE(p_->pub->IsConnected());
  EXPECT_TRUE(core::Is(p_->pub->GetSelectedCandidatePair().error(), ErrNoSCTP));
  p_->autoAnswer = false;

  p_->pub->Negotiate();
  auto first = p_->NextOffer();
  ASSERT_TRUE(first);
  EXPECT_EQ(p_->pub->PeerConnection()->GetSignalingState(), SignalingState::kHaveLocalOffer);
  p_->pub->Negotiate();
  // A core::Error is true when it holds a failure, so EXPECT_FALSE asserts success: a held-back
  // request is not an error.
  EXPECT_FALSE(p_->pub->createAndSendOffer());
  EXPECT_FALSE(p_->NextOffer(300ms)) << "no offer while one is unanswered";

  ASSERT_FALSE(p_->Deliver(first->sd));
  auto follow = p_->NextOffer();
  ASSERT_TRUE(follow) << "the held-back offer follows the answer";
  EXPECT_NE(follow->thread, std::this_thread::get_id()) << "made on a task of its own";
  EXPECT_FALSE(p_->NextOffer(300ms)) << "two held-back requests make one offer";

  // Automatic answers are still off, so the follow-up offer has to be delivered by hand before the
  // connection can settle.
  ASSERT_FALSE(p_->Deliver(follow->sd));
  ASSERT_TRUE(p_->WaitStable());
  ASSERT_TRUE(p_->WaitConnected());
  auto pair = p_->pub->GetSelectedCandidatePair();
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->Local.Address, "127.0.0.1");

  ASSERT_FALSE(p_->pub->Close());
  EXPECT_FALSE(p_->pub->IsConnected());
  EXPECT_TRUE(core::Is(p_->pub->createAndSendOffer(), ErrAborted));
  EXPECT_EQ(ErrAborted.Text(), "operation was aborted");
  EXPECT_EQ(p_->pubLog->Find("aborting Offer since transport is closed").size(), 1u);
}

// With no offer callback the request returns before anything is created. Had it set a local
// description, nobody could send it and the connection would be stuck waiting for an answer.
TEST_F(TransportTest, OfferWithoutCallbackDoesNothing) {
  auto t = NewPCTransport(LoopbackParams(true));
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->PeerConnection()->CreateDataChannel("x"));
  EXPECT_FALSE((*t)->createAndSendOffer());
  EXPECT_FALSE((*t)->createAndSendOffer(webrtc::OfferOptions{.ICERestart = true}));
  EXPECT_EQ((*t)->PeerConnection()->GetSignalingState(), SignalingState::kStable);
  EXPECT_FALSE((*t)->PeerConnection()->LocalDescription());
  (*t)->Close();
}

TEST(ICEStateIsConnected, OnlyConnectedAndCompleted) {
  using S = webrtc::ICEConnectionState;
  const std::pair<S, bool> cases[] = {{S::kNew, false},      {S::kChecking, false},     {S::kConnected, true},
                                      {S::kCompleted, true}, {S::kDisconnected, false}, {S::kFailed, false},
                                      {S::kClosed, false}};
  for (auto [state, want] : cases) EXPECT_EQ(ICEStateIsConnected(state), want) << ICEConnectionStateName(state);
}

// The publisher gathers through the held STUN server, so gathering is open until Release. The
// restart must be remembered across an ordinary offer and then be made exactly once.
TEST_F(TransportTest, ICERestartWaitsForGatheringToComplete) {
  HeldStunServer stun;
  auto params = LoopbackParams(true);
  params.Configuration.ICEServers = {{{stun.URL()}, "", ""}};
  p_ = Pair::Make(params);
  ASSERT_TRUE(p_);
  p_->pub->Negotiate();
  auto first = p_->NextOffer();
  ASSERT_TRUE(first);
  ASSERT_TRUE(p_->WaitStable());
  // A request at the server proves that gathering has reached the step which is being held; the
  // state checked next cannot complete on its own meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return stun.Requests() > 0; }));
  ASSERT_EQ(p_->pub->PeerConnection()->GetICEGatheringState(), ICEGatheringState::kGathering);

  EXPECT_FALSE(p_->pub->createAndSendOffer(webrtc::OfferOptions{.ICERestart = true}));
  EXPECT_FALSE(p_->NextOffer(300ms)) << "the restart waits for gathering";

  // An ordinary offer in the meantime keeps the restart pending.
  p_->pub->Negotiate();
  auto ordinary = p_->NextOffer();
  ASSERT_TRUE(ordinary);
  // An unchanged ufrag shows that this offer did not carry the restart.
  EXPECT_EQ(Ufrag(ordinary->sd), Ufrag(first->sd));
  ASSERT_TRUE(p_->WaitStable());
  EXPECT_TRUE(p_->pubLog->Find("restarting ICE after ICE gathering").empty());

  stun.Release();
  auto restart = p_->NextOffer();
  ASSERT_TRUE(restart) << "the restart is made once gathering completes";
  EXPECT_NE(Ufrag(restart->sd), Ufrag(first->sd));
  EXPECT_EQ(p_->pubLog->Find("restarting ICE after ICE gathering").size(), 1u);
  // The first request returned before this log line, so only the one made after gathering reaches
  // it.
  EXPECT_EQ(p_->pubLog->Find("restarting ICE").size(), 1u);
  ASSERT_TRUE(p_->WaitStable());
  ASSERT_TRUE(p_->WaitConnected());
  EXPECT_FALSE(p_->NextOffer(200ms));
}

// The unanswered offer adds an audio section that the last answer does not have. Ending it with
// that old answer may be refused, and the restart offer must still go out and carry the new
// section.
TEST_F(TransportTest, ICERestartWithUnansweredOfferThatAddedMedia) {
  p_ = Pair::Make();
  ASSERT_TRUE(p_);
  p_->pub->Negotiate();
  auto first = p_->NextOffer();
  ASSERT_TRUE(first);
  ASSERT_TRUE(p_->WaitStable());
  ASSERT_TRUE(p_->WaitConnected());

  p_->autoAnswer = false;
  auto track = std::make_shared<webrtc::TrackLocalStaticRTP>(
      webrtc::RTPCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "mic", "s");
  ASSERT_TRUE(p_->pub->PeerConnection()->AddTrack(track));
  p_->pub->Negotiate();
  auto unanswered = p_->NextOffer();
  ASSERT_TRUE(unanswered);
  // Adding a track can start no restart while gathering runs: the request below would be postponed
  // and not take the path under test.
  ASSERT_TRUE(WaitUntil([&] {
    return p_->pub->PeerConnection()->GetICEGatheringState() != ICEGatheringState::kGathering;
  }));
  ASSERT_EQ(p_->pub->PeerConnection()->GetSignalingState(), SignalingState::kHaveLocalOffer);

  ASSERT_FALSE(p_->pub->createAndSendOffer(webrtc::OfferOptions{.ICERestart = true}));
  // The direct call runs the callback before it returns, so the offer is already in the channel
  // and a short bound suffices.
  auto restart = p_->NextOffer(1s);
  ASSERT_TRUE(restart) << "made at once";
  EXPECT_NE(Ufrag(restart->sd), Ufrag(first->sd));
  EXPECT_NE(restart->sd.SDP.find("m=audio"), std::string::npos) << "the new section is kept";
  ASSERT_FALSE(p_->Deliver(restart->sd));
  ASSERT_TRUE(p_->WaitStable());
  ASSERT_TRUE(p_->WaitConnected());
  bool audio = false;
  for (const auto& t : p_->sub->PeerConnection()->GetTransceivers()) {
    audio |= t->Kind() == webrtc::RTPCodecType::kAudio;
  }
  EXPECT_TRUE(audio);
  // The binding appears only when the audio section was really negotiated, not merely present in
  // the offer's text.
  EXPECT_TRUE(WaitUntil([&] { return track->BindingCount() == 1; })) << "the audio track is sent";
}

// Here the subscriber uses the held server. An offer with a known credential is applied at once,
// two restart offers are parked one after the other, and only the second may be applied when
// gathering ends.
TEST_F(TransportTest, RemoteRestartOfferIsParkedWhileGathering) {
  HeldStunServer stun;
  auto params = LoopbackParams(false);
  params.Configuration.ICEServers = {{{stun.URL()}, "", ""}};
  p_ = Pair::Make(LoopbackParams(true), params);
  ASSERT_TRUE(p_);
  auto subPC = p_->sub->PeerConnection();
  auto pubPC = p_->pub->PeerConnection();

  p_->pub->Negotiate();
  ASSERT_TRUE(p_->NextOffer());
  ASSERT_TRUE(p_->WaitStable());
  ASSERT_TRUE(WaitUntil([&] { return stun.Requests() > 0; }));
  ASSERT_EQ(subPC->GetICEGatheringState(), ICEGatheringState::kGathering);

  // Same credential: an ordinary renegotiation, applied at once even while gathering.
  auto track = std::make_shared<webrtc::TrackLocalStaticRTP>(
      webrtc::RTPCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "mic", "s");
  ASSERT_TRUE(pubPC->AddTrack(track));
  p_->pub->Negotiate();
  auto same = p_->NextOffer();
  ASSERT_TRUE(same);
  ASSERT_TRUE(p_->WaitStable());
  EXPECT_EQ(subPC->CurrentRemoteDescription()->SDP, same->sd.SDP);
  EXPECT_TRUE(p_->subLog->Find("remote offer restart ice while ice gathering").empty());

  p_->autoAnswer = false;
  // The publisher must have finished gathering, or it would postpone its own restart and there
  // would be no offer to deliver.
  auto waitPubGathered = [&] {
    return WaitUntil([&] { return pubPC->GetICEGatheringState() != ICEGatheringState::kGathering; });
  };
  ASSERT_TRUE(waitPubGathered());
  ASSERT_FALSE(p_->pub->createAndSendOffer(webrtc::OfferOptions{.ICERestart = true}));
  auto restart1 = p_->NextOffer();
  ASSERT_TRUE(restart1);
  ASSERT_FALSE(p_->Deliver(restart1->sd));
  EXPECT_EQ(p_->subLog->Find("remote offer restart ice while ice gathering").size(), 1u);
  EXPECT_EQ(subPC->CurrentRemoteDescription()->SDP, same->sd.SDP) << "parked, not applied";

  ASSERT_TRUE(waitPubGathered());
  // The first restart offer was parked and got no answer, so the publisher still has a local
  // offer. This request has to end that offer before it can make a new one.
  ASSERT_FALSE(p_->pub->createAndSendOffer(webrtc::OfferOptions{.ICERestart = true}));
  auto restart2 = p_->NextOffer();
  ASSERT_TRUE(restart2);
  EXPECT_NE(Ufrag(restart2->sd), Ufrag(restart1->sd));
  ASSERT_FALSE(p_->Deliver(restart2->sd));
  EXPECT_EQ(p_->subLog->Find("remote offer restart ice while ice gathering").size(), 2u);
  // Read while both restarts are parked; exactly one more answer afterwards proves that the first
  // was replaced and not applied in turn.
  int answersBefore = p_->answers;

  stun.Release();
  ASSERT_TRUE(WaitUntil([&] { return subPC->CurrentRemoteDescription()->SDP == restart2->sd.SDP; }))
      << "the last parked offer is applied when gathering completes";
  ASSERT_TRUE(p_->WaitStable());
  EXPECT_EQ(p_->answers, answersBefore + 1);
  EXPECT_EQ(p_->subLog->Find("accept remote restart ice offer after ICE gathering").size(), 1u);
  EXPECT_TRUE(p_->subLog->Find("could not accept remote restart ICE offer").empty());
  ASSERT_TRUE(p_->WaitConnected());
}

// The offer has neither ice-ufrag nor ice-pwd. It fails in the restart check, before the
// connection sees it, so there is no remote description and the settle callback does not run.
TEST_F(TransportTest, RemoteOfferWithoutCredentialIsRefused) {
  p_ = Pair::Make();
  ASSERT_TRUE(p_);
  SessionDescription bad{SDPType::kOffer,
                         "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                         "a=mid:0\r\na=sctp-port:5000\r\n"};
  auto err = p_->sub->SetRemoteDescription(bad);
  EXPECT_TRUE(err);
  EXPECT_EQ(p_->subLog->Find("check remote offer restart ICE failed").size(), 1u);
  EXPECT_FALSE(p_->sub->PeerConnection()->RemoteDescription());
  EXPECT_EQ(p_->answers, 0);
}

TEST_F(TransportTest, QueuedCandidatesAreAddedInOrderAndBadOnesDropped) {
  p_ = Pair::Make();
  ASSERT_TRUE(p_);
  p_->autoAnswer = false;
  const webrtc::ICECandidateInit bad1{"candidate:bad one", std::string("0"), 0, std::nullopt};
  const webrtc::ICECandidateInit bad2{"candidate:bad two", std::string("0"), 0, std::nullopt};
  // Succeeds although the text is malformed: before a remote description a candidate is only
  // queued, and its error shows up when the queue is drained.
  ASSERT_FALSE(p_->sub->AddICECandidate(bad1));
  p_->pub->Negotiate();
  auto offer = p_->NextOffer();
  ASSERT_TRUE(offer);
  // Once the publisher has gathered, its good candidates have been trickled, so they sit in the
  // queue between the two bad ones. Connecting then proves that the first bad one did not stop the
  // loop.
  ASSERT_TRUE(WaitUntil([&] {
    return p_->pub->PeerConnection()->GetICEGatheringState() == ICEGatheringState::kComplete;
  }));
  ASSERT_FALSE(p_->sub->AddICECandidate(bad2));

  // The description went in: one refused candidate must not hold back the answer.
  EXPECT_FALSE(p_->Deliver(offer->sd));
  EXPECT_EQ(p_->answers, 1);
  ASSERT_TRUE(p_->WaitStable());
  auto dropped = p_->subLog->Find("could not add queued ICE candidate");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].Field("candidate"), bad1.Candidate);
  EXPECT_EQ(dropped[1].Field("candidate"), bad2.Candidate);
  ASSERT_TRUE(p_->WaitConnected()) << "the good candidates were added";

  // Now added at once, so its error comes straight back, and the queue was emptied.
  EXPECT_TRUE(p_->sub->AddICECandidate(bad1));
  p_->autoAnswer = true;
  // The new transceiver brings a second description to the subscriber. Had the queue been kept,
  // the two bad candidates would be logged again and the count would be four.
  ASSERT_TRUE(p_->pub->PeerConnection()->AddTransceiverFromKind(webrtc::RTPCodecType::kVideo));
  p_->pub->Negotiate();
  ASSERT_TRUE(p_->NextOffer());
  ASSERT_TRUE(p_->WaitStable());
  EXPECT_EQ(p_->subLog->Find("could not add queued ICE candidate").size(), 2u);
}

// GetLocalOffer must leave the connection untouched; SetLocalOffer applies the offer later.
TEST_F(TransportTest, LocalOfferForAJoin) {
  p_ = Pair::Make();
  ASSERT_TRUE(p_);
  auto offer = p_->pub->GetLocalOffer();
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_EQ(offer->Type, SDPType::kOffer);
  EXPECT_FALSE(p_->pub->PeerConnection()->LocalDescription());
  auto got = p_->pubLog->Find("get offer");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Field("offer"), offer->SDP);
  // An answer is not valid while the connection is stable. SetLocalOffer returns nothing, so the
  // log line is the only trace of the refusal.
  p_->pub->SetLocalOffer({SDPType::kAnswer, offer->SDP});
  EXPECT_EQ(p_->pubLog->Find("could not set local description offer").size(), 1u);
  p_->pub->SetLocalOffer(*offer);
  EXPECT_EQ(p_->pub->PeerConnection()->GetSignalingState(), SignalingState::kHaveLocalOffer);
  EXPECT_EQ(p_->pubLog->Find("could not set local description offer").size(), 1u);
  p_->pub->Close();
  // A closed connection cannot create an offer, and the failure is both returned and logged.
  EXPECT_TRUE(p_->pub->GetLocalOffer().error());
  EXPECT_EQ(p_->pubLog->Find("could not get offer").size(), 1u);
}

// The m-section a codec lands in, and the feedback and extensions around it.
struct CodecCase {
  const char* name;
  std::vector<webrtc::RTPCodecParameters> codecs;
  std::vector<std::string> videoHas, audioHas, videoLacks, audioLacks;
};

// Cuts one media section, from its m-line to just before the next or to the end of the text. The
// search starts one character on, and "" means the kind is absent.
std::string Section(const std::string& sdp, const std::string& kind) {
  auto at = sdp.find("m=" + kind);
  if (at == std::string::npos) return "";
  auto end = sdp.find("\r\nm=", at + 1);
  return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// "Video/VP9" has a capital letter, so it is registered as audio: payload 98 must appear in the
// audio section, and without NACK feedback, which is registered for video alone.
TEST(PCTransportCodecs, KindByExactVideoPrefix) {
  using webrtc::RTPCodecParameters;
  const CodecCase cases[] = {
      {"defaults", {}, {"VP8/90000", "nack", "nack pli", "transport-cc"}, {"opus/48000", "transport-cc"}, {}, {}},
      {"given",
       {RTPCodecParameters{{"video/VP8", 90000, 0, "", {}}, 96}, RTPCodecParameters{{"Video/VP9", 90000, 0, "", {}}, 98},
        RTPCodecParameters{{"audio/opus", 48000, 2, "", {}}, 111}},
       {"a=rtpmap:96 VP8/90000", "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 transport-cc"},
       {"a=rtpmap:98 VP9/90000", "a=rtpmap:111 opus/48000", "a=rtcp-fb:111 transport-cc"},
       {"VP9", "opus"},
       {"VP8", "a=rtcp-fb:98 nack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = LoopbackParams(true);
    params.Codecs = c.codecs;
    auto t = NewPCTransport(params);
    ASSERT_TRUE(t) << t.error().Text();
    auto pc = (*t)->PeerConnection();
    ASSERT_TRUE(pc->AddTransceiverFromKind(webrtc::RTPCodecType::kVideo));
    ASSERT_TRUE(pc->AddTransceiverFromKind(webrtc::RTPCodecType::kAudio));
    auto offer = (*t)->GetLocalOffer();
    ASSERT_TRUE(offer);
    auto video = Section(offer->SDP, "video"), audio = Section(offer->SDP, "audio");
    for (const auto& s : c.videoHas) EXPECT_NE(video.find(s), std::string::npos) << s << "\n" << video;
    for (const auto& s : c.audioHas) EXPECT_NE(audio.find(s), std::string::npos) << s << "\n" << audio;
    for (const auto& s : c.videoLacks) EXPECT_EQ(video.find(s), std::string::npos) << s << "\n" << video;
    for (const auto& s : c.audioLacks) EXPECT_EQ(audio.find(s), std::string::npos) << s << "\n" << audio;
    for (auto uri : {webrtc::kSDESMidURI, webrtc::kSDESRTPStreamIDURI, webrtc::kAbsCaptureTimeURI,
                     webrtc::kTransportCCURI}) {
      EXPECT_NE(video.find(uri), std::string::npos) << uri;
    }
    for (auto uri : {webrtc::kAudioLevelURI, webrtc::kAbsCaptureTimeURI, webrtc::kTransportCCURI}) {
      EXPECT_NE(audio.find(uri), std::string::npos) << uri;
    }
    // The stream id extension is registered only for video, so it must not leak into the audio
    // section.
    EXPECT_EQ(audio.find(webrtc::kSDESRTPStreamIDURI), std::string::npos);
    (*t)->Close();
  }
}

TEST(PCTransportConstruction, RefusedCodecMeansNoTransport) {
  auto params = LoopbackParams(true);
  // An RTP payload type has seven bits, so 200 cannot be sent; the codec registration fails and
  // that error ends the construction.
  params.Codecs = {webrtc::RTPCodecParameters{{"video/VP8", 90000, 0, "", {}}, 200}};
  EXPECT_FALSE(NewPCTransport(params));
}

// An absent list and an empty one differ: absent gives the default chain, empty gives none unless
// asked. The NACK generator exists only with that chain, so it tells which was registered.
TEST(PCTransportConstruction, DefaultChainOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::shared_ptr<webrtc::interceptor::Factory>>> extra;
    bool includeDefaults;
    bool wantNack;
  };
  auto noop = webrtc::interceptor::FactoryFunc(
      [](const std::string&) -> core::Result<std::shared_ptr<webrtc::interceptor::Interceptor>> {
        return std::make_shared<webrtc::interceptor::NoOp>();
      });
  const Case cases[] = {{"absent", std::nullopt, false, true},
                        {"given, no defaults", std::vector{noop}, false, false},
                        {"given empty, no defaults", std::vector<std::shared_ptr<webrtc::interceptor::Factory>>{},
                         false, false},
                        {"given with defaults", std::vector{noop}, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = LoopbackParams(false);
    params.Interceptors = c.extra;
    params.IncludeDefaultInterceptors = c.includeDefaults;
    auto t = NewPCTransport(params);
    ASSERT_TRUE(t);
    // The RTT calls that follow are made in every case, so they also run with no NACK generator
    // behind the router.
    EXPECT_EQ((*t)->NackGenerator() != nullptr, c.wantNack);
    (*t)->SetRTT(100);
    (*t)->handleRTTUpdate(100);
    (*t)->Close();
  }
}

TEST(PCTransportRTT, ReceiverReportRTTReachesTheCallback) {
  // Declared before the transport whose callback refers to it, so it outlives that callback.
  std::atomic<uint32_t> heard{0};
  auto params = LoopbackParams(true);
  params.OnRTTUpdate = [&](uint32_t r) { heard = r; };
  auto t = NewPCTransport(params);
  ASSERT_TRUE(t);
  (*t)->handleRTTUpdate(42);
  EXPECT_EQ(heard, 42u);
  (*t)->SetRTT(7);
  EXPECT_EQ(heard, 42u) << "an RTT from elsewhere is not handed on";
  (*t)->Close();
}

// Drops the first sending of one sequence number, nearest the network, and counts how often
// that number passed.
struct DropState {
  uint16_t seq = 0;
  std::atomic<int> passes{0};
};

// Replaces only the outgoing stream's writer. A retransmission comes through the same writer,
// which lets the second sending be seen and passed on.
class DropOnce : public webrtc::interceptor::NoOp {
 public:
  explicit DropOnce(std::shared_ptr<DropState> s) : s_(std::move(s)) {}
  std::shared_ptr<webrtc::interceptor::RTPWriter> BindLocalStream(
      const webrtc::interceptor::StreamInfo&, std::shared_ptr<webrtc::interceptor::RTPWriter> writer) override {
    return webrtc::interceptor::RTPWriterFunc(
        [s = s_, writer](const webrtc::rtp::Header& h, std::span<const uint8_t> payload,
                         const webrtc::interceptor::Attributes& a) -> core::Result<size_t> {
          // The counter moves only when the number matches. The first pass finds 0 and drops the
          // packet, yet reports its payload plus the 12-byte fixed header as written, so the
          // sender notices nothing; later passes go through.
          if (h.sequenceNumber == s->seq && s->passes++ == 0) return payload.size() + 12;
          return writer->Write(h, payload, a);
        });
  }

 private:
  std::shared_ptr<DropState> s_;
};

// Loses packet 150 on its way out and expects the subscriber to ask for it and the publisher to
// send it again from its buffer. The drop is added to the default chain, which does the asking and
// the resending.
TEST_F(TransportTest, DroppedPacketIsAskedForAndResent) {
  // With at least 5 ms between packets, number 150 is sent some 750 ms or more into the stream,
  // when the receiver has packets on which to notice a gap.
  constexpr uint16_t kDropped = 150;
  auto drop = std::make_shared<DropState>();
  drop->seq = kDropped;
  auto params = LoopbackParams(true);
  params.Interceptors = std::vector<std::shared_ptr<webrtc::interceptor::Factory>>{webrtc::interceptor::FactoryFunc(
      [drop](const std::string&) -> core::Result<std::shared_ptr<webrtc::interceptor::Interceptor>> {
        return std::make_shared<DropOnce>(drop);
      })};
  params.IncludeDefaultInterceptors = true;
  p_ = Pair::Make(params);
  ASSERT_TRUE(p_);

  auto track = std::make_shared<webrtc::TrackLocalStaticRTP>(
      webrtc::RTPCodecCapability{"video/VP8", 90000, 0, "", {}}, "cam", "s");
  ASSERT_TRUE(p_->pub->PeerConnection()->AddTrack(track));
  // Shared with the OnTrack handler, which may outlive the test body's own reference.
  auto remote = std::make_shared<core::Channel<std::shared_ptr<webrtc::TrackRemote>>>(1);
  p_->sub->PeerConnection()->OnTrack(
      [remote](std::shared_ptr<webrtc::TrackRemote> t, std::shared_ptr<webrtc::RTPReceiver>) { remote->TrySend(t); });
  p_->pub->Negotiate();
  ASSERT_TRUE(p_->NextOffer());
  ASSERT_TRUE(p_->WaitStable());
  ASSERT_TRUE(p_->WaitConnected());
  // Packets written before the track is bound to the connection would not be sent, and the
  // numbering the test depends on would begin with a loss.
  ASSERT_TRUE(WaitUntil([&] { return track->BindingCount() == 1; }));

  std::atomic<bool> stop{false};
  std::atomic<uint16_t> nextSeq{0};
  std::thread writer([&] {
    // A key frame per packet keeps the stream simple; the gap is what counts.
    for (uint16_t seq = 0; !stop && seq < 2000; ++seq) {
      webrtc::rtp::Packet p;
      p.header.sequenceNumber = seq;
      // 3000 ticks of the 90 kHz video clock are one frame at 30 per second.
      p.header.timestamp = 3000u * seq;
      p.header.marker = true;
      p.payload = {0x10, 0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, uint8_t(seq), uint8_t(seq >> 8)};
      (void)track->WriteRTP(p);
      nextSeq = seq + 1;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto t = remote->ReceiveFor(10s);
  ASSERT_TRUE(t);
  std::vector<uint16_t> order;
  auto end = std::chrono::steady_clock::now() + 15s;
  bool gotDropped = false;
  // Stops at the dropped number, which makes it the last entry of `order`; the check on the entry
  // before it relies on that.
  while (!gotDropped && std::chrono::steady_clock::now() < end) {
    auto pkt = (*t)->ReadRTPFor(500ms);
    if (!pkt) continue;
    order.push_back(pkt->header.sequenceNumber);
    gotDropped = pkt->header.sequenceNumber == kDropped;
  }
  stop = true;
  writer.join();
  ASSERT_TRUE(gotDropped) << "the dropped packet never arrived";
  EXPECT_GE(drop->passes.load(), 2) << "the responder resent it through the chain";
  ASSERT_GE(order.size(), 2u);
  // In a sequence such as 149, 151, 152, 150 the entry before the last is 152: later packets had
  // already arrived, so 150 was resent and not merely delayed in sending.
  EXPECT_GT(order[order.size() - 2], kDropped) << "it came after its successors, as a retransmission";
  EXPECT_EQ(std::count(order.begin(), order.end(), kDropped), 1);
}

}  // namespace
}  // namespace ruzodoz
