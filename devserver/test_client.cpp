/*
 * Plays a client against the server over real sockets: it signs tokens, makes plain HTTP requests,
 * and holds a signalling connection with one peer connection for publishing and one for
 * subscribing. A reader thread answers offers, applies answers and candidates, and stores other
 * messages. Callbacks and that thread fill queues guarded by mu_ and signal cv_, on which the
 * waiting methods sleep. Publishing starts with NegotiatePublisher, since the client sends no
 * offer by itself.
 */
#include "devserver/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include "auth/jwt.h"
#include "core/context.h"
#include "signalling/signalhandler.h"
#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/interceptor/nack_responder.h"
#include "webrtc/rtp/packetizer.h"

namespace ruzodoz::devserver::testing {

std::string MakeToken(const TokenSpec& spec) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Times are in whole seconds. The start lies a minute back, so a clock slightly behind this one
  // still accepts the token; a negative validFor puts the end in the past and gives an expired
  // one.
  nlohmann::json payload = {
      {"iss", spec.key},
      {"sub", spec.identity},
      {"nbf", now - 60},
      {"exp", now + spec.validFor.count()},
      {"name", spec.identity + " name"},
      {"video", {{"room", spec.room}, {"roomJoin", spec.roomJoin}}},
  };
  if (!spec.metadata.empty()) payload["metadata"] = spec.metadata;
  auto jwt = auth::jwt::SignHS256(R"({"alg":"HS256","typ":"JWT"})", payload.dump(), spec.secret);
  // A signing failure shows only as an empty token.
  return jwt ? *jwt : std::string();
}

// Makes one blocking request on a connection of its own. Status 0 means that no complete response
// was read, and the body then holds the error text; an HTTP refusal such as 404 is returned as an
// ordinary result.
HttpResult HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                       const std::string& token, const std::string& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(10));
  boost::system::error_code ec;
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {0, ec.message()};
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return {0, ec.message()};
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res, ec);
  if (ec) return {0, ec.message()};
  return {static_cast<int>(res.result_int()), res.body()};
}

namespace {

// Builds a peer connection confined to loopback, with a NACK responder so that lost video packets
// can be sent again. Gives null when creation fails.
std::shared_ptr<webrtc::PeerConnection> NewPC() {
  webrtc::MediaEngine me;
  (void)me.RegisterDefaultCodecs();
  me.RegisterHeaderExtension({std::string(webrtc::kSDESMidURI)}, webrtc::RTPCodecType::kVideo);
  me.RegisterHeaderExtension({std::string(webrtc::kSDESMidURI)}, webrtc::RTPCodecType::kAudio);
  me.RegisterFeedback({"nack", ""}, webrtc::RTPCodecType::kVideo);
  me.RegisterFeedback({"nack", "pli"}, webrtc::RTPCodecType::kVideo);
  webrtc::SettingEngine se;
  se.LocalAddresses = {"127.0.0.1"};
  se.SetDTLSRetransmissionInterval(std::chrono::milliseconds(100));
  webrtc::interceptor::Registry reg;
  reg.Add(webrtc::interceptor::NewNackResponderFactory());
  auto pc = webrtc::API(me, se, reg).NewPeerConnection(webrtc::Configuration{});
  return pc ? *pc : nullptr;
}

webrtc::ICECandidateInit ToWebRTC(const signalling::ICECandidateInit& c) {
  return {c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment};
}

}  // namespace

// Dials, creates both peer connections, and only then starts the reader, so an early offer finds
// them in place. status and body are written only when the dial failed with an HTTP response;
// otherwise they keep the caller's values.
core::Result<std::unique_ptr<TestClient>> TestClient::Connect(const std::string& url,
                                                              const std::string& token,
                                                              const std::string& query,
                                                              int* status, std::string* body) {
  signalling::websocket::DialOptions opts;
  opts.header = {{"Authorization", "Bearer " + token}};
  opts.handshake_timeout = std::chrono::seconds(10);
  opts.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(10));
  auto conn = signalling::websocket::Dial(url + "/rtc?" + query, ctx, opts);
  cancel();
  if (!conn) {
    if (conn.error().response) {
      if (status) *status = conn.error().response->status;
      if (body) *body = conn.error().response->body;
    }
    return core::Fail(conn.error().err);
  }
  std::unique_ptr<TestClient> c(new TestClient());
  c->conn_ = *conn;
  if (auto err = c->SetUpPeerConnections()) return core::Fail(err);
  // The thread holds a bare pointer, which stays valid because the destructor joins it before the
  // members go.
  c->reader_ = std::thread([raw = c.get()] { raw->ReadLoop(); });
  return c;
}

// The order matters: closing the socket ends the blocking read so the reader can be joined, and
// closing the peer connections ends the track reads so those threads can be joined too.
TestClient::~TestClient() {
  if (conn_) conn_->CloseNow();
  if (reader_.joinable()) reader_.join();
  if (pub) pub->Close();
  if (sub) sub->Close();
  for (auto& t : trackReaders_) t.join();
}

void TestClient::ReadLoop() {
  for (;;) {
    auto msg = conn_->Read(std::nullopt);
    if (!msg) break;
    pb::SignalResponse res;
    // An undecodable message is skipped and does not end the connection.
    if (!res.ParseFromString(msg->data)) continue;
    Handle(res);
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Runs on the reader thread. Negotiation messages that were dealt with return early and are not
// stored; an offer that could not be answered breaks out of the switch and lands in received_,
// like a join or a leave.
void TestClient::Handle(const pb::SignalResponse& res) {
  switch (res.message_case()) {
    case pb::SignalResponse::kOffer: {
      if (!sub) break;
      webrtc::SessionDescription sd{webrtc::SDPType::kOffer, res.offer().sdp()};
      if (sub->SetRemoteDescription(sd)) break;
      {
        std::lock_guard lock(mu_);
        // Candidates that came before this description have waited for it. The exchange empties
        // the queue, so none is added twice.
        for (auto& c : std::exchange(pendingSub_, {})) (void)sub->AddICECandidate(c);
      }
      auto answer = sub->CreateAnswer();
      if (!answer || sub->SetLocalDescription(*answer)) break;
      pb::SignalRequest req;
      req.mutable_answer()->set_type("answer");
      req.mutable_answer()->set_sdp(answer->SDP);
      // Echoes the offer's id, so the answer can be matched to its offer.
      req.mutable_answer()->set_id(res.offer().id());
      (void)Send(req);
      return;
    }
    case pb::SignalResponse::kAnswer: {
      if (!pub) break;
      (void)pub->SetRemoteDescription({webrtc::SDPType::kAnswer, res.answer().sdp()});
      std::lock_guard lock(mu_);
      for (auto& c : std::exchange(pendingPub_, {})) (void)pub->AddICECandidate(c);
      // Raised after the description and the queued candidates were handed over, so
      // NegotiatePublisher wakes when that work is done.
      ++answers_;
      cv_.notify_all();
      return;
    }
    case pb::SignalResponse::kTrickle:
      AddCandidate(res.trickle());
      return;
    default:
      break;
  }
  std::lock_guard lock(mu_);
  received_.push_back(res);
  gotFirst_ = true;
  cv_.notify_all();
}

void TestClient::AddCandidate(const pb::TrickleRequest& t) {
  auto init = signalling::FromProtoTrickle(t);
  if (!init) return;
  auto c = ToWebRTC(*init);
  auto& pc = t.target() == pb::PUBLISHER ? pub : sub;
  std::lock_guard lock(mu_);
  // A candidate cannot be applied before the remote description, so it is queued until Handle sets
  // one.
  if (!pc || !pc->RemoteDescription()) {
    (t.target() == pb::PUBLISHER ? pendingPub_ : pendingSub_).push_back(c);
    return;
  }
  (void)pc->AddICECandidate(c);
}

core::Result<pb::SignalResponse> TestClient::First(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Closing also ends the wait, so gotFirst_ is tested again: a message that came before the close
  // is still returned, while a close without one is an error.
  if (!cv_.wait_for(lock, timeout, [&] { return gotFirst_ || closed_; }) || !gotFirst_) {
    return core::Fail(core::Error::New("no first message"));
  }
  return received_.front();
}

core::Error TestClient::SetUpPeerConnections() {
  auto p = NewPC();
  auto s = NewPC();
  if (!p || !s) return core::Error::New("cannot create peer connections");
  auto trickle = [this](pb::SignalTarget target) {
    return [this, target](std::optional<webrtc::ICECandidate> c) {
      // An empty candidate marks the end of gathering and is not sent.
      if (!c) return;
      auto init = c->ToJSON();
      pb::SignalRequest req;
      *req.mutable_trickle() = signalling::ToProtoTrickle(
          {init.Candidate, init.SDPMid, init.SDPMLineIndex, init.UsernameFragment}, target, false);
      (void)Send(req);
    };
  };
  p->OnICECandidate(trickle(pb::PUBLISHER));
  s->OnICECandidate(trickle(pb::SUBSCRIBER));
  s->OnDataChannel([this](std::shared_ptr<webrtc::DataChannel> dc) {
    dc->OnMessage([this](const webrtc::DataChannelMessage& m) {
      pb::DataPacket pkt;
      if (!pkt.ParseFromArray(m.data.data(), static_cast<int>(m.data.size()))) return;
      std::lock_guard lock(mu_);
      data_.push_back(std::move(pkt));
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    subChannels_.push_back(dc);
  });
  s->OnTrack([this](std::shared_ptr<webrtc::TrackRemote> t, std::shared_ptr<webrtc::RTPReceiver>) {
    auto rt = std::make_shared<ReceivedTrack>();
    rt->track = t;
    std::lock_guard lock(mu_);
    tracks_.push_back(rt);
    cv_.notify_all();
    // The thread shares ownership of the track record and does not touch the client. Its assembler
    // is its own, so only the frame list needs the record's lock.
    trackReaders_.emplace_back([rt] {
      webrtc::codec::VP8FrameAssembler assembler;
      for (;;) {
        auto p = rt->track->ReadRTP();
        if (!p) return;
        if (auto f = assembler.Push(*p)) {
          std::lock_guard l(rt->mu);
          rt->frames.push_back(std::move(f->data));
        }
      }
    });
  });
  // Created before any offer, so the first publisher offer already describes data channels.
  auto reliable = p->CreateDataChannel("_reliable");
  webrtc::DataChannelInit lossyInit;
  lossyInit.ordered = false;
  lossyInit.maxRetransmits = 1;
  auto lossy = p->CreateDataChannel("_lossy", lossyInit);
  if (!reliable || !lossy) return core::Error::New("cannot create data channels");
  // The members are set only after every step succeeded; after an earlier return they stay null,
  // which the destructor checks for.
  std::lock_guard lock(mu_);
  pub = p;
  sub = s;
  pubReliable = *reliable;
  pubLossy = *lossy;
  return {};
}

core::Error TestClient::Send(const pb::SignalRequest& req) {
  std::string bytes;
  req.SerializeToString(&bytes);
  return SendRaw(std::move(bytes));
}

core::Error TestClient::SendRaw(std::string bytes) {
  // The WebSocket client takes one write at a time.
  std::lock_guard lock(writeMu_);
  auto r = conn_->WriteBinary(std::move(bytes), std::chrono::seconds(5));
  if (!r) return r.error().err;
  return {};
}

// Searches from the oldest stored message on each wake-up, so it also finds one that came before
// the call, and a second call can find the same one again. pred runs with mu_ held and must not
// call back into the client.
std::optional<pb::SignalResponse> TestClient::WaitFor(
    std::function<bool(const pb::SignalResponse&)> pred, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<pb::SignalResponse> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : received_) {
      if (pred(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<pb::SignalResponse> TestClient::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

core::Error TestClient::NegotiatePublisher(std::chrono::milliseconds timeout) {
  auto offer = pub->CreateOffer();
  if (!offer) return offer.error();
  if (auto err = pub->SetLocalDescription(*offer)) return err;
  uint64_t before;
  {
    std::lock_guard lock(mu_);
    // Read before the offer is sent, so a quick answer still counts: with 2 answers so far, the
    // wait ends at 3.
    before = answers_;
  }
  pb::SignalRequest req;
  req.mutable_offer()->set_type("offer");
  req.mutable_offer()->set_sdp(offer->SDP);
  if (auto err = Send(req)) return err;
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return answers_ > before; })) {
    return core::Error::New("no answer to the publisher offer");
  }
  return {};
}

// Polls the state every 10 ms. A timeout of zero returns false without looking.
bool TestClient::WaitPublisherConnected(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pub->GetConnectionState() == webrtc::PeerConnectionState::kConnected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Hands out each packet once, in arrival order: with 3 received and dataRead_ at 2, it returns
// data_[2] at once and the next call waits for a fourth.
std::optional<pb::DataPacket> TestClient::WaitData(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return data_.size() > dataRead_; })) return std::nullopt;
  return data_[dataRead_++];
}

// Uses a cursor like WaitData. The returned track is still being filled by its reader thread, so
// its frames must be read under its own lock.
std::shared_ptr<ReceivedTrack> TestClient::WaitTrack(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return tracks_.size() > tracksRead_; })) return nullptr;
  return tracks_[tracksRead_++];
}

// The track and the packetizer are given the same codec and the same 90000 Hz clock, and have to
// stay in step.
VP8Sender::VP8Sender(std::string id) {
  track = std::make_shared<webrtc::TrackLocalStaticRTP>(
      webrtc::RTPCodecCapability{"video/VP8", 90000, 0, "", {}}, id, "stream-" + id);
  auto payloader = webrtc::codec::NewPayloader("video/VP8");
  packetizer_ = webrtc::rtp::NewPacketizer(1200, 96, 1, *payloader,
                                           webrtc::rtp::NewRandomSequencer(), 90000);
}

// Shares the packetizer with Send, so packets made here and not written use up sequence numbers,
// which a receiver sees as loss.
std::vector<webrtc::rtp::Packet> VP8Sender::Packetize(const std::vector<uint8_t>& frame, uint32_t samples) {
  return packetizer_->Packetize(frame, samples);
}

core::Error VP8Sender::Send(const std::vector<uint8_t>& frame, uint32_t samples) {
  for (auto& p : Packetize(frame, samples)) {
    // Stops at the first failed write, leaving the rest of the frame unsent.
    if (auto err = track->WriteRTP(p)) return err;
  }
  return {};
}

}  // namespace ruzodoz::devserver::testing
