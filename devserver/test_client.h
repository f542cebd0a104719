// A raw RuzoDoz client for the server's tests: our WebSocket client for signalling plus a
// publisher and a subscriber peer connection of our WebRTC stack, with just the engine logic
// the tests need (answer server offers, apply answers, trickle both ways).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "proto/ruzodoz_models.pb.h"
#include "proto/ruzodoz_rtc.pb.h"
#include "signalling/websocket.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/rtp/packetizer.h"

namespace ruzodoz::devserver::testing {

using namespace std::chrono_literals;

// The join query of a current client.
inline constexpr const char* kJoinQuery = "version=2.16.6&protocol=17&auto_subscribe=1&sdk=go&os=linux";

// Polls `f` every 10 ms until it holds or `timeout` passes; the last answer.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct TokenSpec {
  std::string key;
  std::string secret;
  std::string room = "room";
  std::string identity;
  bool roomJoin = true;
  std::chrono::seconds validFor{600};
  std::string metadata;  // none when empty
};
std::string MakeToken(const TokenSpec& spec);

// One blocking HTTP request to 127.0.0.1.
struct HttpResult {
  int status = 0;
  std::string body;
};
HttpResult HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& token = {}, const std::string& body = {});

struct ReceivedTrack {
  std::shared_ptr<webrtc::TrackRemote> track;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> frames;
};

class TestClient {
 public:
  // Dials url + "/rtc?" + query with the token; fails with the dial error text (and the HTTP
  // status in `status` when the server refused the upgrade).
  static core::Result<std::unique_ptr<TestClient>> Connect(const std::string& url,
                                                           const std::string& token,
                                                           const std::string& query,
                                                           int* status = nullptr,
                                                           std::string* body = nullptr);
  ~TestClient();

  // The first message that is not an offer, answer or trickle.
  core::Result<pb::SignalResponse> First(std::chrono::milliseconds timeout = 10s);

  core::Error Send(const pb::SignalRequest& req);
  core::Error SendRaw(std::string bytes);

  // Waits for a message (not one handled internally: offers, answers, trickles) that satisfies
  // `pred`, searching what arrived since the start.
  std::optional<pb::SignalResponse> WaitFor(std::function<bool(const pb::SignalResponse&)> pred,
                                            std::chrono::milliseconds timeout = 10s);
  std::vector<pb::SignalResponse> Received() const;
  // True once the signal connection has ended.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);

  // Publisher negotiation: offer, wait for the answer.
  core::Error NegotiatePublisher(std::chrono::milliseconds timeout = 10s);
  bool WaitPublisherConnected(std::chrono::milliseconds timeout = 10s);

  std::shared_ptr<webrtc::PeerConnection> pub, sub;
  std::shared_ptr<webrtc::DataChannel> pubReliable, pubLossy;

  // Data packets received on the subscriber connection's channels.
  std::optional<pb::DataPacket> WaitData(std::chrono::milliseconds timeout = 10s);
  // Tracks received on the subscriber connection; frames are depacketized as VP8.
  std::shared_ptr<ReceivedTrack> WaitTrack(std::chrono::milliseconds timeout = 10s);

 private:
  TestClient() = default;
  core::Error SetUpPeerConnections();
  void ReadLoop();
  void Handle(const pb::SignalResponse& res);
  void AddCandidate(const pb::TrickleRequest& t);

  std::shared_ptr<signalling::websocket::Conn> conn_;
  std::thread reader_;
  std::mutex writeMu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pb::SignalResponse> received_;
  bool closed_ = false;
  bool gotFirst_ = false;
  uint64_t answers_ = 0;
  std::vector<webrtc::ICECandidateInit> pendingPub_, pendingSub_;
  std::vector<pb::DataPacket> data_;
  size_t dataRead_ = 0;
  std::vector<std::shared_ptr<ReceivedTrack>> tracks_;
  size_t tracksRead_ = 0;
  std::vector<std::shared_ptr<webrtc::DataChannel>> subChannels_;
  std::vector<std::thread> trackReaders_;
};

// A default VP8 track and its packetizer, fed frame by frame.
class VP8Sender {
 public:
  explicit VP8Sender(std::string id);
  std::shared_ptr<webrtc::TrackLocalStaticRTP> track;
  core::Error Send(const std::vector<uint8_t>& frame, uint32_t samples);
  // A frame's packets, for a test that writes them to `track` in an order of its own.
  std::vector<webrtc::rtp::Packet> Packetize(const std::vector<uint8_t>& frame, uint32_t samples);

 private:
  std::shared_ptr<webrtc::rtp::Packetizer> packetizer_;
};

}  // namespace ruzodoz::devserver::testing
