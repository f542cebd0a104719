// RTCEngine: data packets on the data channels, and the wait for the publisher they need.
#include <google/protobuf/util/json_util.h>

#include <thread>

#include "ruzodoz/engine.h"

namespace ruzodoz {

namespace {

using namespace std::chrono_literals;
// Sleep between two looks at a channel's buffer, used by both polling loops,
// waitForBufferStatusLow and drainReliableData. They can notice a change, or overrun their
// deadline, by about this much.
constexpr auto kBufferPoll = 10ms;

}  // namespace

// Any kind other than RELIABLE selects the lossy channel. The result may be null, and callers test
// for that. The shared_ptr is copied under the lock, so the channel object outlives the lock even
// if the member is replaced meanwhile.
std::shared_ptr<webrtc::DataChannel> RTCEngine::GetDataChannel(pb::DataPacket::Kind kind) const {
  std::shared_lock lock(dclock_);
  return kind == pb::DataPacket::RELIABLE ? reliableDC_ : lossyDC_;
}

std::shared_ptr<webrtc::DataChannel> RTCEngine::GetDataChannelSub(pb::DataPacket::Kind kind) const {
  std::shared_lock lock(dclock_);
  return kind == pb::DataPacket::RELIABLE ? reliableDCSub_ : lossyDCSub_;
}

// Both channels must exist and be open, whichever kind the caller means to send on. Reading them
// under one lock keeps the pair consistent.
bool RTCEngine::dataPubChannelReady() const {
  std::shared_lock lock(dclock_);
  return reliableDC_ && lossyDC_ && reliableDC_->ReadyState() == webrtc::DataChannelState::kOpen &&
         lossyDC_->ReadyState() == webrtc::DataChannelState::kOpen;
}

// Blocks until the publisher's ICE is connected and, when ensureDataReady is true, both data
// channels are open as well. With false, the state of the channels is ignored.
core::Error RTCEngine::ensurePublisherConnected(bool ensureDataReady) {
  bool subPrimary;
  {
    // Copied once, so the whole wait works with the same mode and pclock_ is not held while
    // waiting.
    std::lock_guard lock(pclock_);
    subPrimary = subscriberPrimary_;
  }
  // The publisher's ICE being connected comes before its channels open, so the channels are
  // waited for in both modes; the connected test here leaves the reconnection flags alone.
  bool negotiated = false;
  // The lambda captures negotiated by reference, so the flag keeps its value from one evaluation
  // to the next.
  return waitUnlessClosed([&] {
    auto pub = Publisher();
    // Having no publisher counts as not ready rather than as an error.
    if (!pub) return false;
    bool ready = pub->PeerConnection()->GetICEConnectionState() ==
                     webrtc::ICEConnectionState::kConnected &&
                 (!ensureDataReady || dataPubChannelReady());
    // When the subscriber is primary, the publisher may not have been negotiated yet, so the first
    // check that finds it not ready starts that here. The flag limits this to one Negotiate per
    // call, however often the condition is checked. In the other mode this function only waits.
    if (!ready && subPrimary && !negotiated) {
      negotiated = true;
      pub->Negotiate();
    }
    return ready;
  }, core::Background());
}

// The steps run in a fixed order: wait for the publisher, pick the channel, encrypt, number,
// serialize, send. Sending can therefore block the caller for as long as the connection takes.
core::Error RTCEngine::publishDataPacket(pb::DataPacket pck, pb::DataPacket::Kind kind) {
  if (auto err = ensurePublisherConnected(true)) {
    Log().Errorw("could not ensure publisher connected", err);
    return err;
  }
  auto dc = GetDataChannel(kind);
  if (!dc) {
    Log().Errorw("could not get data channel", ErrDataChannelNotFound, "kind", kind);
    return ErrDataChannelNotFound;
  }
  std::shared_ptr<e2ee::DataCryptor> cryptor;
  {
    // connMu_ covers only the copy of the pointer; encryption runs without it, on a cryptor this
    // copy keeps alive.
    std::lock_guard lock(connMu_);
    cryptor = dataCryptor_;
  }
  if (cryptor) {
    auto enc = cryptor->Encrypt(pck);
    if (!enc) {
      Log().Warnw("data encryption failed, dropping packet", enc.error());
      // A packet that cannot be encrypted is not sent in the clear. Returning before the sequence
      // is taken also means this failure uses up no number.
      return core::Error::Wrap("data encryption", enc.error());
    }
    pck = std::move(*enc);
  }
  // Declared outside the if so that, for reliable packets, the lock lasts until the function
  // returns and covers Send. If it ended after numbering, one thread could take 5, another take 6
  // and send first, and the numbers would go out of order. Lossy packets take neither lock nor
  // number.
  std::unique_lock<std::mutex> seqLock;
  if (kind == pb::DataPacket::RELIABLE) {
    seqLock = std::unique_lock(reliableMsgLock_);
    // Set after encryption because the encrypted packet replaces pck as a whole.
    pck.set_sequence(reliableMsgSeq_++);
  }
  std::string bytes;
  if (!pck.SerializeToString(&bytes)) {
    auto err = core::Error::New("could not marshal data packet");
    Log().Errorw("could not marshal data packet", err);
    return err;
  }
  return dc->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           bytes.size()));
}

core::Error RTCEngine::publishDataPacketReliable(pb::DataPacket pck) {
  return publishDataPacket(std::move(pck), pb::DataPacket::RELIABLE);
}

core::Error RTCEngine::publishRpcRequest(const std::string& destinationIdentity,
                                         const std::string& requestID, const std::string& method,
                                         const std::string& payload,
                                         core::Duration responseTimeout) {
  pb::DataPacket p;
  p.add_destination_identities(destinationIdentity);
  auto* r = p.mutable_rpc_request();
  r->set_id(requestID);
  r->set_method(method);
  r->set_payload(payload);
  // The wire field holds whole milliseconds, and duration_cast cuts off the rest: 2.9 ms would be
  // sent as 2.
  r->set_response_timeout_ms(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(responseTimeout).count()));
  r->set_version(1);
  auto err = publishDataPacketReliable(std::move(p));
  if (err) Log().Errorw("could not publish rpc request", err);
  return err;
}

core::Error RTCEngine::publishRpcAck(const std::string& destinationIdentity,
                                     const std::string& requestID) {
  pb::DataPacket p;
  p.add_destination_identities(destinationIdentity);
  p.mutable_rpc_ack()->set_request_id(requestID);
  auto err = publishDataPacketReliable(std::move(p));
  if (err) Log().Errorw("could not publish rpc ack", err);
  return err;
}

core::Error RTCEngine::publishRpcResponse(const std::string& destinationIdentity,
                                          const std::string& requestID,
                                          std::optional<std::string> payload,
                                          std::optional<RpcError> rpcErr) {
  pb::DataPacket p;
  p.add_destination_identities(destinationIdentity);
  auto* r = p.mutable_rpc_response();
  r->set_request_id(requestID);
  // An error takes precedence: if both arguments are set, the payload is ignored.
  if (rpcErr) {
    auto* e = r->mutable_error();
    e->set_code(rpcErr->Code);
    e->set_message(rpcErr->Message);
    if (rpcErr->Data) e->set_data(*rpcErr->Data);
  } else {
    // The payload is set even when it is empty, which marks the response as a payload response.
    // With neither case set, handleDataPacket on the receiving side would pass nothing to its
    // handler.
    r->set_payload(payload.value_or(""));
  }
  auto err = publishDataPacketReliable(std::move(p));
  if (err) Log().Errorw("could not publish rpc response", err);
  return err;
}

core::Error RTCEngine::publishStreamHeader(pb::DataStream::Header header,
                                           const std::vector<std::string>& destinations) {
  pb::DataPacket p;
  for (const auto& d : destinations) p.add_destination_identities(d);
  *p.mutable_stream_header() = std::move(header);
  auto err = publishDataPacketReliable(std::move(p));
  if (err) Log().Errorw("could not publish stream header", err);
  return err;
}

core::Error RTCEngine::publishStreamChunk(pb::DataStream::Chunk chunk,
                                          const std::vector<std::string>& destinations) {
  pb::DataPacket p;
  for (const auto& d : destinations) p.add_destination_identities(d);
  *p.mutable_stream_chunk() = std::move(chunk);
  auto err = publishDataPacketReliable(std::move(p));
  if (err) Log().Errorw("could not publish stream chunk", err);
  return err;
}

core::Error RTCEngine::publishStreamTrailer(const std::string& streamID,
                                            const std::vector<std::string>& destinations,
                                            const std::string& reason) {
  pb::DataPacket p;
  for (const auto& d : destinations) p.add_destination_identities(d);
  p.mutable_stream_trailer()->set_stream_id(streamID);
  if (!reason.empty()) p.mutable_stream_trailer()->set_reason(reason);
  auto err = publishDataPacketReliable(std::move(p));
  if (err) Log().Errorw("could not publish stream trailer", err);
  return err;
}

// Takes one look without waiting. A missing channel reads as not low, whereas
// waitForBufferStatusLow reports it as an error.
bool RTCEngine::isBufferStatusLow(pb::DataPacket::Kind kind) const {
  auto dc = GetDataChannel(kind);
  if (!dc) return false;
  return dc->BufferedAmount() <= dc->BufferedAmountLowThreshold();
}

// Polls on the calling thread, which it blocks for up to about BufferWaitTimeout.
core::Error RTCEngine::waitForBufferStatusLow(pb::DataPacket::Kind kind) const {
  const auto deadline = core::SteadyNow() + options_.BufferWaitTimeout;
  while (true) {
    // Fetched again on each turn, so a channel replaced during the wait is picked up.
    auto dc = GetDataChannel(kind);
    if (!dc) return ErrDataChannelNotFound;
    // The threshold itself counts as low: with a threshold of 1000 bytes, 1000 passes and 1001
    // waits. This test comes before the others, so a buffer already low succeeds even with a zero
    // timeout or a channel that is no longer open.
    if (dc->BufferedAmount() <= dc->BufferedAmountLowThreshold()) return {};
    // A channel that is not open, or an engine that closed, never drains.
    if (dc->ReadyState() != webrtc::DataChannelState::kOpen) return webrtc::ErrDataChannelNotOpen;
    if (closed_) return ErrEngineClosed;
    if (core::SteadyNow() >= deadline) return ErrBufferWaitTimeout;
    std::this_thread::sleep_for(kBufferPoll);
  }
}

// Gives reliable data up to DisconnectDrainTimeout to be acknowledged. The outcome is not
// returned: success is silent, and every early exit from the loop leads to the warning at the end.
void RTCEngine::drainReliableData() const {
  const auto start = core::SteadyNow();
  const auto deadline = start + options_.DisconnectDrainTimeout;
  // Lives outside the loop so the warning can report the amount seen last.
  uint64_t waiting = 0;
  for (;;) {
    auto dc = GetDataChannel(pb::DataPacket::RELIABLE);
    // The channel's amount counts what SCTP has not had acknowledged yet, not only what it has
    // not taken: zero means the server holds it all.
    waiting = dc ? dc->BufferedAmount() : 0;
    if (waiting == 0) return;
    // Nothing more can go: leaving at once loses nothing that waiting would have saved.
    if (dc->ReadyState() != webrtc::DataChannelState::kOpen || closed_ || reconnecting_) break;
    auto pub = Publisher();
    // A missing publisher is treated as a closed connection. A merely disconnected ICE state does
    // not end the wait, since ICE can recover from it.
    const auto ice = pub ? pub->PeerConnection()->GetICEConnectionState() : webrtc::ICEConnectionState::kClosed;
    if (ice == webrtc::ICEConnectionState::kFailed || ice == webrtc::ICEConnectionState::kClosed) break;
    if (core::SteadyNow() >= deadline) break;
    std::this_thread::sleep_for(kBufferPoll);
  }
  Log().Warnw("dropping reliable data not acknowledged before leaving", core::Error(), "bytes", waiting,
              "waited", core::BoundText(core::SteadyNow() - start));
}

// Text messages are parsed as JSON, binary ones as serialized protobuf. An empty binary message
// parses successfully into a packet with no value, which handleDataPacket then drops.
core::Result<pb::DataPacket> RTCEngine::readDataPacket(const webrtc::DataChannelMessage& msg) {
  pb::DataPacket p;
  std::string_view data(reinterpret_cast<const char*>(msg.data.data()), msg.data.size());
  if (msg.isString) {
    google::protobuf::util::JsonParseOptions opts;
    // A JSON field the schema does not know fails the whole message.
    opts.ignore_unknown_fields = false;
    auto status = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(data.data(), data.size()), &p, opts);
    if (!status.ok()) return core::Fail(core::Error::New(std::string(status.message())));
    return p;
  }
  if (!p.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return core::Fail(core::Error::New("could not unmarshal data packet"));
  }
  return p;
}

void RTCEngine::handleDataPacket(const webrtc::DataChannelMessage& msg) {
  auto decoded = readDataPacket(msg);
  // A message that cannot be decoded is dropped without a log line.
  if (!decoded) return;
  pb::DataPacket& p = *decoded;
  if (p.value_case() == pb::DataPacket::kEncryptedPacket) {
    std::shared_ptr<e2ee::DataCryptor> cryptor;
    {
      std::lock_guard lock(connMu_);
      cryptor = dataCryptor_;
    }
    // Any participant can send these as often as it likes.
    const std::string& sender = p.participant_identity();
    if (!cryptor) {
      peerLogs_.LogFrom(sender, Log(), core::LogLevel::kError,
                        "received encrypted data packet but no data cryptor is configured, dropping packet",
                        core::Error(), "participant", core::Wire(sender));
      return;
    }
    auto payload = cryptor->Decrypt(p.encrypted_packet());
    if (!payload) {
      peerLogs_.LogFrom(sender, Log(), core::LogLevel::kWarn, "data decryption failed, dropping packet",
                        payload.error(), "participant", core::Wire(sender));
      return;
    }
    // Puts the decrypted value into p in place, so the code below handles it like a packet that
    // arrived unencrypted. The value case has to be read again after this.
    e2ee::DecryptedPayloadToDataPacketValue(p, std::move(*payload));
  }
  if (p.value_case() == pb::DataPacket::VALUE_NOT_SET) return;
  auto h = handler();
  if (!h) return;
  // A copy rather than a reference, because the user case may replace it.
  std::string identity = p.participant_identity();
  switch (p.value_case()) {
    case pb::DataPacket::kUser: {
      auto* u = p.mutable_user();
      // The sender's identity can stand on the packet or inside the user message, and each fills
      // in for the other. Outer "a" with inner empty gives "a"; outer empty with inner "b" gives
      // "b"; if both are set, the handler gets the outer one.
      if (u->participant_identity().empty()) u->set_participant_identity(identity);
      if (u->destination_identities().empty()) {
        *u->mutable_destination_identities() = p.destination_identities();
      }
      if (identity.empty()) identity = u->participant_identity();
      auto packet = std::make_shared<UserDataPacket>();
      packet->Payload = u->payload();
      packet->Topic = u->has_topic() ? u->topic() : "";
      h->OnDataPacket(identity, std::move(packet));
      break;
    }
    case pb::DataPacket::kSipDtmf: {
      auto packet = std::make_shared<SipDTMFPacket>();
      packet->DTMF = p.sip_dtmf();
      h->OnDataPacket(identity, std::move(packet));
      break;
    }
    case pb::DataPacket::kChatMessage: {
      auto packet = std::make_shared<ChatMessagePacket>();
      packet->Message = p.chat_message();
      h->OnDataPacket(identity, std::move(packet));
      break;
    }
    case pb::DataPacket::kTranscription:
      // The one callback here that is not given the sender's identity.
      h->OnTranscription(p.transcription());
      break;
    case pb::DataPacket::kRpcRequest: {
      const auto& r = p.rpc_request();
      h->OnRpcRequest(identity, r.id(), r.method(), r.payload(),
                      std::chrono::milliseconds(r.response_timeout_ms()), r.version());
      break;
    }
    case pb::DataPacket::kRpcAck:
      // The request id comes first and the identity last, unlike OnRpcRequest, which starts with
      // the identity.
      h->OnRpcAck(p.rpc_ack().request_id(), identity);
      break;
    case pb::DataPacket::kRpcResponse: {
      const auto& r = p.rpc_response();
      // The handler gets either a payload or an error, with the other as nullopt. A response with
      // neither set makes no call.
      if (r.value_case() == pb::RpcResponse::kPayload) {
        h->OnRpcResponse(r.request_id(), r.payload(), std::nullopt, identity);
      } else if (r.value_case() == pb::RpcResponse::kError) {
        h->OnRpcResponse(r.request_id(), std::nullopt,
                         RpcError{r.error().code(), r.error().message(), r.error().data()}, identity);
      }
      break;
    }
    case pb::DataPacket::kStreamHeader:
      h->OnStreamHeader(p.stream_header(), identity);
      break;
    case pb::DataPacket::kStreamChunk:
      h->OnStreamChunk(p.stream_chunk(), identity);
      break;
    case pb::DataPacket::kStreamTrailer:
      h->OnStreamTrailer(p.stream_trailer(), identity);
      break;
    // Value kinds without a case above are ignored.
    default:
      break;
  }
}

}  // namespace ruzodoz
