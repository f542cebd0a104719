// The two peer connections of a participant: their set-up, the publisher's offers and the
// subscriber's offers, and trickled candidates both ways. Runs on the member's serial queue.
#include <boost/asio/ip/address.hpp>
#include <google/protobuf/io/coded_stream.h>

#include "devserver/keyframe_requests.h"
#include <algorithm>

#include "devserver/descriptors.h"
#include "devserver/server_core.h"
#include "signalling/signalhandler.h"
#include "webrtc/sctp/sctp_transport.h"
#include "webrtc/sdp/sdp.h"

namespace ruzodoz::devserver {

namespace {

// Bounds what a client can make the server store before its description arrives; candidates beyond
// it are dropped.
constexpr size_t kMaxPendingCandidates = 256;

// The server gathers on loopback and sends to loopback only: a client's candidate on any other
// address would have it send off this machine's loopback, so such candidates are not used.
bool OnLoopback(std::string_view candidate) {
  auto c = webrtc::sdp::ParseCandidate(candidate);
  if (!c) return false;
  boost::system::error_code ec;
  // Only a literal address parses, so a candidate that gives a host name counts as off loopback.
  auto address = boost::asio::ip::make_address(c->Address, ec);
  return !ec && address.is_loopback();
}

// The description without its candidate lines off loopback.
std::string LoopbackCandidatesOnly(const std::shared_ptr<Member>& p, std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    // Keeps the line ending, so lines that stay are copied byte for byte. The last line may have
    // none and then takes the rest of the text.
    std::string_view line = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    sdp.remove_prefix(line.size());
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.starts_with("a=candidate:") && !OnLoopback(text)) {
      // substr(2) leaves out the a= prefix, so the log shows the candidate as trickled ones
      // appear.
      p->Warn("ignoring ICE candidate off loopback", core::Error(), "candidate", std::string(text.substr(2)));
      continue;
    }
    out += line;
  }
  return out;
}

webrtc::ICECandidateInit ToWebRTC(const signalling::ICECandidateInit& c) {
  return {c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment};
}

signalling::ICECandidateInit FromWebRTC(const webrtc::ICECandidateInit& c) {
  return {c.Candidate, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment};
}

// The largest data message a sender's connection takes: what a receiver takes (our stack's
// 262144 bytes), less what ForwardData adds to each packet, so that the copy always fits. It adds
// the sender's identity and SID, each a field of tag, length and bytes, to the packet and again
// to a user packet, whose own length then grows by 4 bytes at most. The identity comes from the
// token, which the request header's 8 KiB bound keeps far below the limit.
uint32_t DataSendLimit(const std::string& identity, const std::string& sid) {
  using google::protobuf::io::CodedOutputStream;
  // Size of one length-delimited field. With a number below 16, the tag takes 1 byte; a 12-byte
  // value adds 1 for its length and 12 of its own, 14 in all.
  const auto field = [](int number, const std::string& value) {
    return CodedOutputStream::VarintSize32(static_cast<uint32_t>(number) << 3) +
           CodedOutputStream::VarintSize32(static_cast<uint32_t>(value.size())) + value.size();
  };
  // Were all four field numbers below 16, a 12-byte identity and a 10-byte SID would add 14 + 12 +
  // 14 + 12 + 4 = 56 bytes, leaving a limit of 262088.
  const size_t added = field(pb::DataPacket::kParticipantIdentityFieldNumber, identity) +
                       field(pb::DataPacket::kParticipantSidFieldNumber, sid) +
                       field(pb::UserPacket::kParticipantIdentityFieldNumber, identity) +
                       field(pb::UserPacket::kParticipantSidFieldNumber, sid) + 4;
  return static_cast<uint32_t>(webrtc::sctp::kDefaultMaxMessageSize - added);
}

}  // namespace

// Builds one of a member's connections, or logs why not and returns null. The callbacks hold Core
// and the member weakly: the member owns the connection, so a strong pointer back would keep both
// alive for good.
std::shared_ptr<webrtc::PeerConnection> Server::Core::NewPC(const std::shared_ptr<Member>& p,
                                                            pb::SignalTarget target) {
  std::weak_ptr<Core> weak = weak_from_this();
  std::weak_ptr<Member> wp = p;
  // A copy, so the factory added below serves this member's connection alone and does not pile up
  // in the shared registry.
  auto reg = registry;
  if (target == pb::SUBSCRIBER) {
    // Media flows to the client on this connection, so its picture-loss indications arrive here
    // and must be passed to another member's publisher connection.
    reg.Add(NewKeyFrameRequestFactory([weak, wp](uint32_t ssrc) {
      auto self = weak.lock();
      auto p = wp.lock();
      if (self && p) self->OnKeyFrameRequest(p, ssrc);
    }));
  }
  auto se = settings;
  if (target == pb::PUBLISHER) se.DataChannelMaxMessageSize = DataSendLimit(p->identity, p->sid);
  // Admission kept these free; should something else have taken them since, the ICE agent's
  // wakeup would abort the process.
  if (FreeDescriptors() < JoinDescriptors(se.LocalAddresses.size()) / 2 + kAcceptSpare / 2) {
    p->log.Errorw("cannot create peer connection", ErrDescriptorLimit, "target",
                  pb::SignalTarget_Name(target), "descriptorLimit", DescriptorLimit());
    return nullptr;
  }
  auto pc = webrtc::API(media, se, reg).NewPeerConnection(webrtc::Configuration{});
  if (!pc) {
    p->log.Errorw("cannot create peer connection", pc.error(), "target",
                  pb::SignalTarget_Name(target));
    return nullptr;
  }
  (*pc)->OnICECandidate([weak, wp, target](std::optional<webrtc::ICECandidate> c) {
    auto self = weak.lock();
    auto p = wp.lock();
    // An empty candidate marks the end of gathering and is not passed on.
    if (!self || !p || !c) return;
    pb::SignalResponse res;
    *res.mutable_trickle() = signalling::ToProtoTrickle(FromWebRTC(c->ToJSON()), target, false);
    self->SendTrickle(p, target, std::move(res));
  });
  (*pc)->OnICEConnectionStateChange([weak, wp, target](webrtc::ICEConnectionState s) {
    auto self = weak.lock();
    auto p = wp.lock();
    if (!self || !p) return;
    p->log.Debugw("ICE connection state", "target", pb::SignalTarget_Name(target), "state",
                  webrtc::ICEConnectionStateName(s));
    // Only the publisher connection makes a member active; the subscriber's state is just logged.
    if (s == webrtc::ICEConnectionState::kConnected && target == pb::PUBLISHER) self->MarkActive(p);
  });
  return *pc;
}

// Creates the connections and brings the member up to date with the room. Callbacks and data
// channels are in place before the first description is handled or offered.
void Server::Core::SetUpPeerConnections(const std::shared_ptr<Member>& p, const JoinParams& params) {
  p->pub = NewPC(p, pb::PUBLISHER);
  // A participant without its connections can do nothing: it is told to go.
  if (!p->pub) return RemoveParticipant(p, pb::JOIN_FAILURE, /*sendLeave=*/true);
  std::weak_ptr<Core> weak = weak_from_this();
  std::weak_ptr<Member> wp = p;
  // The connection stores this callback, so a strong pointer to itself would never let it go.
  std::weak_ptr<webrtc::PeerConnection> wpc = p->pub;
  p->pub->OnTrack([weak, wp, wpc](std::shared_ptr<webrtc::TrackRemote> track,
                                  std::shared_ptr<webrtc::RTPReceiver> receiver) {
    auto self = weak.lock();
    auto p = wp.lock();
    if (self && p) self->OnPublisherTrack(p, wpc.lock(), track, receiver);
  });
  p->pub->OnDataChannel([weak, wp](std::shared_ptr<webrtc::DataChannel> dc) {
    auto self = weak.lock();
    auto p = wp.lock();
    if (self && p) self->OnPublisherDataChannel(p, dc);
  });
  if (p->single) {
    // Tracks are announced before the offer is applied, so that media arriving through it finds a
    // track in OnPublisherTrack.
    for (const auto& r : params.addTrackRequests) HandleAddTrack(p, r);
    if (params.publisherOffer) HandlePublisherOffer(p, *params.publisherOffer);
    return;
  }
  p->sub = NewPC(p, pb::SUBSCRIBER);
  if (!p->sub) return RemoveParticipant(p, pb::JOIN_FAILURE, /*sendLeave=*/true);
  // Both channels exist before Negotiate, so the first offer already has its data section and no
  // second round is needed for it.
  auto reliable = p->sub->CreateDataChannel("_reliable", webrtc::DataChannelInit{});
  webrtc::DataChannelInit lossyInit;
  // Unordered and without retransmission: a lost message is dropped and does not delay those after
  // it.
  lossyInit.ordered = false;
  lossyInit.maxRetransmits = 0;
  auto lossy = p->sub->CreateDataChannel("_lossy", lossyInit);
  if (!reliable || !lossy) {
    // The member stays, with whichever channel was made; the expression picks the error of the one
    // that failed.
    p->log.Errorw("cannot create subscriber data channels", reliable ? lossy.error() : reliable.error());
  }
  std::vector<std::shared_ptr<PublishedTrack>> ready;
  {
    // The channels and outbox are set under mu together with the look at the room. AddSubscription
    // takes mu itself, so the tracks are only collected here.
    std::lock_guard lock(mu);
    if (reliable) {
      p->subReliable = *reliable;
      const uint64_t share = opts.DataQueuePerSender;
      // The high-water mark is half a share kept within 1 to 4 MiB. A 1 MiB share gives 1 MiB and
      // a total of 4 MiB; a 16 MiB share gives 4 MiB, not 8, and a total of 64 MiB.
      p->outbox = DataOutbox::New(
          *reliable, {.perSender = share, .total = 4 * share, .highWater = std::clamp<uint64_t>(share / 2, 1 << 20, 4 << 20)},
          p->log);
    }
    if (lossy) p->subLossy = *lossy;
    if (auto room = RoomLocked(p->roomName)) {
      for (auto& q : room->participants) {
        if (q == p || q->gone) continue;
        for (auto& [sid, t] : q->tracks) {
          // A track announced but still without media is skipped; AttachRemote offers it to
          // subscribers when its stream arrives.
          if (t->remote && !t->ended && p->Wants(sid)) ready.push_back(t);
        }
      }
    }
  }
  // All tracks are added first, so one offer covers them.
  for (auto& t : ready) AddSubscription(p, t);
  Negotiate(p, false);
}

void Server::Core::MarkActive(const std::shared_ptr<Member>& p) {
  std::lock_guard lock(mu);
  // A connection can reach this state again later; the second time nothing is sent.
  if (p->gone || p->info.state() == pb::ParticipantInfo::ACTIVE) return;
  p->info.set_state(pb::ParticipantInfo::ACTIVE);
  BumpLocked(p);
  BroadcastInfoLocked(p, /*includeSelf=*/false);
}

// Applies an offer and sends the answer. Each failure is reported and ends the call, leaving the
// client without an answer.
void Server::Core::HandlePublisherOffer(const std::shared_ptr<Member>& p,
                                        const pb::SessionDescription& offer) {
  if (!p->pub) return;
  webrtc::SessionDescription sd{webrtc::SDPTypeFromName(offer.type()), LoopbackCandidatesOnly(p, offer.sdp())};
  if (sd.Type != webrtc::SDPType::kOffer) {
    p->Warn("ignoring publisher description that is not an offer", core::Error(), "type", offer.type());
    return;
  }
  if (auto err = p->pub->SetRemoteDescription(sd)) {
    p->Warn("cannot apply publisher offer", err);
    return;
  }
  // These came before the remote description, without which they could not be added. exchange
  // empties the list, so none is added again by the next offer.
  for (auto& c : std::exchange(p->pendingPub, {})) {
    if (auto err = p->pub->AddICECandidate(c)) p->Warn("cannot add ICE candidate", err);
  }
  auto answer = p->pub->CreateAnswer();
  if (!answer) {
    p->Warn("cannot answer publisher offer", answer.error());
    return;
  }
  // The answer goes out only once it applies, and before any candidate of its gathering.
  HoldTrickle(p, pb::PUBLISHER);
  if (auto err = p->pub->SetLocalDescription(*answer)) {
    p->Warn("cannot set publisher answer", err);
    // Every path after HoldTrickle must reach ReleaseTrickle; this one has no answer to send with
    // it.
    ReleaseTrickle(p, pb::PUBLISHER, std::nullopt);
    return;
  }
  pb::SignalResponse res;
  auto* a = res.mutable_answer();
  a->set_type("answer");
  a->set_sdp(answer->SDP);
  // Carries the offer's ID back, so the client can tell which offer is answered.
  a->set_id(offer.id());
  ReleaseTrickle(p, pb::PUBLISHER, std::move(res));
  p->log.Debugw("answered publisher offer", "offerId", offer.id());
}

// Keeps at most one subscriber offer open. A call made meanwhile only leaves a note, which
// HandleSubscriberAnswer acts on; many such calls become one further offer.
void Server::Core::Negotiate(const std::shared_ptr<Member>& p, bool iceRestart) {
  if (!p->sub) return;
  if (p->negotiating) {
    p->renegotiate = true;
    // Combined with or, so a later call without a restart does not cancel one already asked for.
    p->restartPending = p->restartPending || iceRestart;
    return;
  }
  auto offer = p->sub->CreateOffer(webrtc::OfferOptions{iceRestart});
  if (!offer) {
    p->Warn("cannot create subscriber offer", offer.error());
    return;
  }
  HoldTrickle(p, pb::SUBSCRIBER);
  if (auto err = p->sub->SetLocalDescription(*offer)) {
    p->Warn("cannot set subscriber offer", err);
    ReleaseTrickle(p, pb::SUBSCRIBER, std::nullopt);
    return;
  }
  pb::SignalResponse res;
  auto* o = res.mutable_offer();
  o->set_type("offer");
  o->set_sdp(offer->SDP);
  o->set_id(++p->offerID);
  ReleaseTrickle(p, pb::SUBSCRIBER, std::move(res));
  // Set only after the offer has been released. The failures above leave it false, so a later call
  // can try again instead of waiting for an answer that cannot come.
  p->negotiating = true;
  p->log.Debugw("sent subscriber offer", "offerId", p->offerID, "iceRestart", iceRestart);
}

void Server::Core::HandleSubscriberAnswer(const std::shared_ptr<Member>& p,
                                          const pb::SessionDescription& answer) {
  if (!p->sub) {
    p->log.Debugw("ignoring subscriber answer without a subscriber connection");
    return;
  }
  webrtc::SessionDescription sd{webrtc::SDPTypeFromName(answer.type()), LoopbackCandidatesOnly(p, answer.sdp())};
  if (sd.Type != webrtc::SDPType::kAnswer) {
    p->Warn("ignoring subscriber description that is not an answer", core::Error(), "type",
            answer.type());
    return;
  }
  // Stops a stray or repeated answer from reaching the connection: the first one clears the flag.
  if (!p->negotiating) {
    p->Warn("ignoring subscriber answer without an offer", core::Error());
    return;
  }
  if (auto err = p->sub->SetRemoteDescription(sd)) p->Warn("cannot apply subscriber answer", err);
  // Cleared even when the answer did not apply, else every later Negotiate would only be noted and
  // no offer would go out again.
  p->negotiating = false;
  for (auto& c : std::exchange(p->pendingSub, {})) {
    if (auto err = p->sub->AddICECandidate(c)) p->Warn("cannot add ICE candidate", err);
  }
  // If three tracks were added while the offer was open, this sends one offer with all three. The
  // flags are cleared first, because Negotiate may set them anew.
  if (p->renegotiate) {
    p->renegotiate = false;
    bool restart = std::exchange(p->restartPending, false);
    Negotiate(p, restart);
  }
}

// Routes a client's candidate to the connection it names, or keeps it until that connection has a
// remote description.
void Server::Core::HandleTrickle(const std::shared_ptr<Member>& p, const pb::TrickleRequest& t) {
  auto init = signalling::FromProtoTrickle(t);
  if (!init) {
    p->Warn("dropping malformed ICE candidate", init.error());
    return;
  }
  // An empty candidate only says that the client has finished gathering; there is nothing to add.
  if (init->candidate.empty()) return;
  if (!OnLoopback(init->candidate)) {
    p->Warn("ignoring ICE candidate off loopback", core::Error(), "candidate", init->candidate);
    return;
  }
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::vector<webrtc::ICECandidateInit>* pending = nullptr;
  if (t.target() == pb::PUBLISHER) {
    pc = p->pub;
    pending = &p->pendingPub;
  } else if (t.target() == pb::SUBSCRIBER) {
    pc = p->sub;
    pending = &p->pendingSub;
  } else {
    p->Warn("dropping ICE candidate for an unknown target", core::Error(), "target",
            static_cast<int>(t.target()));
    return;
  }
  // A single-connection member has no subscriber connection, so candidates for it end here.
  if (!pc) return;
  auto c = ToWebRTC(*init);
  // HandlePublisherOffer and HandleSubscriberAnswer empty these lists once they have handled the
  // description.
  if (!pc->RemoteDescription()) {
    if (pending->size() < kMaxPendingCandidates) pending->push_back(std::move(c));
    return;
  }
  if (auto err = pc->AddICECandidate(c)) p->Warn("cannot add ICE candidate", err);
}

}  // namespace ruzodoz::devserver
