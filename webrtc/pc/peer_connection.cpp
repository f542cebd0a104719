/*
 * Runs a peer connection: it makes and applies session descriptions, ties local tracks to the
 * transport through an interceptor chain, and sorts incoming RTP and RTCP to tracks, senders and
 * receivers. PCCore holds the shared state under mu, and the public classes are thin handles on it
 * or on a state of their own. Applying a description settles the state under mu first and binds or
 * unbinds tracks after mu is released. Received packets pass from the transport callbacks through
 * the chain into packet queues, where readers wait. User callbacks run on the event task.
 */
#include "webrtc/pc/peer_connection.h"

#include <algorithm>
#include <random>

#include "webrtc/pc/internal.h"
#include "webrtc/rtp/packetizer.h"

namespace webrtc {

const core::Error ErrConnectionClosed = core::Error::New("peer connection closed");
const core::Error ErrInvalidState = core::Error::New("invalid state for this operation");
const core::Error ErrNoRemoteDescription = core::Error::New("remote description not set");
const core::Error ErrSenderNotFound =
    core::Error::New("sender not created by this peer connection");
const core::Error ErrTrackAlreadyAdded = core::Error::New("track already added");
const core::Error ErrNoCodecsAvailable = core::Error::New("no codecs available");
const core::Error ErrRTPSenderNoBaseEncoding = core::Error::New("sender has no base encoding");
const core::Error ErrRIDMismatch = core::Error::New("encoding RID does not match");
const core::Error ErrEncodingEnvelopeMismatch =
    core::Error::New("encoding track and stream IDs differ from the sender's");
// Means that nothing arrived in the time a caller gave to PacketQueue::Pop; a queue that is closed
// and empty gives ErrEOF instead.
const core::Error ErrReadTimeout = core::Error::New("i/o timeout");

// ---- PacketQueue ----

void PacketQueue::Push(std::vector<uint8_t> p) {
  {
    std::lock_guard lock(mu_);
    // A packet pushed after Close is discarded and does not count as dropped.
    if (closed_) return;
    // The wider limit of a hold lasts until the first Pop, or until hold_.For has passed since the
    // first push. With a capacity of 4, a hold of 50 ms and 8 packets waiting, a push after 80 ms
    // sets the limit back to 4, drops five packets and adds its own, which leaves 4.
    if (!read_ && limit_ > capacity_) {
      const auto now = std::chrono::steady_clock::now();
      if (!firstPush_) firstPush_ = now;
      // Nobody has come to read it: it is kept no longer than any stream.
      if (now - *firstPush_ >= hold_.For) limit_ = capacity_;
    }
    // Bytes are bounded only while the limit is above the capacity; after that just the number of
    // packets matters. The loop stops at an empty queue, so a single packet larger than the bound
    // is still kept.
    const size_t maxBytes = limit_ > capacity_ ? hold_.Bytes : SIZE_MAX;
    while (!items_.empty() && (items_.size() >= limit_ || bytes_ + p.size() > maxBytes)) {
      bytes_ -= items_.front().size();
      items_.pop_front();
      ++dropped_;
    }
    // Counted before the move, which takes the bytes out of p.
    bytes_ += p.size();
    items_.push_back(std::move(p));
  }
  // Notified after the lock is released, so the woken reader does not run straight into a held
  // mutex.
  cv_.notify_one();
}

// Waits without end when there is no timeout; a timeout of 0 ms only polls. What was queued before
// Close is still handed out, and ErrEOF comes once the queue is empty.
core::Result<std::vector<uint8_t>> PacketQueue::Pop(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mu_);
  // A reader is here: what was held shrinks to the normal bound as it catches up.
  read_ = true;
  // The limit can only shrink here, to what is queued plus the capacity. With capacity 4, limit 16
  // and 10 packets queued it becomes 14, and 13 once this packet is taken, so 4 more fit behind
  // the 9 that are left. It is done before the wait as well, because Push can run during the wait.
  limit_ = std::max(capacity_, std::min(limit_, items_.size() + capacity_));
  auto ready = [&] { return !items_.empty() || closed_; };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return core::Fail(ErrReadTimeout);
  } else {
    cv_.wait(lock, ready);
  }
  if (items_.empty()) return core::Fail(ErrEOF);
  auto p = std::move(items_.front());
  items_.pop_front();
  bytes_ -= p.size();
  // Once the queue is drained this yields the plain capacity, and nothing raises the limit again.
  limit_ = std::max(capacity_, std::min(limit_, items_.size() + capacity_));
  return p;
}

uint64_t PacketQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    // The items stay, so Pop can deliver them before it reports the end. All waiters are woken, as
    // each of them has to see the flag.
    closed_ = true;
  }
  cv_.notify_all();
}

bool PacketQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- the connection's core ----

namespace {

// Draws n characters from 62 letters and digits. The -1 leaves out the zero byte that ends the
// literal, which could otherwise land in a token.
std::string RandomToken(size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlphabet[rtp::RandomUint32() % (sizeof(kAlphabet) - 1)];
  return s;
}

// Describes one stream to the interceptor chain, for BindEncoding on the sending side and
// NewRemoteTrack on the receiving side. Both keep the record, because the same one is passed again
// when the stream is unbound.
interceptor::StreamInfo MakeStreamInfo(const std::string& id, uint32_t ssrc,
                                       const RTPCodecParameters& codec,
                                       const std::vector<RTPHeaderExtensionParameter>& exts) {
  interceptor::StreamInfo info;
  info.ID = id;
  info.SSRC = ssrc;
  info.PayloadType = codec.PayloadType;
  info.MimeType = codec.Capability.MimeType;
  info.ClockRate = codec.Capability.ClockRate;
  info.Channels = codec.Capability.Channels;
  info.SDPFmtpLine = codec.Capability.SDPFmtpLine;
  info.RTCPFeedback = codec.Capability.RTCPFeedback;
  for (const auto& e : exts) info.RTPHeaderExtensions.push_back({e.URI, e.ID});
  return info;
}

// Takes away the sending half only: sendrecv becomes recvonly, sendonly becomes inactive, and
// other values pass unchanged. It serves offers for a transceiver without a track and RemoveTrack.
RTPTransceiverDirection WithoutSend(RTPTransceiverDirection d) {
  if (d == RTPTransceiverDirection::kSendRecv) return RTPTransceiverDirection::kRecvOnly;
  if (d == RTPTransceiverDirection::kSendOnly) return RTPTransceiverDirection::kInactive;
  return d;
}

// The counterpart for AddTrack: recvonly becomes sendrecv and inactive becomes sendonly.
// Directions that already send, and kUnknown, stay as they are.
RTPTransceiverDirection WithSend(RTPTransceiverDirection d) {
  if (d == RTPTransceiverDirection::kRecvOnly) return RTPTransceiverDirection::kSendRecv;
  if (d == RTPTransceiverDirection::kInactive) return RTPTransceiverDirection::kSendOnly;
  return d;
}

}  // namespace

// The writer a bound track writes into: the sender's interceptor chain.
class BindingWriter : public TrackLocalWriter {
 public:
  // Called as the last step of BindEncoding. It wakes a track that started to write during or
  // right after its Bind.
  void Set(std::shared_ptr<interceptor::RTPWriter> w) {
    {
      std::lock_guard lock(mu_);
      writer_ = std::move(w);
    }
    cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      // The writer is let go too, so a track that still holds this object does not keep the
      // chain's writer alive. Waiting writers wake up and get ErrClosedPipe.
      closed_ = true;
      writer_ = nullptr;
    }
    cv_.notify_all();
  }
  core::Result<size_t> WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
    std::shared_ptr<interceptor::RTPWriter> w;
    {
      std::unique_lock lock(mu_);
      // The chain is attached right after the track's Bind returns.
      cv_.wait_for(lock, std::chrono::seconds(1), [&] { return writer_ || closed_; });
      // Checked before the writer, because Close clears that as well. ErrTransportNotReady is thus
      // left for a binding that is open but got no chain within the second.
      if (closed_) return core::Fail(ErrClosedPipe);
      // Copied so that the send runs without the lock, and Close does not have to wait for a slow
      // one.
      w = writer_;
    }
    if (!w) return core::Fail(ErrTransportNotReady);
    return w->Write(header, payload, interceptor::Attributes{});
  }
  // Splits a complete packet: Unmarshal puts the length of the header into hlen, and the bytes
  // after it go on as the payload.
  core::Result<size_t> Write(std::span<const uint8_t> packet) override {
    size_t hlen = 0;
    auto h = rtp::Header::Unmarshal(packet, &hlen);
    if (!h) return core::Fail(h.error());
    return WriteRTP(*h, packet.subspan(hlen));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<interceptor::RTPWriter> writer_;
  bool closed_ = false;
};

class BindingRTCPReader : public RTCPReader {
 public:
  // Blocks until RTCP for the sender arrives or UnbindEncoding closes the queue. A packet longer
  // than buf is cut to its size, and the rest is not kept.
  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto p = queue.Pop(std::nullopt);
    if (!p) return core::Fail(p.error());
    size_t n = std::min(buf.size(), p->size());
    std::copy_n(p->begin(), n, buf.begin());
    return n;
  }
  // Has no hold, so a track that does not read its RTCP ties up at most 128 packets, the oldest
  // going first.
  PacketQueue queue{128};
};

// What a track sees of its binding. BindEncoding fills in the fields before it calls Bind, and the
// same object goes to Unbind later.
class BindingContext : public TrackLocalContext {
 public:
  std::string ID() const override { return id; }
  std::vector<RTPCodecParameters> CodecParameters() const override { return codecs; }
  std::vector<RTPHeaderExtensionParameter> HeaderExtensions() const override { return extensions; }
  uint32_t SSRC() const override { return ssrc; }
  std::shared_ptr<TrackLocalWriter> WriteStream() const override { return writer; }
  std::shared_ptr<webrtc::RTCPReader> GetRTCPReader() const override { return rtcp; }

  std::string id;
  std::vector<RTPCodecParameters> codecs;
  std::vector<RTPHeaderExtensionParameter> extensions;
  uint32_t ssrc = 0;
  std::shared_ptr<BindingWriter> writer = std::make_shared<BindingWriter>();
  std::shared_ptr<BindingRTCPReader> rtcp = std::make_shared<BindingRTCPReader>();
  // Built from the codec the track chose, so it means something only after Bind succeeded.
  // GetParameters takes the payload type from it.
  interceptor::StreamInfo info;
  // Set once the chain has taken the stream; UnbindEncoding undoes the chain binding only then.
  bool chainBound = false;
};

// The state behind one connection, shared by the public handles. Where locks are nested, the order
// is mu, then a transceiver's lock, then that of its sender or receiver; routesMu may be taken
// under mu, not the other way round. The callbacks and closures built around this object hold it
// weakly, because it owns the transport and the chain that keep them.
struct PCCore : std::enable_shared_from_this<PCCore> {
  MediaEngine media;
  SettingEngine settings;
  core::Logger log;
  std::shared_ptr<interceptor::Interceptor> chain;
  std::shared_ptr<ice::EventLoop> events;
  std::shared_ptr<MediaTransport> transport;
  std::shared_ptr<interceptor::RTCPWriter> rtcpWriter;
  std::shared_ptr<interceptor::RTCPReader> rtcpReader;
  std::mutex rtcpSlotMu;
  // The packet now being read through the chain. HandleRTCP fills it, the bottom reader set up in
  // NewPeerConnection copies it out, and rtcpSlotMu keeps a second packet from replacing it during
  // the read.
  std::optional<std::vector<uint8_t>> rtcpSlot;

  mutable std::mutex mu;
  Configuration config;
  bool closed = false;
  SignalingState signaling = SignalingState::kStable;
  std::optional<SessionDescription> currentLocal, pendingLocal, currentRemote, pendingRemote;
  std::vector<std::shared_ptr<RTPTransceiver>> transceivers;
  std::vector<std::string> mlineOrder;  // mids in the order of the negotiated sections
  // Set by CreateDataChannel, so that the next offer gets a data section even if none was
  // negotiated before.
  bool wantData = false;
  std::string dataMid;
  std::vector<std::shared_ptr<DataChannel>> earlyChannels;  // made before SCTP existed
  // 0 means not chosen yet. The first offer or answer draws the number; later ones keep it and
  // raise only sessionVersion.
  uint64_t sessionID = 0;
  uint64_t sessionVersion = 0;
  int nextMid = 0;
  bool gathering = false;
  // Stays true from the first remote description on. AddICECandidate depends on it, and it keeps
  // later descriptions from changing isControlling.
  bool remoteSet = false;
  bool isControlling = true;
  std::string cname = RandomToken(16);
  std::optional<jsep::RemoteDescription> remote;  // the last applied remote description
  // These three are created together by Negotiated when a data section is first agreed, so SCTP()
  // returns null until then.
  std::shared_ptr<SCTPTransport> sctpInfo;
  std::shared_ptr<DTLSTransport> dtlsInfo;
  std::shared_ptr<ICETransport> iceInfo;
  PeerConnectionState pcState = PeerConnectionState::kNew;

  // Remote streams by SSRC; touched on the transport's task and under `mu`.
  std::mutex routesMu;
  std::map<uint32_t, std::shared_ptr<TrackRemote>> routes;
  // Weak, so the map does not keep a sender alive; HandleRTCP skips entries whose sender is gone.
  std::map<uint32_t, std::weak_ptr<RTPSender::State>> senderSSRCs;

  std::mutex cbMu;
  std::function<void(std::optional<ICECandidate>)> onCandidate;
  std::function<void(ICEGatheringState)> onGathering;
  std::function<void(ICEConnectionState)> onICEState;
  std::function<void(PeerConnectionState)> onPCState;
  std::function<void(SignalingState)> onSignaling;
  std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> onTrack;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;

  // Runs `fn` with the callback `member` on the event task.
  template <typename F, typename... Args>
  void Emit(F PCCore::*member, Args... args) {
    // Weak, so that a queued event does not prolong the life of the connection; if it is gone by
    // then, the event is dropped.
    std::weak_ptr<PCCore> weak = weak_from_this();
    events->Post([weak, member, args...] {
      auto self = weak.lock();
      if (!self) return;
      F cb;
      {
        // The callback is copied under the lock and called without it, so a handler may itself set
        // handlers. It is looked up when the event runs, so a handler set after the change but
        // before that moment still hears of it.
        std::lock_guard lock(self->cbMu);
        cb = (*self).*member;
      }
      if (cb) cb(args...);
    });
  }

  // The caller holds mu. Setting the same state again raises no event, so a second local offer on
  // top of a pending one stays silent.
  void SetSignaling(SignalingState s) {
    if (signaling == s) return;
    signaling = s;
    Emit(&PCCore::onSignaling, s);
  }

  // ---- transport events (on the transport's task) ----

  // Runs on the ICE task and on the DTLS task at once. Both read the transport and queue the
  // change under `mu`: the last to run sees the newest states, and the reports come in the order
  // the changes were made.
  void UpdatePCState() {
    std::lock_guard lock(mu);
    if (closed) return;
    const ICEConnectionState ice = transport->ICEState();
    PeerConnectionState s;
    // The order of the tests decides: a failure in either layer outweighs the rest, and ICE that
    // is connected while DTLS is not yet falls through to kConnecting.
    if (ice == ICEConnectionState::kFailed || transport->DTLSFailed()) {
      s = PeerConnectionState::kFailed;
    } else if (ice == ICEConnectionState::kDisconnected) {
      s = PeerConnectionState::kDisconnected;
    } else if ((ice == ICEConnectionState::kConnected || ice == ICEConnectionState::kCompleted) &&
               transport->DTLSConnected()) {
      s = PeerConnectionState::kConnected;
    } else if (ice == ICEConnectionState::kNew) {
      s = PeerConnectionState::kNew;
    } else {
      s = PeerConnectionState::kConnecting;
    }
    if (s == pcState) return;
    pcState = s;
    Emit(&PCCore::onPCState, s);
  }

  void HandleCandidate(std::optional<std::string> text) {
    // No text marks the end of gathering and is passed on as an empty optional.
    if (!text) {
      Emit(&PCCore::onCandidate, std::optional<ICECandidate>());
      return;
    }
    // Text that cannot be parsed or converted is dropped without an event.
    auto parsed = sdp::ParseCandidate(*text);
    if (!parsed) return;
    auto c = ICECandidate::FromSDP(*parsed);
    if (!c) return;
    {
      std::lock_guard lock(mu);
      // Candidates are reported for the first section, whatever their number. Before any remote
      // description is applied mlineOrder is empty, and "0" is the mid that CreateOffer starts
      // counting from. Since mu is taken here, the transport must call this from a task that does
      // not hold it.
      c->SDPMid = mlineOrder.empty() ? "0" : mlineOrder.front();
      c->SDPMLineIndex = 0;
    }
    Emit(&PCCore::onCandidate, std::optional<ICECandidate>(*c));
  }

  // Reads one RTCP packet through the chain and hands the whole result to each sender, binding and
  // receiver that one of its parts concerns. The sets see to it that each gets it once, even when
  // several parts name the same stream.
  void HandleRTCP(std::vector<uint8_t> raw) {
    // The bottom reader refuses a buffer smaller than the packet, so raw.size() is the least that
    // works.
    std::vector<uint8_t> buf(raw.size() + 64);
    interceptor::Attributes attrs;
    core::Result<size_t> n;
    {
      std::lock_guard lock(rtcpSlotMu);
      rtcpSlot = std::move(raw);
      n = rtcpReader->Read(buf, attrs);
      rtcpSlot.reset();
    }
    if (!n) {
      log.Debugw("dropping RTCP packet", "error", n.error());
      return;
    }
    buf.resize(*n);
    auto packets = attrs.GetRTCPPackets(buf);
    if (!packets) return;
    std::set<std::shared_ptr<RTPSender::State>> senders;
    std::set<std::shared_ptr<BindingContext>> bindings;
    std::set<std::shared_ptr<RTPReceiver::State>> receivers;
    std::vector<std::shared_ptr<TrackRemote>> remoteTracks;
    {
      std::lock_guard lock(routesMu);
      // The SSRCs are looked up in both maps, because a report may concern a stream we send as
      // well as one we receive.
      for (const auto& p : *packets) {
        std::vector<uint32_t> ssrcs = rtcp::DestinationSSRC(p);
        // A sender report names its sender, which is a remote stream of ours.
        if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) ssrcs.push_back(sr->ssrc);
        for (uint32_t ssrc : ssrcs) {
          if (auto it = senderSSRCs.find(ssrc); it != senderSSRCs.end()) {
            if (auto s = it->second.lock()) senders.insert(s);
          }
          if (auto it = routes.find(ssrc); it != routes.end()) remoteTracks.push_back(it->second);
        }
      }
    }
    // When a sender is concerned, all of its bound encodings get the packet, even if it names the
    // SSRC of just one layer.
    for (const auto& s : senders) {
      std::lock_guard lock(s->mu);
      for (const auto& e : s->encodings) {
        if (e.ctx) bindings.insert(e.ctx);
      }
    }
    // Push takes its packet by value, so each queue owns a copy and readers do not disturb one
    // another.
    for (const auto& s : senders) s->rtcp.Push(buf);
    for (const auto& b : bindings) b->rtcp->queue.Push(buf);
    std::lock_guard lock(mu);
    // The routes lead only to tracks, so the receivers are found by searching each one's track
    // list.
    for (const auto& t : transceivers) {
      auto rs = t->Receiver()->state();
      std::lock_guard rlock(rs->mu);
      for (const auto& tr : rs->tracks) {
        if (std::find(remoteTracks.begin(), remoteTracks.end(), tr) != remoteTracks.end()) {
          receivers.insert(rs);
        }
      }
    }
    for (const auto& r : receivers) r->rtcp.Push(buf);
  }

  void HandleRTP(std::vector<uint8_t> raw) {
    size_t hlen = 0;
    auto h = rtp::Header::Unmarshal(raw, &hlen);
    if (!h) return;
    std::shared_ptr<TrackRemote> track;
    {
      std::lock_guard lock(routesMu);
      if (auto it = routes.find(h->ssrc); it != routes.end()) track = it->second;
    }
    // A null result leaves no route behind, so the next packet of the stream is tried afresh, for
    // example once the answer has been applied.
    if (!track) track = NewRemoteTrack(*h);
    if (!track) return;
    auto& st = *track->state();
    std::vector<uint8_t> out(raw.size() + 64);
    interceptor::Attributes attrs;
    core::Result<size_t> n;
    {
      // Held for the whole read, so that EndRemoteTrack cannot unbind the stream while a packet is
      // inside the chain. A packet that arrives after the unbinding ends here.
      std::lock_guard lock(st.chainMu);
      if (st.unbound || !st.reader) return;
      st.slot = std::move(raw);
      n = st.reader->Read(out, attrs);
      st.slot.reset();
    }
    if (!n) return;
    out.resize(*n);
    // Does not wait for a reader; when the queue is full its oldest packets make room.
    st.queue.Push(std::move(out));
  }

  // A stream we have not seen: find its transceiver by mid, by SSRC from the remote
  // description, or as the only receiving transceiver of its kind still without a track.
  std::shared_ptr<TrackRemote> NewRemoteTrack(const rtp::Header& h) {
    std::shared_ptr<RTPTransceiver> found;
    std::string rid;
    jsep::RemoteStream stream{h.ssrc, "", "", ""};
    std::lock_guard lock(mu);
    if (closed || !remote) return nullptr;
    // The transceiver is not known yet, so the extension's ID is taken from the first one that has
    // agreed on the URI. 0 means that none has.
    auto extID = [&](std::string_view uri) -> int {
      for (const auto& t : transceivers) {
        std::lock_guard tl(t->state()->mu);
        for (const auto& e : t->state()->extensions) {
          if (e.URI == uri) return e.ID;
        }
      }
      return 0;
    };
    if (int id = extID(kSDESMidURI); id > 0) {
      if (auto v = h.GetExtension(static_cast<uint8_t>(id))) {
        std::string mid(v->begin(), v->end());
        for (const auto& t : transceivers) {
          if (t->Mid() == mid) found = t;
        }
      }
    }
    if (int id = extID(kSDESRTPStreamIDURI); id > 0) {
      if (auto v = h.GetExtension(static_cast<uint8_t>(id))) rid.assign(v->begin(), v->end());
    }
    if (!found) {
      for (const auto& t : transceivers) {
        std::lock_guard tl(t->state()->mu);
        for (const auto& s : t->state()->remoteStreams) {
          if (s.ssrc == h.ssrc) found = t;
        }
      }
    }
    if (!found) {
      // Only an unambiguous match counts. If two transceivers without a track both know the
      // payload type, neither is chosen and the packet is dropped rather than put on the wrong
      // track.
      std::vector<std::shared_ptr<RTPTransceiver>> candidates;
      for (const auto& t : transceivers) {
        auto ts = t->state();
        std::lock_guard tl(ts->mu);
        if (!ts->remoteSends || ts->stopped) continue;
        bool hasPT = std::any_of(ts->codecs.begin(), ts->codecs.end(),
                                 [&](const auto& c) { return c.PayloadType == h.payloadType; });
        if (!hasPT) continue;
        if (!ts->receiver->Tracks().empty()) continue;
        candidates.push_back(t);
      }
      if (candidates.size() == 1) found = candidates[0];
    }
    if (!found) {
      log.Debugw("dropping RTP of an unknown stream", "ssrc", h.ssrc);
      return nullptr;
    }
    auto ts = found->state();
    RTPCodecParameters codec;
    std::vector<RTPHeaderExtensionParameter> exts;
    {
      std::lock_guard tl(ts->mu);
      // The lookups by mid and by SSRC do not check this: the remote must have been agreed as
      // sending, and the payload type must be among the settled codecs. Otherwise no track is
      // made.
      if (!ts->remoteSends) return nullptr;
      bool ok = false;
      for (const auto& c : ts->codecs) {
        if (c.PayloadType == h.payloadType) {
          codec = c;
          ok = true;
        }
      }
      if (!ok) return nullptr;
      exts = ts->extensions;
      // The description's entry is found by SSRC or, for a layer with a RID, by that RID. It
      // supplies the stream and track IDs.
      for (const auto& s : ts->remoteStreams) {
        if (s.ssrc == h.ssrc || (!rid.empty() && s.rid == rid)) stream = s;
      }
      // A layer without an entry of its own still belongs to the section's stream, so it takes the
      // IDs of the first entry.
      if (stream.streamID.empty() && !ts->remoteStreams.empty()) {
        stream.streamID = ts->remoteStreams[0].streamID;
        stream.trackID = ts->remoteStreams[0].trackID;
      }
    }
    auto st = std::make_shared<TrackRemote::State>();
    st->id = stream.trackID;
    st->streamID = stream.streamID;
    st->rid = rid;
    st->kind = found->Kind();
    st->ssrc = h.ssrc;
    st->codec = codec;
    st->info = MakeStreamInfo(RandomToken(12), h.ssrc, codec, exts);
    // The state owns the reader and the reader owns the closure below, so a strong pointer in it
    // would form a cycle and the state would not be freed.
    std::weak_ptr<TrackRemote::State> weak = st;
    auto bottom = interceptor::RTPReaderFunc(
        [weak](std::span<uint8_t> buf, interceptor::Attributes&) -> core::Result<size_t> {
          auto s = weak.lock();
          if (!s || !s->slot) return core::Fail(ErrEOF);
          if (s->slot->size() > buf.size()) return core::Fail(rtp::ErrShortBuffer);
          std::copy(s->slot->begin(), s->slot->end(), buf.begin());
          return s->slot->size();
        });
    // The chain calls the bottom reader from within HandleRTP, which has put the packet into the
    // slot and holds chainMu.
    st->reader = chain->BindRemoteStream(st->info, bottom);
    auto track = std::make_shared<TrackRemote>(st);
    auto rs = ts->receiver->state();
    {
      std::lock_guard rl(rs->mu);
      rs->tracks.push_back(track);
    }
    {
      std::lock_guard rl(routesMu);
      routes[h.ssrc] = track;
    }
    // Queued after the track has joined its receiver and the routes, so the handler can find it
    // through both, and packets collect in its queue until the handler reads.
    Emit(&PCCore::onTrack, track, ts->receiver);
    return track;
  }

  // Can be reached more than once for a track, by negotiation and by Close; the unbound flag makes
  // later calls do nothing.
  void EndRemoteTrack(const std::shared_ptr<TrackRemote>& t) {
    auto& st = *t->state();
    {
      // Getting this lock waits for a packet that is still in the chain. After that HandleRTP sees
      // the flag, so the stream is no longer read when it is unbound below.
      std::lock_guard lock(st.chainMu);
      if (st.unbound) return;
      st.unbound = true;
    }
    chain->UnbindRemoteStream(st.info);
    // Readers still get what is queued and then ErrEOF.
    st.queue.Close();
    std::lock_guard lock(routesMu);
    routes.erase(st.ssrc);
  }

  // ---- descriptions ----

  std::shared_ptr<RTPTransceiver> TransceiverByMid(const std::string& mid) const {
    for (const auto& t : transceivers) {
      if (t->Mid() == mid) return t;
    }
    return nullptr;
  }

  // A section describing transceiver `t` as we would offer it.
  jsep::MediaSection OfferSection(const std::shared_ptr<RTPTransceiver>& t) {
    auto ts = t->state();
    jsep::MediaSection s;
    std::vector<SenderEncoding> encodings;
    {
      // Copied and released before the transceiver's lock is taken, because code that holds both
      // takes the transceiver's first.
      std::lock_guard lock(ts->sender->state()->mu);
      encodings = ts->sender->state()->encodings;
    }
    std::lock_guard lock(ts->mu);
    s.mid = ts->mid;
    s.kind = ts->kind;
    s.rejected = ts->stopped;
    // Without a track there is nothing to send, so a sendrecv transceiver is offered as recvonly.
    bool hasTrack = !encodings.empty() && encodings[0].track;
    s.direction = hasTrack ? ts->direction : WithoutSend(ts->direction);
    // Preferences replace the media engine's list as a whole; an empty list means that there are
    // none.
    s.codecs = ts->preferences.empty() ? media.Codecs(ts->kind) : ts->preferences;
    s.extensions = media.HeaderExtensions(ts->kind, s.direction);
    if (hasTrack && jsep::HasSend(s.direction)) {
      jsep::SendInfo info;
      info.streamID = encodings[0].track->StreamID();
      info.trackID = encodings[0].track->ID();
      info.cname = cname;
      // One entry per layer: three simulcast tracks give three entries, each with its own SSRC and
      // RID, under the IDs of the first track.
      for (const auto& e : encodings) info.streams.push_back({e.ssrc, e.rid});
      s.send = info;
    }
    return s;
  }

  // Read afresh for every description. Offers and answers differ here only in setup: offers leave
  // the DTLS role open with "actpass", and answers settle it.
  jsep::TransportInfo LocalTransport(const std::string& setup) {
    jsep::TransportInfo t;
    t.ufrag = transport->LocalUfrag();
    t.pwd = transport->LocalPwd();
    t.fingerprint = transport->Fingerprint();
    t.setup = setup;
    if (settings.DataChannelMaxMessageSize) t.maxMessageSize = settings.DataChannelMaxMessageSize;
    return t;
  }

  core::Result<SessionDescription> CreateOffer(const OfferOptions& options) {
    std::lock_guard lock(mu);
    if (closed) return core::Fail(ErrConnectionClosed);
    // Done first, so that LocalTransport below reads the credentials as they are after the
    // restart.
    if (options.ICERestart) {
      if (auto err = transport->RestartICE()) return core::Fail(err);
    }
    for (const auto& t : transceivers) {
      std::lock_guard tl(t->state()->mu);
      // Mids given by the remote may be numbers too, so those in use are skipped: if the remote
      // called a section "0", the first new transceiver gets "1". Mids already assigned are kept
      // for all later offers.
      if (t->state()->mid.empty()) {
        while (TransceiverByMidLocked(std::to_string(nextMid))) ++nextMid;
        t->state()->mid = std::to_string(nextMid++);
      }
    }
    if (wantData && dataMid.empty()) {
      while (TransceiverByMidLocked(std::to_string(nextMid))) ++nextMid;
      dataMid = std::to_string(nextMid++);
    }
    std::vector<jsep::MediaSection> sections;
    // Negotiated sections keep their places, and new ones go behind them, data last. With "0" and
    // "1" agreed, a new transceiver "2" gives 0, 1, 2. A changed order would no longer line up
    // with the sections the remote knows.
    std::vector<std::string> order = mlineOrder;
    for (const auto& t : transceivers) {
      if (std::find(order.begin(), order.end(), t->Mid()) == order.end()) order.push_back(t->Mid());
    }
    if (!dataMid.empty() && std::find(order.begin(), order.end(), dataMid) == order.end()) {
      order.push_back(dataMid);
    }
    for (const auto& mid : order) {
      if (mid == dataMid) {
        jsep::MediaSection d;
        d.mid = mid;
        d.data = true;
        sections.push_back(d);
      } else if (auto t = TransceiverByMid(mid)) {
        sections.push_back(OfferSection(t));
      }
    }
    // A 32-bit number shifted by 31 and joined with another needs at most 63 bits, so the ID stays
    // positive when it is read as a signed 64-bit number.
    if (sessionID == 0) sessionID = (uint64_t{rtp::RandomUint32()} << 31) | rtp::RandomUint32();
    ++sessionVersion;
    return SessionDescription{SDPType::kOffer,
                              jsep::Write(sessionID, sessionVersion, LocalTransport("actpass"), sections)};
  }

  // Reads the mid without the transceiver's lock. CreateOffer calls this while it holds the lock
  // of one of the transceivers searched, and Mid() would lock that one a second time.
  std::shared_ptr<RTPTransceiver> TransceiverByMidLocked(const std::string& mid) const {
    for (const auto& t : transceivers) {
      if (t->state()->mid == mid) return t;
    }
    return nullptr;
  }

  core::Result<SessionDescription> CreateAnswer() {
    std::lock_guard lock(mu);
    if (closed) return core::Fail(ErrConnectionClosed);
    if (signaling != SignalingState::kHaveRemoteOffer || !remote) {
      return core::Fail(ErrNoRemoteDescription);
    }
    // The answer takes the opposite role of the remote: "passive" to an "active" remote, otherwise
    // "active". SetRemote derives our own DTLS role by the same rule, so the two must change
    // together.
    std::string setup = remote->transport.setup == "active" ? "passive" : "active";
    std::vector<jsep::MediaSection> sections;
    // Each offered section gets exactly one answer section, in the same order and with the same
    // mid; what we do not take is rejected in its place and not left out.
    for (const auto& rs : remote->sections) {
      jsep::MediaSection s;
      s.mid = rs.section.mid;
      if (rs.section.data) {
        s.data = true;
        s.rejected = rs.section.rejected;
        sections.push_back(s);
        continue;
      }
      auto t = TransceiverByMid(rs.section.mid);
      if (!t || rs.section.rejected) {
        s.kind = rs.section.kind;
        s.rejected = true;
        s.direction = RTPTransceiverDirection::kInactive;
        sections.push_back(s);
        continue;
      }
      // Called before the lock below, because OfferSection takes the same lock itself.
      s = OfferSection(t);
      auto ts = t->state();
      std::lock_guard tl(ts->mu);
      // Starts from what we would offer and keeps what the remote knows too, in its order and with
      // its payload types.
      s.codecs = jsep::NegotiateCodecs(s.codecs, rs.section.codecs);
      s.extensions = jsep::NegotiateExtensions(media.HeaderExtensions(ts->kind), rs.section.extensions);
      // OfferSection adds send info only if there is a track and our direction sends, so its
      // presence tells whether this side can send.
      bool haveSender = s.send.has_value();
      // A remote that only sends gets recvonly even if we have a track, and the send info then
      // goes, so the answer announces no stream.
      s.direction = jsep::AnswerDirection(rs.section.direction, haveSender);
      if (!jsep::HasSend(s.direction)) s.send.reset();
      // The layers the remote sends are the ones we say we receive.
      s.recvRids = rs.sendRids;
      // No codec in common: the section is refused, but it stays in the answer.
      if (s.codecs.empty()) {
        s.rejected = true;
        s.direction = RTPTransceiverDirection::kInactive;
      }
      sections.push_back(std::move(s));
    }
    if (sessionID == 0) sessionID = (uint64_t{rtp::RandomUint32()} << 31) | rtp::RandomUint32();
    ++sessionVersion;
    return SessionDescription{SDPType::kAnswer,
                              jsep::Write(sessionID, sessionVersion, LocalTransport(setup), sections)};
  }

  // Work that must run outside `mu` once a description is applied: binds and unbinds of
  // local tracks, ended remote tracks.
  struct Actions {
    std::vector<std::pair<std::shared_ptr<RTPSender>, bool>> senders;  // bind (true) or unbind
    std::vector<std::shared_ptr<TrackRemote>> ended;
  };

  // The state changes under mu, while binding waits until mu is free, because it calls into the
  // user's tracks.
  core::Error SetLocal(const SessionDescription& sd) {
    Actions actions;
    {
      std::lock_guard lock(mu);
      if (closed) return ErrConnectionClosed;
      switch (sd.Type) {
        case SDPType::kOffer:
          // A new offer may replace one that is still pending, so kHaveLocalOffer is allowed here
          // too.
          if (signaling != SignalingState::kStable && signaling != SignalingState::kHaveLocalOffer) {
            return ErrInvalidState;
          }
          pendingLocal = sd;
          SetSignaling(SignalingState::kHaveLocalOffer);
          break;
        case SDPType::kAnswer:
        case SDPType::kPranswer:
          if (signaling != SignalingState::kHaveRemoteOffer) return ErrInvalidState;
          // The answer completes the exchange: the pending remote offer becomes current along with
          // it, and nothing stays pending.
          currentLocal = sd;
          currentRemote = pendingRemote;
          pendingRemote.reset();
          pendingLocal.reset();
          SetSignaling(SignalingState::kStable);
          if (auto err = Negotiated(*currentLocal, actions)) return err;
          break;
        // Drops the pending offer and returns before gathering starts. The current descriptions
        // are left as they were.
        case SDPType::kRollback:
          if (signaling != SignalingState::kHaveLocalOffer) return ErrInvalidState;
          pendingLocal.reset();
          SetSignaling(SignalingState::kStable);
          return {};
        case SDPType::kUnknown:
          return ErrInvalidState;
      }
      // Gathering starts with the first local description and is not started again by later ones.
      if (!gathering) {
        gathering = true;
        if (auto err = transport->GatherCandidates()) return err;
      }
    }
    RunActions(actions);
    return {};
  }

  core::Error SetRemote(const SessionDescription& sd) {
    Actions actions;
    {
      std::lock_guard lock(mu);
      if (closed) return ErrConnectionClosed;
      // Handled before parsing, because a rollback needs no SDP text.
      if (sd.Type == SDPType::kRollback) {
        if (signaling != SignalingState::kHaveRemoteOffer) return ErrInvalidState;
        pendingRemote.reset();
        SetSignaling(SignalingState::kStable);
        return {};
      }
      // Text and state are both checked before anything is changed, so an unreadable or ill-timed
      // description leaves the connection as it was.
      auto parsed = sdp::Parse(sd.SDP);
      if (!parsed) return parsed.error();
      auto rd = jsep::Read(*parsed);
      if (!rd) return rd.error();
      if (sd.Type == SDPType::kOffer) {
        if (signaling != SignalingState::kStable && signaling != SignalingState::kHaveRemoteOffer) {
          return ErrInvalidState;
        }
      } else if (sd.Type == SDPType::kAnswer || sd.Type == SDPType::kPranswer) {
        if (signaling != SignalingState::kHaveLocalOffer) return ErrInvalidState;
      } else {
        return ErrInvalidState;
      }
      bool offer = sd.Type == SDPType::kOffer;
      if (offer) {
        // Sections the remote adds: a transceiver of ours without a mid, or a new one.
        for (const auto& rs : rd->sections) {
          if (rs.section.data) {
            dataMid = rs.section.mid;
            continue;
          }
          // A section that is new and already rejected gets no transceiver; CreateAnswer then
          // rejects it as well.
          if (TransceiverByMid(rs.section.mid) || rs.section.rejected) continue;
          std::shared_ptr<RTPTransceiver> match;
          for (const auto& t : transceivers) {
            auto ts = t->state();
            std::lock_guard tl(ts->mu);
            // A transceiver added before the offer came is paired with the first new section of
            // its kind, so its track can be sent in the answer. Setting the mid keeps it from
            // being paired again.
            if (ts->mid.empty() && !ts->stopped && ts->kind == rs.section.kind) {
              ts->mid = rs.section.mid;
              match = t;
              break;
            }
          }
          if (!match) {
            // Added only after the search loop has ended, since it appends to the list that the
            // loop walks through.
            match = NewTransceiverLocked(rs.section.kind, RTPTransceiverDirection::kRecvOnly);
            std::lock_guard tl(match->state()->mu);
            match->state()->mid = rs.section.mid;
          }
        }
      }
      // Remote streams and codecs per section.
      for (const auto& rs : rd->sections) {
        if (rs.section.data) continue;
        auto t = TransceiverByMid(rs.section.mid);
        if (!t) continue;
        auto ts = t->state();
        std::lock_guard tl(ts->mu);
        ts->remoteStreams = rs.streams;
        // For an offer the codecs are settled here already, before our answer exists. For an
        // answer, Negotiated does it from both descriptions.
        if (offer) {
          ts->codecs = jsep::NegotiateCodecs(
              ts->preferences.empty() ? media.Codecs(ts->kind) : ts->preferences, rs.section.codecs);
          ts->extensions = jsep::NegotiateExtensions(media.HeaderExtensions(ts->kind),
                                                     rs.section.extensions);
        }
      }
      remote = *rd;
      mlineOrder.clear();
      for (const auto& rs : rd->sections) mlineOrder.push_back(rs.section.mid);
      // The side that made the first offer controls ICE: if the first remote description is an
      // offer, we are the controlled side. Later exchanges do not change this, whoever starts
      // them.
      if (!remoteSet) isControlling = !offer;
      remoteSet = true;
      DTLSRole role = DTLSRole::kAuto;
      const std::string& setup = rd->transport.setup;
      // The attribute names the remote's role, so ours is the opposite: an "active" remote opens
      // the handshake as client and we are the server.
      if (setup == "active") {
        role = DTLSRole::kServer;
      } else if (setup == "passive") {
        role = DTLSRole::kClient;
      } else if (offer) {
        role = DTLSRole::kClient;  // we answer "active"
      }
      if (auto err = transport->SetRemote(rd->transport.ufrag, rd->transport.pwd,
                                          rd->transport.fingerprint, isControlling, role)) {
        return err;
      }
      // These candidates are added on top of those from AddICECandidate. One that cannot be added
      // does not make the description fail.
      for (const auto& c : rd->transport.candidates) {
        transport->AddRemoteCandidate(c.Marshal());
      }
      if (offer) {
        pendingRemote = sd;
        SetSignaling(SignalingState::kHaveRemoteOffer);
      } else {
        currentRemote = sd;
        // Our pending offer becomes current with the answer, and both sides are then settled from
        // the two texts.
        currentLocal = pendingLocal;
        pendingLocal.reset();
        SetSignaling(SignalingState::kStable);
        if (currentLocal) {
          if (auto err = Negotiated(*currentLocal, actions)) return err;
        }
      }
    }
    RunActions(actions);
    return {};
  }

  // Both descriptions are in (stable): settle every transceiver on what was agreed.
  core::Error Negotiated(const SessionDescription& local, Actions& actions) {
    // Our own description is read back from its text, so the outcome follows what was passed to
    // SetLocal. The caller holds mu and has set remote.
    auto lp = sdp::Parse(local.SDP);
    if (!lp) return lp.error();
    auto ld = jsep::Read(*lp);
    if (!ld) return ld.error();
    // Rebuilt from the agreed sections; CreateOffer keeps this order next time.
    mlineOrder.clear();
    for (const auto& ls : ld->sections) {
      mlineOrder.push_back(ls.section.mid);
      const jsep::RemoteSection* rs = nullptr;
      for (const auto& r : remote->sections) {
        if (r.section.mid == ls.section.mid) rs = &r;
      }
      if (ls.section.data) {
        // SCTP is set up only if both sides accepted the data section.
        if (rs && !rs->section.rejected && !ls.section.rejected) {
          sctp::SctpStartParams p;
          p.isDtlsClient = false;  // the transport fills in the DTLS role
          p.remotePort = rs->sctpPort.value_or(sctp::kDefaultSctpPort);
          if (rs->maxMessageSize) p.remoteMaxMessageSize = static_cast<uint32_t>(*rs->maxMessageSize);
          auto sctp = transport->SCTP(p);
          // The handler and the three info objects are made the first time only; a later
          // negotiation leaves them in place.
          if (!sctpInfo) {
            std::weak_ptr<PCCore> weak = weak_from_this();
            sctp->OnDataChannel([weak](std::shared_ptr<DataChannel> dc) {
              if (auto self = weak.lock()) self->Emit(&PCCore::onDataChannel, dc);
            });
            iceInfo = std::make_shared<ICETransport>(weak_from_this());
            dtlsInfo = std::make_shared<DTLSTransport>(weak_from_this(), iceInfo);
            sctpInfo = std::make_shared<SCTPTransport>(weak_from_this(), dtlsInfo);
          }
        }
        continue;
      }
      auto t = TransceiverByMid(ls.section.mid);
      if (!t) continue;
      auto ts = t->state();
      bool send = false;
      std::vector<std::shared_ptr<TrackRemote>> oldTracks;
      {
        std::lock_guard tl(ts->mu);
        ts->current = ls.section.rejected ? RTPTransceiverDirection::kInactive : ls.section.direction;
        if (rs) {
          // Keeps what both descriptions list: if ours has payload types 96 and 102 and the
          // remote's only 96, then 96 is left. If nothing matches, our own list stands, so the
          // codecs do not end up empty.
          ts->codecs = jsep::NegotiateCodecs(ls.section.codecs, rs->section.codecs);
          if (ts->codecs.empty()) ts->codecs = ls.section.codecs;
          ts->extensions = ls.section.extensions;
          // NewRemoteTrack makes tracks only for transceivers with this flag.
          ts->remoteSends = jsep::HasSend(rs->section.direction) && !rs->section.rejected;
          ts->remoteStreams = rs->streams;
        }
        send = jsep::HasSend(ts->current) && !ts->stopped;
        // Tracks end when the remote stops sending or we stop receiving. They are only collected
        // here, because ending them has to wait until mu is released.
        if (!ts->remoteSends || !jsep::HasRecv(ts->current)) {
          std::lock_guard rl(ts->receiver->state()->mu);
          oldTracks = ts->receiver->state()->tracks;
        }
        auto ss = ts->sender->state();
        std::lock_guard sl(ss->mu);
        ss->codecs = ts->codecs;
        ss->extensions = ts->extensions;
        // Lets BindSender do its work; before this it returns without binding anything.
        ss->negotiated = true;
        SettleLayers(ss->encodings, rs ? rs->recvRids : std::vector<std::string>{});
      }
      for (auto& tr : oldTracks) actions.ended.push_back(tr);
      actions.senders.emplace_back(ts->sender, send);
    }
    return {};
  }

  // Simulcast layers are sent as far as the remote takes them (RFC 8853): the RIDs of its recv
  // list, or only the first layer when it accepts no simulcast at all.
  static void SettleLayers(std::vector<SenderEncoding>& encodings, const std::vector<std::string>& accepted) {
    const bool simulcast = std::any_of(encodings.begin(), encodings.end(),
                                       [](const SenderEncoding& e) { return !e.rid.empty(); });
    for (size_t i = 0; i < encodings.size(); ++i) {
      auto& e = encodings[i];
      // Without RIDs there are no layers to choose from, so everything is sent. With q, h and f,
      // an accepted list of q and f switches off h, and an empty list leaves only q.
      if (!simulcast) {
        e.active = true;
      } else if (accepted.empty()) {
        e.active = i == 0;
      } else {
        e.active = std::find(accepted.begin(), accepted.end(), e.rid) != accepted.end();
      }
    }
  }

  // Must run without mu: the tracks' Bind and Unbind are called from here, and RTP may be arriving
  // at the same time.
  void RunActions(Actions& actions) {
    for (auto& [sender, bind] : actions.senders) {
      if (bind) {
        BindSender(sender);
      } else {
        UnbindSender(sender);
      }
    }
    for (auto& t : actions.ended) EndRemoteTrack(t);
  }

  // Here e is a copy, so the binding is also written back into the sender's state further down.
  // The writer is attached last; a track that starts to write inside Bind waits in BindingWriter
  // until then.
  void BindEncoding(const std::shared_ptr<RTPSender::State>& ss, SenderEncoding& e,
                    const std::vector<RTPCodecParameters>& codecs,
                    const std::vector<RTPHeaderExtensionParameter>& exts) {
    auto ctx = std::make_shared<BindingContext>();
    ctx->id = RandomToken(16);
    ctx->codecs = codecs;
    ctx->extensions = exts;
    ctx->ssrc = e.ssrc;
    // The track picks one of the codecs. If it refuses, only this encoding stays silent; the
    // others are still bound.
    auto chosen = e.track->Bind(ctx);
    if (!chosen) {
      log.Warnw("could not bind local track", chosen.error(), "track", e.track->ID());
      return;
    }
    ctx->info = MakeStreamInfo(ctx->id, e.ssrc, *chosen, exts);
    std::weak_ptr<PCCore> weak = weak_from_this();
    auto bottom = interceptor::RTPWriterFunc(
        [weak](const rtp::Header& h, std::span<const uint8_t> payload,
               const interceptor::Attributes&) -> core::Result<size_t> {
          // The track may go on writing after the connection is gone; it then gets an error.
          auto self = weak.lock();
          if (!self) return core::Fail(ErrConnectionClosed);
          // One buffer per sending thread: nothing allocated per packet, nothing shared.
          thread_local std::vector<uint8_t> buf;
          auto size = rtp::MarshalUnpadded(h, payload, buf);
          if (!size) return size;
          if (auto err = self->transport->SendRTPInPlace(buf, std::chrono::seconds(10))) {
            return core::Fail(err);
          }
          return *size;
        });
    auto writer = chain->BindLocalStream(ctx->info, bottom);
    ctx->chainBound = true;
    e.ctx = ctx;
    // RTCP finds the binding before the first packet goes out: the peer may ask for a key frame
    // as soon as it sees the stream.
    {
      std::lock_guard lock(ss->mu);
      for (auto& se : ss->encodings) {
        // The track is compared as well as the SSRC, because ReplaceTrack keeps the SSRC and may
        // have put in another track since the copy was made.
        if (se.ssrc == e.ssrc && se.track == e.track && !se.ctx) se.ctx = ctx;
      }
    }
    {
      std::lock_guard rl(routesMu);
      senderSSRCs[e.ssrc] = ss;
    }
    // From here on packets flow, including those of a writer that was already waiting.
    ctx->writer->Set(std::move(writer));
  }

  void BindSender(const std::shared_ptr<RTPSender>& sender) {
    auto ss = sender->state();
    std::vector<SenderEncoding> todo, declined;
    std::vector<RTPCodecParameters> codecs;
    std::vector<RTPHeaderExtensionParameter> exts;
    {
      std::lock_guard lock(ss->mu);
      if (ss->stopped || !ss->negotiated) return;
      codecs = ss->codecs;
      exts = ss->extensions;
      for (auto& e : ss->encodings) {
        // A layer that the remote no longer takes is copied with its binding and then cleared, so
        // the unbinding below can run without the lock.
        if (!e.active && e.ctx) {
          declined.push_back(e);
          e.ctx.reset();
        }
      }
      todo = ss->encodings;
    }
    for (auto& e : declined) UnbindEncoding(e);
    for (auto& e : todo) {
      // Encodings that are already bound are left alone, so a further negotiation does not
      // interrupt them.
      if (e.ctx || !e.track || !e.active) continue;
      BindEncoding(ss, e, codecs, exts);
    }
  }

  // The track is told first, so that it can stop writing before the chain lets go of the stream.
  // Closing the writer and the queue then releases threads still blocked in either. The move
  // empties e.ctx, so a second call does nothing.
  void UnbindEncoding(SenderEncoding& e) {
    if (!e.ctx) return;
    auto ctx = std::move(e.ctx);
    if (e.track) e.track->Unbind(ctx);
    if (ctx->chainBound) chain->UnbindLocalStream(ctx->info);
    ctx->writer->Close();
    ctx->rtcp->queue.Close();
  }

  // The bindings are taken out under the lock and undone after it. The encodings keep their track
  // and SSRC and can be bound again.
  void UnbindSender(const std::shared_ptr<RTPSender>& sender) {
    auto ss = sender->state();
    std::vector<SenderEncoding> bound;
    {
      std::lock_guard lock(ss->mu);
      for (auto& e : ss->encodings) {
        if (e.ctx) {
          bound.push_back(e);
          e.ctx.reset();
        }
      }
    }
    for (auto& e : bound) UnbindEncoding(e);
  }

  // The caller holds mu. The back pointers are weak, because the connection owns the transceivers.
  // The sender starts without encodings; whoever adds a track fills them in.
  std::shared_ptr<RTPTransceiver> NewTransceiverLocked(RTPCodecType kind, RTPTransceiverDirection dir) {
    auto ts = std::make_shared<RTPTransceiver::State>();
    ts->pc = weak_from_this();
    ts->kind = kind;
    ts->direction = dir;
    auto ss = std::make_shared<RTPSender::State>();
    ss->pc = weak_from_this();
    ss->kind = kind;
    ts->sender = std::make_shared<RTPSender>(ss);
    auto rs = std::make_shared<RTPReceiver::State>();
    rs->kind = kind;
    ts->receiver = std::make_shared<RTPReceiver>(rs);
    auto t = std::make_shared<RTPTransceiver>(ts);
    transceivers.push_back(t);
    return t;
  }

  // ---- close ----

  core::Error Close() {
    std::vector<std::shared_ptr<RTPTransceiver>> all;
    {
      std::lock_guard lock(mu);
      if (closed) return {};
      // Set first, so that operations checking it under mu refuse from now on and UpdatePCState
      // cannot overwrite the closed state. A second call returns without an error.
      closed = true;
      signaling = SignalingState::kClosed;
      pcState = PeerConnectionState::kClosed;
      all = transceivers;
    }
    for (const auto& t : all) {
      // Senders and tracks end while the transport is still open. Closing their queues wakes
      // readers, who would otherwise wait for good.
      UnbindSender(t->Sender());
      t->Sender()->state()->rtcp.Close();
      auto rs = t->Receiver()->state();
      std::vector<std::shared_ptr<TrackRemote>> tracks;
      {
        std::lock_guard lock(rs->mu);
        tracks = rs->tracks;
      }
      for (auto& tr : tracks) EndRemoteTrack(tr);
      rs->rtcp.Close();
    }
    transport->Close();
    core::Error err = chain->Close();
    // The closing events are queued after everything has been shut down and before the event loop
    // is stopped.
    Emit(&PCCore::onSignaling, SignalingState::kClosed);
    Emit(&PCCore::onICEState, ICEConnectionState::kClosed);
    Emit(&PCCore::onPCState, PeerConnectionState::kClosed);
    events->Stop();
    return err;
  }
};

// ---- API ----

API::API(MediaEngine media, SettingEngine settings, interceptor::Registry registry)
    : media_(std::move(media)), settings_(std::move(settings)), registry_(std::move(registry)) {}

core::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(const Configuration& config) const {
  auto core = std::make_shared<PCCore>();
  core->media = media_;
  core->settings = settings_;
  core->log = settings_.Logger;
  core->config = config;
  auto chain = registry_.Build(RandomToken(8));
  // Nothing has been started yet, so there is nothing to undo; when the transport fails further
  // down, the event loop and the chain have to be shut down.
  if (!chain) return core::Fail(chain.error());
  core->chain = *chain;
  core->events = ice::EventLoop::Start("pc-events");
  // The connection owns the transport, which keeps these callbacks; a strong pointer in them would
  // form a cycle and nothing would be freed.
  std::weak_ptr<PCCore> weak = core;
  TransportCallbacks cbs;
  cbs.onCandidate = [weak](std::optional<std::string> c) {
    if (auto self = weak.lock()) self->HandleCandidate(std::move(c));
  };
  cbs.onGatheringState = [weak](ICEGatheringState s) {
    if (auto self = weak.lock()) self->Emit(&PCCore::onGathering, s);
  };
  cbs.onICEState = [weak](ICEConnectionState s) {
    if (auto self = weak.lock()) {
      // The ICE event is queued before the connection state derived from it, so handlers see them
      // in that order.
      self->Emit(&PCCore::onICEState, s);
      self->UpdatePCState();
    }
  };
  cbs.onDTLSState = [weak](bool, bool) {
    if (auto self = weak.lock()) self->UpdatePCState();
  };
  cbs.onRTP = [weak](std::vector<uint8_t> p) {
    if (auto self = weak.lock()) self->HandleRTP(std::move(p));
  };
  cbs.onRTCP = [weak](std::vector<uint8_t> p) {
    if (auto self = weak.lock()) self->HandleRTCP(std::move(p));
  };
  auto transport = MediaTransport::New(settings_, config, std::move(cbs));
  if (!transport) {
    core->events->Stop();
    core->chain->Close();
    return core::Fail(transport.error());
  }
  core->transport = *transport;
  // The lower end of the chain for outgoing RTCP: whatever the user or an interceptor writes is
  // marshalled into one buffer and sent.
  core->rtcpWriter = core->chain->BindRTCPWriter(interceptor::RTCPWriterFunc(
      [weak](std::span<const rtcp::Packet> packets, const interceptor::Attributes&) -> core::Result<size_t> {
        auto self = weak.lock();
        if (!self) return core::Fail(ErrConnectionClosed);
        auto raw = rtcp::Marshal(packets);
        if (!raw) return core::Fail(raw.error());
        if (auto err = self->transport->SendRTCP(*raw)) return core::Fail(err);
        return raw->size();
      }));
  // The lower end for incoming RTCP. It runs inside HandleRTCP, which holds rtcpSlotMu, so it
  // reads the slot without locking.
  core->rtcpReader = core->chain->BindRTCPReader(interceptor::RTCPReaderFunc(
      [weak](std::span<uint8_t> buf, interceptor::Attributes&) -> core::Result<size_t> {
        auto self = weak.lock();
        if (!self || !self->rtcpSlot) return core::Fail(ErrEOF);
        if (self->rtcpSlot->size() > buf.size()) return core::Fail(rtp::ErrShortBuffer);
        std::copy(self->rtcpSlot->begin(), self->rtcpSlot->end(), buf.begin());
        return self->rtcpSlot->size();
      }));
  return std::make_shared<PeerConnection>(core);
}

// ---- PeerConnection ----

PeerConnection::~PeerConnection() { core_->Close(); }

core::Result<SessionDescription> PeerConnection::CreateOffer(const OfferOptions& options) {
  return core_->CreateOffer(options);
}
core::Result<SessionDescription> PeerConnection::CreateAnswer() { return core_->CreateAnswer(); }
core::Error PeerConnection::SetLocalDescription(const SessionDescription& sd) { return core_->SetLocal(sd); }
core::Error PeerConnection::SetRemoteDescription(const SessionDescription& sd) {
  return core_->SetRemote(sd);
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::lock_guard lock(core_->mu);
  // A pending description comes before the current one, so during a new exchange the newest text
  // is returned.
  return core_->pendingLocal ? core_->pendingLocal : core_->currentLocal;
}
std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  std::lock_guard lock(core_->mu);
  return core_->pendingRemote ? core_->pendingRemote : core_->currentRemote;
}
std::optional<SessionDescription> PeerConnection::CurrentLocalDescription() const {
  std::lock_guard lock(core_->mu);
  return core_->currentLocal;
}
std::optional<SessionDescription> PeerConnection::CurrentRemoteDescription() const {
  std::lock_guard lock(core_->mu);
  return core_->currentRemote;
}
std::optional<SessionDescription> PeerConnection::PendingRemoteDescription() const {
  std::lock_guard lock(core_->mu);
  return core_->pendingRemote;
}

core::Error PeerConnection::AddICECandidate(const ICECandidateInit& candidate) {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return ErrConnectionClosed;
  // Candidates that arrive before the first remote description are refused and not stored, so the
  // caller has to keep them until then.
  if (!core_->remoteSet) return ErrNoRemoteDescription;
  return core_->transport->AddRemoteCandidate(candidate.Candidate);
}

core::Error PeerConnection::SetConfiguration(const Configuration& config) {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return ErrConnectionClosed;
  core_->config = config;
  return core_->transport->SetServers(config);
}

Configuration PeerConnection::GetConfiguration() const {
  std::lock_guard lock(core_->mu);
  return core_->config;
}

SignalingState PeerConnection::GetSignalingState() const {
  std::lock_guard lock(core_->mu);
  return core_->signaling;
}
ICEGatheringState PeerConnection::GetICEGatheringState() const {
  return core_->transport->GatheringState();
}
ICEConnectionState PeerConnection::GetICEConnectionState() const {
  {
    std::lock_guard lock(core_->mu);
    // Once closed the answer no longer depends on what state the transport is in.
    if (core_->closed) return ICEConnectionState::kClosed;
  }
  return core_->transport->ICEState();
}
PeerConnectionState PeerConnection::GetConnectionState() const {
  std::lock_guard lock(core_->mu);
  return core_->pcState;
}

core::Result<std::shared_ptr<RTPTransceiver>> PeerConnection::AddTransceiverFromTrack(
    std::shared_ptr<TrackLocal> track, RTPTransceiverInit init) {
  if (!track) return core::Fail(ErrInvalidState);
  std::lock_guard lock(core_->mu);
  if (core_->closed) return core::Fail(ErrConnectionClosed);
  // A track that some sender already has is refused. Unlike AddTrack, this makes a new transceiver
  // even if an idle one exists.
  for (const auto& t : core_->transceivers) {
    auto ss = t->Sender()->state();
    std::lock_guard sl(ss->mu);
    for (const auto& e : ss->encodings) {
      if (e.track == track) return core::Fail(ErrTrackAlreadyAdded);
    }
  }
  auto t = core_->NewTransceiverLocked(track->Kind(), init.Direction);
  auto ss = t->Sender()->state();
  std::lock_guard sl(ss->mu);
  // The SSRC is drawn now and stays the same for the life of the encoding, so offers and rebinding
  // use the same number.
  ss->encodings.push_back(SenderEncoding{track, rtp::RandomUint32(), track->RID(), nullptr});
  return t;
}

core::Result<std::shared_ptr<RTPTransceiver>> PeerConnection::AddTransceiverFromKind(
    RTPCodecType kind, RTPTransceiverInit init) {
  if (kind != RTPCodecType::kAudio && kind != RTPCodecType::kVideo) {
    return core::Fail(ErrUnknownCodecType);
  }
  std::lock_guard lock(core_->mu);
  if (core_->closed) return core::Fail(ErrConnectionClosed);
  // The sender has no track yet, so even a sendrecv transceiver is offered as recvonly until one
  // is added.
  return core_->NewTransceiverLocked(kind, init.Direction);
}

core::Result<std::shared_ptr<RTPSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocal> track) {
  if (!track) return core::Fail(ErrInvalidState);
  {
    // Reuse a transceiver of the same kind that no longer sends.
    std::lock_guard lock(core_->mu);
    if (core_->closed) return core::Fail(ErrConnectionClosed);
    for (const auto& t : core_->transceivers) {
      auto ts = t->state();
      std::lock_guard tl(ts->mu);
      if (ts->stopped || ts->kind != track->Kind()) continue;
      auto ss = ts->sender->state();
      std::lock_guard sl(ss->mu);
      if (!ss->encodings.empty() || ss->stopped) continue;
      // A transceiver with a mid but no agreed direction yet is passed over.
      if (ts->current == RTPTransceiverDirection::kUnknown && !ts->mid.empty()) continue;
      ss->encodings.push_back(SenderEncoding{track, rtp::RandomUint32(), track->RID(), nullptr});
      // A recvonly transceiver becomes sendrecv. The remote learns of it with the next
      // description.
      ts->direction = WithSend(ts->direction);
      return ts->sender;
    }
  }
  // Called after the lock has been released, because it takes mu itself.
  auto t = AddTransceiverFromTrack(track);
  if (!t) return core::Fail(t.error());
  return (*t)->Sender();
}

core::Error PeerConnection::RemoveTrack(const std::shared_ptr<RTPSender>& sender) {
  std::shared_ptr<RTPTransceiver> owner;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return ErrConnectionClosed;
    for (const auto& t : core_->transceivers) {
      if (t->Sender() == sender) owner = t;
    }
    if (!owner) return ErrSenderNotFound;
  }
  // Done while the encodings still hold their bindings; clearing them first would leave nothing to
  // unbind.
  core_->UnbindSender(sender);
  {
    auto ss = sender->state();
    std::lock_guard sl(ss->mu);
    ss->encodings.clear();
  }
  auto ts = owner->state();
  std::lock_guard tl(ts->mu);
  // The transceiver stays in the list and goes on receiving: sendrecv becomes recvonly. With its
  // encodings empty, AddTrack may pick it again.
  ts->direction = WithoutSend(ts->direction);
  return {};
}

std::vector<std::shared_ptr<RTPTransceiver>> PeerConnection::GetTransceivers() const {
  std::lock_guard lock(core_->mu);
  return core_->transceivers;
}

std::vector<std::shared_ptr<RTPSender>> PeerConnection::GetSenders() const {
  std::vector<std::shared_ptr<RTPSender>> out;
  // Walks over a copy of the list, so mu is not held while each transceiver is asked.
  for (const auto& t : GetTransceivers()) out.push_back(t->Sender());
  return out;
}

std::vector<std::shared_ptr<RTPReceiver>> PeerConnection::GetReceivers() const {
  std::vector<std::shared_ptr<RTPReceiver>> out;
  for (const auto& t : GetTransceivers()) out.push_back(t->Receiver());
  return out;
}

core::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(const std::string& label,
                                                                              DataChannelInit init) {
  std::shared_ptr<sctp::SctpTransport> sctp;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return core::Fail(ErrConnectionClosed);
    core_->wantData = true;
    // Default start parameters are enough to create channels on the transport; Negotiated supplies
    // the agreed port and message size. The channel itself is created after mu is released.
    sctp = core_->transport->SCTP(sctp::SctpStartParams{});
  }
  return sctp->CreateDataChannel(label, std::move(init));
}

std::shared_ptr<SCTPTransport> PeerConnection::SCTP() const {
  std::lock_guard lock(core_->mu);
  return core_->sctpInfo;
}

core::Error PeerConnection::WriteRTCP(const std::vector<rtcp::Packet>& packets) {
  // Goes in at the top of the chain, so interceptors see these packets before the transport does.
  auto r = core_->rtcpWriter->Write(packets, interceptor::Attributes{});
  return r ? core::Error() : r.error();
}

void PeerConnection::OnICECandidate(std::function<void(std::optional<ICECandidate>)> cb) {
  std::lock_guard lock(core_->cbMu);
  core_->onCandidate = std::move(cb);
}
void PeerConnection::OnICEGatheringStateChange(std::function<void(ICEGatheringState)> cb) {
  std::lock_guard lock(core_->cbMu);
  core_->onGathering = std::move(cb);
}
void PeerConnection::OnICEConnectionStateChange(std::function<void(ICEConnectionState)> cb) {
  std::lock_guard lock(core_->cbMu);
  core_->onICEState = std::move(cb);
}
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> cb) {
  std::lock_guard lock(core_->cbMu);
  core_->onPCState = std::move(cb);
}
void PeerConnection::OnSignalingStateChange(std::function<void(SignalingState)> cb) {
  std::lock_guard lock(core_->cbMu);
  core_->onSignaling = std::move(cb);
}
void PeerConnection::OnTrack(
    std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RTPReceiver>)> cb) {
  std::lock_guard lock(core_->cbMu);
  core_->onTrack = std::move(cb);
}
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) {
  std::lock_guard lock(core_->cbMu);
  core_->onDataChannel = std::move(cb);
}

core::Error PeerConnection::Close() { return core_->Close(); }

// ---- transports ----

core::Result<ICECandidatePair> ICETransport::GetSelectedCandidatePair() const {
  auto pc = pc_.lock();
  if (!pc) return core::Fail(ErrConnectionClosed);
  return pc->transport->SelectedPair();
}

ICEConnectionState ICETransport::State() const {
  auto pc = pc_.lock();
  // Once the connection object is gone the transport counts as closed; the other two handles here
  // treat that case alike.
  return pc ? pc->transport->ICEState() : ICEConnectionState::kClosed;
}

DTLSTransportState DTLSTransport::State() const {
  auto pc = pc_.lock();
  if (!pc) return DTLSTransportState::kClosed;
  // Failure is asked for first, so it outweighs a handshake that was completed earlier. Until
  // either is reported, the state is connecting.
  if (pc->transport->DTLSFailed()) return DTLSTransportState::kFailed;
  if (pc->transport->DTLSConnected()) return DTLSTransportState::kConnected;
  return DTLSTransportState::kConnecting;
}

uint32_t SCTPTransport::MaxMessageSize() const {
  auto pc = pc_.lock();
  if (!pc) return 0;
  auto s = pc->transport->ExistingSCTP();
  return s ? s->MaxMessageSize() : 0;
}

// ---- TrackRemote ----

std::string TrackRemote::ID() const { return s_->id; }
std::string TrackRemote::StreamID() const { return s_->streamID; }
std::string TrackRemote::RID() const { return s_->rid; }
RTPCodecType TrackRemote::Kind() const { return s_->kind; }
uint32_t TrackRemote::SSRC() const { return s_->ssrc; }
uint8_t TrackRemote::PayloadType() const { return s_->codec.PayloadType; }
RTPCodecParameters TrackRemote::Codec() const { return s_->codec; }

// Blocks until a packet comes. After the track has ended, the packets still queued are returned
// and then ErrEOF.
core::Result<rtp::Packet> TrackRemote::ReadRTP() {
  auto raw = s_->queue.Pop(std::nullopt);
  if (!raw) return core::Fail(raw.error());
  return rtp::Packet::Unmarshal(*raw);
}

core::Result<rtp::Packet> TrackRemote::ReadRTPFor(std::chrono::milliseconds timeout) {
  auto raw = s_->queue.Pop(timeout);
  if (!raw) return core::Fail(raw.error());
  return rtp::Packet::Unmarshal(*raw);
}

core::Result<size_t> TrackRemote::Read(std::span<uint8_t> buf) {
  auto raw = s_->queue.Pop(std::nullopt);
  if (!raw) return core::Fail(raw.error());
  // The buffer must hold a whole packet. The packet has already left the queue, so one that does
  // not fit is not returned by the next call.
  if (raw->size() > buf.size()) return core::Fail(rtp::ErrShortBuffer);
  std::copy(raw->begin(), raw->end(), buf.begin());
  return raw->size();
}

// ---- RTPSender ----

std::shared_ptr<TrackLocal> RTPSender::Track() const {
  std::lock_guard lock(s_->mu);
  return s_->encodings.empty() ? nullptr : s_->encodings[0].track;
}

// Swaps the track of the first encoding and keeps its SSRC, so the remote sees the same stream go
// on. A null track stops the sending but leaves the encoding for a later track.
core::Error RTPSender::ReplaceTrack(std::shared_ptr<TrackLocal> track) {
  auto pc = s_->pc.lock();
  if (!pc) return ErrConnectionClosed;
  SenderEncoding old;
  {
    std::lock_guard lock(s_->mu);
    if (s_->encodings.empty()) return ErrRTPSenderNoBaseEncoding;
    if (track && track->Kind() != s_->kind) return ErrUnsupportedCodec;
    // The copy keeps the old track and its binding for the unbinding below, which runs without the
    // lock.
    old = s_->encodings[0];
    s_->encodings[0].ctx.reset();
    s_->encodings[0].track = track;
  }
  pc->UnbindEncoding(old);
  // A second handle on the same state is enough, as BindSender works on the state only. Before
  // negotiation it binds nothing, and the new track is bound once an answer is in.
  if (track) pc->BindSender(std::make_shared<RTPSender>(s_));
  return {};
}

// Adds a simulcast layer beside the first track. All layers need a RID that is not yet taken and
// must share kind, track ID and stream ID, since they are announced as one track. The layer is
// only recorded here; BindSender binds it later.
core::Error RTPSender::AddEncoding(std::shared_ptr<TrackLocal> track) {
  if (!track) return ErrInvalidState;
  std::lock_guard lock(s_->mu);
  if (s_->encodings.empty()) return ErrRTPSenderNoBaseEncoding;
  if (track->RID().empty() || s_->encodings[0].track->RID().empty()) return ErrRIDMismatch;
  for (const auto& e : s_->encodings) {
    if (e.rid == track->RID()) return ErrRIDMismatch;
  }
  if (track->Kind() != s_->kind) return ErrUnsupportedCodec;
  const auto& base = s_->encodings[0].track;
  if (track->ID() != base->ID() || track->StreamID() != base->StreamID()) return ErrEncodingEnvelopeMismatch;
  s_->encodings.push_back(SenderEncoding{track, rtp::RandomUint32(), track->RID(), nullptr});
  return {};
}

RTPSendParameters RTPSender::GetParameters() const {
  RTPSendParameters p;
  bool negotiated = false;
  {
    std::lock_guard lock(s_->mu);
    for (const auto& e : s_->encodings) {
      RTPEncodingParameters ep;
      ep.RID = e.rid;
      ep.SSRC = e.ssrc;
      // Known only while the encoding is bound; otherwise the field keeps its default.
      if (e.ctx) ep.PayloadType = e.ctx->info.PayloadType;
      ep.Active = e.active;
      p.Encodings.push_back(ep);
    }
    negotiated = s_->negotiated;
    p.Codecs = s_->codecs;
    p.HeaderExtensions = s_->extensions;
  }
  // What a codec preference can reorder before anything is agreed.
  if (!negotiated) {
    if (auto pc = s_->pc.lock()) p.Codecs = pc->media.Codecs(s_->kind);
  }
  return p;
}

// Blocks until RTCP arrives for one of this sender's SSRCs; after Stop or Close it returns what is
// left and then ErrEOF.
core::Result<std::vector<rtcp::Packet>> RTPSender::ReadRTCP() {
  auto raw = s_->rtcp.Pop(std::nullopt);
  if (!raw) return core::Fail(raw.error());
  return rtcp::Unmarshal(*raw);
}

core::Result<size_t> RTPSender::Read(std::span<uint8_t> buf) {
  auto raw = s_->rtcp.Pop(std::nullopt);
  if (!raw) return core::Fail(raw.error());
  // Unlike TrackRemote::Read, a short buffer is no error: the packet is cut to fit.
  size_t n = std::min(buf.size(), raw->size());
  std::copy_n(raw->begin(), n, buf.begin());
  return n;
}

core::Error RTPSender::Stop() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return {};
    // Set before unbinding, so that a negotiation running at the same time cannot start a new
    // binding through BindSender.
    s_->stopped = true;
  }
  if (auto pc = s_->pc.lock()) pc->UnbindSender(std::make_shared<RTPSender>(s_));
  s_->rtcp.Close();
  return {};
}

// ---- RTPReceiver ----

std::shared_ptr<TrackRemote> RTPReceiver::Track() const {
  std::lock_guard lock(s_->mu);
  // With simulcast there is one track per layer, and this returns the one whose packets came
  // first.
  return s_->tracks.empty() ? nullptr : s_->tracks[0];
}

std::vector<std::shared_ptr<TrackRemote>> RTPReceiver::Tracks() const {
  std::lock_guard lock(s_->mu);
  return s_->tracks;
}

core::Result<std::vector<rtcp::Packet>> RTPReceiver::ReadRTCP() {
  auto raw = s_->rtcp.Pop(std::nullopt);
  if (!raw) return core::Fail(raw.error());
  return rtcp::Unmarshal(*raw);
}

core::Result<size_t> RTPReceiver::Read(std::span<uint8_t> buf) {
  auto raw = s_->rtcp.Pop(std::nullopt);
  if (!raw) return core::Fail(raw.error());
  size_t n = std::min(buf.size(), raw->size());
  std::copy_n(raw->begin(), n, buf.begin());
  return n;
}

core::Error RTPReceiver::Stop() {
  std::lock_guard lock(s_->mu);
  s_->stopped = true;
  // Wakes a blocked ReadRTCP, which then returns ErrEOF.
  s_->rtcp.Close();
  return {};
}

// ---- RTPTransceiver ----

std::string RTPTransceiver::Mid() const {
  std::lock_guard lock(s_->mu);
  return s_->mid;
}
// Set when the transceiver is made and not changed later, so no lock is needed.
RTPCodecType RTPTransceiver::Kind() const { return s_->kind; }
std::shared_ptr<RTPSender> RTPTransceiver::Sender() const {
  std::lock_guard lock(s_->mu);
  return s_->sender;
}
std::shared_ptr<RTPReceiver> RTPTransceiver::Receiver() const {
  std::lock_guard lock(s_->mu);
  return s_->receiver;
}
RTPTransceiverDirection RTPTransceiver::Direction() const {
  std::lock_guard lock(s_->mu);
  return s_->direction;
}
RTPTransceiverDirection RTPTransceiver::CurrentDirection() const {
  std::lock_guard lock(s_->mu);
  return s_->current;
}
core::Error RTPTransceiver::SetDirection(RTPTransceiverDirection d) {
  std::lock_guard lock(s_->mu);
  // Only recorded here; it takes effect when the next offer or answer is made. CurrentDirection
  // shows what was last agreed.
  s_->direction = d;
  return {};
}

core::Error RTPTransceiver::SetCodecPreferences(std::vector<RTPCodecParameters> codecs) {
  auto pc = s_->pc.lock();
  if (!pc) return ErrConnectionClosed;
  auto known = pc->media.Codecs(s_->kind);
  for (const auto& c : codecs) {
    // One unknown codec refuses the whole list and leaves the old preferences in place. An empty
    // list passes and brings back the media engine's own list.
    if (FindCodec(c, known) == CodecMatchType::kNone) return ErrUnsupportedCodec;
  }
  std::lock_guard lock(s_->mu);
  s_->preferences = std::move(codecs);
  return {};
}

core::Error RTPTransceiver::SetSender(std::shared_ptr<RTPSender> sender,
                                      std::shared_ptr<TrackLocal> track) {
  if (!sender) return ErrInvalidState;
  // Runs before the lock is taken, because it may call the tracks' Unbind and Bind.
  auto err = sender->ReplaceTrack(std::move(track));
  std::lock_guard lock(s_->mu);
  s_->sender = std::move(sender);
  return err;
}

core::Error RTPTransceiver::Stop() {
  std::shared_ptr<RTPSender> sender;
  std::shared_ptr<RTPReceiver> receiver;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return {};
    s_->stopped = true;
    // The transceiver stays in the connection's list, and later offers write its section as
    // rejected, which keeps the other sections in their places.
    s_->direction = RTPTransceiverDirection::kInactive;
    sender = s_->sender;
    receiver = s_->receiver;
  }
  // Stopped after the lock is released, since this unbinds tracks and so calls into user code.
  sender->Stop();
  receiver->Stop();
  return {};
}

}  // namespace webrtc
