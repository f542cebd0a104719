/*
 * Carries data channels over a plain datagram send function by driving a non-blocking usrsctp
 * socket. Incoming datagrams wait in an inbox until the worker thread feeds them to usrsctp, reads
 * the resulting messages and notifications, and updates the channels. Outgoing messages, DCEP
 * messages and reset markers share one queue, which FlushLocked hands to usrsctp; its packets come
 * back through ConnOutput, which finds the send function by id. Methods ending in Locked expect
 * mu_ to be held, while the inbox has a lock of its own. Init must precede Start, and channel data
 * flows only once the association is up.
 */
#include "webrtc/sctp/sctp_transport.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "core/send_burst.h"
#include "webrtc/sctp/assoc_change.h"
#include "webrtc/sctp/crc32c.h"
#include "webrtc/sctp/dcep.h"
#include "webrtc/sctp/transport_core.h"

namespace webrtc::sctp {

const core::Error ErrTransportClosed = core::Error::New("sctp transport closed");
const core::Error ErrAlreadyStarted = core::Error::New("sctp transport already started");
const core::Error ErrNoStreamId = core::Error::New("no free sctp stream id");
const core::Error ErrStreamIdInUse = core::Error::New("sctp stream id in use");
const core::Error ErrSctpSocket = core::Error::New("sctp socket error");

std::string_view ToString(SctpTransportState state) {
  switch (state) {
    case SctpTransportState::kNew: return "new";
    case SctpTransportState::kConnecting: return "connecting";
    case SctpTransportState::kConnected: return "connected";
    case SctpTransportState::kClosed: return "closed";
  }
  return "unknown";
}

namespace {

// Not in usrsctp.h but served by its getsockopt: bytes still in the association's send queues
// (unsent plus sent-but-unacknowledged).
constexpr int kSctpGetSndbufUse = 0x00001101;
// ReconcileLocked has usrsctp fill this in as raw bytes, so the order and size of the fields must
// match what the library writes.
struct SctpSockstat {
  sctp_assoc_t ss_assoc_id;
  uint32_t ss_total_sndbuf;
  uint32_t ss_total_recv_buf;
};

// The worker wakes at least this often, which retries deferred resets and unsent data even when no
// event arrives.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr uint64_t kMaxInboxPacketBytes = 8 * 1024 * 1024;
constexpr size_t kItemsPerLock = 32;
constexpr size_t kMaxPreStartPackets = 64;
constexpr size_t kMaxSendPiece = 64 * 1024;
// One read from usrsctp; a larger message comes in pieces and is put together here.
constexpr size_t kReadSize = 64 * 1024;

// Reads errno, so it must run before another call can overwrite it.
core::Error SocketError(std::string_view what) {
  return core::Error::Wrapping(std::string(what) + ": " + std::strerror(errno), ErrSctpSocket);
}

}  // namespace

// What usrsctp's callbacks can reach: the lower send function and the core, by id.
struct Link {
  uint64_t id = 0;
  SctpTransport::SendFunc send;
  // Weak, so that an entry in the registry does not keep a transport core alive.
  std::weak_ptr<TransportCore> core;
  std::mutex mu;
  std::condition_variable cv;
  // Counts the sends running right now; Close waits for it to reach zero.
  int active = 0;
  bool closed = false;
};

namespace {

// The link whose send function is running on this thread. Close compares against it, because
// waiting for a send further up its own stack would never end.
thread_local const Link* tlsSendingLink = nullptr;
// The transport whose worker is feeding packets into usrsctp on this thread: it reads and sends
// right after, so usrsctp's wake-ups meanwhile need not reach it.
thread_local uint64_t tlsFeeding = 0;

// Maps ids to links, so that usrsctp holds a number instead of a pointer. A callback that arrives
// after Remove finds nothing, and one that got its link earlier keeps it alive through the
// shared_ptr.
class Registry {
 public:
  static Registry& Get() {
    static auto* r = new Registry;  // never destroyed: usrsctp may call back during exit
    return *r;
  }
  void Add(std::shared_ptr<Link> link) {
    std::lock_guard lock(mu_);
    links_[link->id] = std::move(link);
  }
  std::shared_ptr<Link> Find(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : it->second;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    links_.erase(id);
  }
  uint64_t NextId() { return nextId_.fetch_add(1); }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Link>> links_;
  // Starts at 1 because 0 in tlsFeeding means that no transport is being fed.
  std::atomic<uint64_t> nextId_{1};
};

uint64_t IdOf(void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// usrsctp calls this for each packet it wants sent. The active count is raised under the link's
// lock but the send runs outside it, so several sends may overlap while Close can still wait for
// them. Packets for a closed or removed link are dropped and reported as sent.
int ConnOutput(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  auto link = Registry::Get().Find(IdOf(addr));
  if (!link) return 0;
  {
    std::lock_guard lock(link->mu);
    if (link->closed) return 0;
    ++link->active;
  }
  // Saved and restored because a send function may lead into another transport's send on the same
  // thread.
  const Link* prev = tlsSendingLink;
  tlsSendingLink = link.get();
  std::span<uint8_t> packet(static_cast<uint8_t*>(buffer), length);
  SetChecksum(packet);  // usrsctp leaves it to us: see EnsureUsrsctp
  link->send(packet);
  tlsSendingLink = prev;
  {
    std::lock_guard lock(link->mu);
    --link->active;
  }
  link->cv.notify_all();
  return 0;
}

std::shared_ptr<TransportCore> CoreOf(void* ulp) {
  auto link = Registry::Get().Find(IdOf(ulp));
  return link ? link->core.lock() : nullptr;
}

// Runs on usrsctp's threads or inside our calls into it, with its locks held: it only wakes the
// worker, which then reads and sends.
void OnUpcall(struct socket* /*sock*/, void* arg, int /*flags*/) {
  // Only the thread that is feeding this same transport skips the wake-up; upcalls on other
  // threads, or for other transports, still go through.
  if (tlsFeeding == IdOf(arg)) return;
  if (auto core = CoreOf(arg)) core->Wake();
}

void EnsureUsrsctp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Process-wide and never finished: associations may live until exit.
    usrsctp_init(0, &ConnOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);  // no ECN bits cross the datagram interface
    // At 2, usrsctp stays silent about packets that match no association instead of answering them
    // with an ABORT.
    usrsctp_sysctl_set_sctp_blackhole(2);
    // The checksums are ours (crc32c.h), in hardware where the CPU can: usrsctp's table code
    // was a tenth of the send road.
    usrsctp_enable_crc32c_offload();
  });
}

template <typename T>
bool SetOpt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, sizeof(v)) == 0;
}

}  // namespace

// ---- TransportCore --------------------------------------------------------------------------

TransportCore::TransportCore(SctpTransport::SendFunc sendToLower, SctpTransportOptions options)
    : id_(Registry::Get().NextId()),
      sendToLower_(std::move(sendToLower)),
      opts_(std::move(options)),
      log_(opts_.logger),
      events_(SerialQueue::New()) {}

TransportCore::~TransportCore() = default;

// Separate from the constructor because weak_from_this and shared_from_this need an owning
// shared_ptr to exist already. The detached worker holds a strong reference, so the core lives
// until WorkerLoop returns, which takes a Close.
void TransportCore::Init() {
  EnsureUsrsctp();
  link_ = std::make_shared<Link>();
  link_->id = id_;
  link_->send = sendToLower_;
  link_->core = weak_from_this();
  Registry::Get().Add(link_);
  std::thread([self = shared_from_this()] { self->WorkerLoop(); }).detach();
}

// Creates and configures the socket, begins connecting, then catches up on what arrived earlier:
// channels created without an id and packets received before the start. It returns while the
// association is still being set up; OnConnectedLocked does the rest when usrsctp reports it up.
core::Error TransportCore::Start(const SctpStartParams& params) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrTransportClosed;
  if (started_) return ErrAlreadyStarted;
  started_ = true;
  isClient_ = params.isDtlsClient;
  remoteMaxMessageSize_ = params.remoteMaxMessageSize;

  // No receive callback: usrsctp would hand every message up at once, and its window would
  // never close however far behind a channel's handler is.
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) return SocketError("usrsctp_socket");
  auto fail = [&](std::string_view what) {
    // The error is built before the socket is closed, since closing could change errno.
    core::Error err = SocketError(what);
    usrsctp_close(s);
    return err;
  };
  if (usrsctp_set_non_blocking(s, 1) != 0) return fail("set non-blocking");
  if (usrsctp_set_upcall(s, &OnUpcall, Addr()) != 0) return fail("set upcall");
  // Close aborts at once instead of lingering on a transport that is going away.
  struct linger lg{1, 0};
  if (!SetOpt(s, SOL_SOCKET, SO_LINGER, lg)) return fail("SO_LINGER");
  int sndbuf = static_cast<int>(opts_.sendBufferSize), rcvbuf = static_cast<int>(opts_.receiveBufferSize);
  if (!SetOpt(s, SOL_SOCKET, SO_SNDBUF, sndbuf)) return fail("SO_SNDBUF");
  if (!SetOpt(s, SOL_SOCKET, SO_RCVBUF, rcvbuf)) return fail("SO_RCVBUF");
  struct sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  if (!SetOpt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset)) return fail("SCTP_ENABLE_STREAM_RESET");
  int on = 1;
  // Small messages go out at once instead of waiting to be bundled with later ones.
  if (!SetOpt(s, IPPROTO_SCTP, SCTP_NODELAY, on)) return fail("SCTP_NODELAY");
  // Large messages go down in pieces as buffer space frees up.
  if (!SetOpt(s, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on)) return fail("SCTP_EXPLICIT_EOR");
  if (!SetOpt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)) return fail("SCTP_RECVRCVINFO");
  // Quicker recovery than the RFC 4960 defaults (1 s minimum, 60 s maximum) on the short,
  // lossy paths data channels use; the lossy channels' abandoned messages clear sooner too.
  struct sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = 1000;
  rto.srto_min = 400;
  rto.srto_max = 5000;
  if (!SetOpt(s, IPPROTO_SCTP, SCTP_RTOINFO, rto)) return fail("SCTP_RTOINFO");
  // These are only the stream counts we propose; the negotiated ones arrive with SCTP_COMM_UP and
  // may be lower.
  struct sctp_initmsg init{};
  init.sinit_num_ostreams = opts_.maxStreams;
  init.sinit_max_instreams = opts_.maxStreams;
  if (!SetOpt(s, IPPROTO_SCTP, SCTP_INITMSG, init)) return fail("SCTP_INITMSG");
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                        SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
    struct sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (!SetOpt(s, IPPROTO_SCTP, SCTP_EVENT, ev)) return fail("SCTP_EVENT");
  }

  // The address is the transport's id in pointer form. usrsctp passes it back to ConnOutput and
  // OnUpcall, where IdOf turns it into the registry key.
  usrsctp_register_address(Addr());
  registered_ = true;
  struct sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(params.localPort);
  local.sconn_addr = Addr();
  if (usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    return fail("usrsctp_bind");
  }
  struct sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(params.remotePort);
  remote.sconn_addr = Addr();
  // A non-blocking connect normally reports EINPROGRESS, so that is no failure. Both ends may
  // connect at the same time; SCTP merges the crossing attempts into one association.
  if (usrsctp_connect(s, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    return fail("usrsctp_connect");
  }
  struct sctp_paddrparams pp{};
  std::memcpy(&pp.spp_address, &remote, sizeof(remote));
  // Path MTU discovery is off and the configured value is used as it stands. A failure here is
  // only logged, as the association can work without it.
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = opts_.mtu;
  if (!SetOpt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp)) {
    log_.Debugw("could not set sctp path mtu", "error", std::strerror(errno));
  }
  // Set only after the steps that can fail, because other methods take a non-null sock_ to mean a
  // usable socket.
  sock_ = s;
  readBuf_.resize(kReadSize);
  SetStateLocked(SctpTransportState::kConnecting);

  // Ids depend on the DTLS role, which is known only now. The channels are merely registered here;
  // OnConnectedLocked opens them.
  for (auto& dc : waitingForId_) {
    auto id = AllocateIdLocked();
    if (!id) {
      log_.Warnw("no stream id for data channel", ErrNoStreamId, "label", dc->Label());
      dc->SetStateLocked(DataChannelState::kClosed);
      continue;
    }
    dc->SetIdLocked(*id);
    Entry e;
    e.dc = dc;
    channels_.emplace(*id, std::move(e));
  }
  waitingForId_.clear();
  // Replayed in arrival order, after sock_ is set and the connection attempt has begun, so a peer
  // that started first need not wait to retransmit.
  while (!preStart_.empty()) {
    auto p = std::move(preStart_.front());
    preStart_.pop_front();
    ConnInputLocked(p);
  }
  return {};
}

// Copies the datagram and returns without touching mu_, so the caller never waits for protocol
// work. The limit counts only bytes still in the inbox; the worker resets the count when it takes
// the batch.
void TransportCore::HandleIncoming(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return;
  {
    std::lock_guard lock(inboxMu_);
    if (stop_) return;
    if (inboxPacketBytes_ + datagram.size() > kMaxInboxPacketBytes) {
      ++droppedPackets_;  // a datagram transport may drop; SCTP recovers
      return;
    }
    inboxPacketBytes_ += datagram.size();
    inbox_.emplace_back(datagram.begin(), datagram.end());
  }
  inboxCv_.notify_one();
}

// Takes inboxMu_ only. OnUpcall can run while this transport's mu_ is already held by the calling
// thread, so locking mu_ here would deadlock. Repeated calls collapse into one through woken_.
void TransportCore::Wake() {
  {
    std::lock_guard lock(inboxMu_);
    if (stop_ || woken_) return;
    woken_ = true;
  }
  inboxCv_.notify_one();
}

void TransportCore::PauseChannel(DataChannel& dc, bool paused) {
  {
    std::lock_guard lock(mu_);
    // SetPausedLocked returning false leaves the counter alone, so repeated pauses or resumes do
    // not unbalance it. The worker is woken only when the last paused channel resumes.
    if (!dc.SetPausedLocked(paused)) return;
    pausedChannels_ += paused ? 1 : -1;
    if (paused || pausedChannels_ > 0) return;
  }
  Wake();
}

// Each round takes the whole inbox, feeds it to usrsctp in batches, and then does a final pass
// that also runs when there were no packets, which is how wake-ups and ticks lead to reads, resets
// and sends. A failure is only recorded in failed_ while mu_ is held and acted on at the end of
// the round.
void TransportCore::WorkerLoop() {
  pthread_setname_np(pthread_self(), "sctp");
  for (;;) {
    std::deque<std::vector<uint8_t>> packets;
    {
      std::unique_lock lock(inboxMu_);
      inboxCv_.wait_for(lock, kTick, [&] { return stop_ || !inbox_.empty() || woken_; });
      if (stop_) return;
      // Swapping keeps the lock short and lets the inbox fill again while this batch is processed.
      packets.swap(inbox_);
      inboxPacketBytes_ = 0;
      woken_ = false;
    }
    bool fail = false;
    // A few packets per lock hold, so that Send never waits long. What usrsctp sends meanwhile
    // (acknowledgements, the data they let go) leaves together, and before the lock goes: the
    // wire keeps usrsctp's order, which a receiver would otherwise take for loss.
    for (size_t i = 0; i < packets.size();) {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (failed_) break;
      core::SendBurst burst;
      tlsFeeding = id_;
      // With 70 packets, the lock is held for 32, 32 and then 6 of them, and received messages are
      // read out after each batch.
      for (const size_t end = std::min(packets.size(), i + kItemsPerLock); i < end && !failed_; ++i) {
        ProcessPacketLocked(packets[i]);
      }
      tlsFeeding = 0;
      ReadLocked();
      burst.Flush();
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      core::SendBurst burst;
      if (!failed_) {
        ReadLocked();
        IssueResetsLocked();
        FlushLocked();
      }
      burst.Flush();
      fail = failed_;
    }
    // Close takes mu_ itself, so it is called after the lock is released. It also sets stop_,
    // which ends this loop at the next wait.
    if (fail) Close();
  }
}

void TransportCore::ProcessPacketLocked(std::vector<uint8_t>& packet) {
  if (!started_) {
    // The peer may start first, so up to 64 early packets are kept for Start; beyond that they are
    // dropped and left to SCTP's retransmission.
    if (preStart_.size() < kMaxPreStartPackets) preStart_.push_back(std::move(packet));
    return;
  }
  if (sock_) ConnInputLocked(packet);
}

// Removes streams whose channel is gone or no longer holds back, and reports whether others
// remain. Without this cleanup a channel that closed while full would block reading for good.
bool TransportCore::HeldBackLocked() {
  for (auto it = holding_.begin(); it != holding_.end();) {
    auto c = channels_.find(*it);
    if (c == channels_.end() || !c->second.dc->HoldsBackLocked()) {
      it = holding_.erase(it);
    } else {
      ++it;
    }
  }
  return !holding_.empty();
}

// Drains usrsctp until it has nothing more, the transport fails or a channel holds back. One
// paused or full channel stops reading for the whole association: unread data then fills usrsctp's
// receive buffer, its window closes and the peer slows down.
void TransportCore::ReadLocked() {
  if (!sock_ || pausedChannels_ > 0 || HeldBackLocked()) return;
  // holding_ is tested again on each pass because HandleMessageLocked may have just added a stream
  // to it.
  while (!failed_ && holding_.empty()) {
    struct sctp_rcvinfo info{};
    socklen_t infoLen = sizeof(info);
    unsigned int infoType = SCTP_RECVV_NOINFO;
    int flags = 0;
    ssize_t n = usrsctp_recvv(sock_, readBuf_.data(), readBuf_.size(), nullptr, nullptr, &info,
                              &infoLen, &infoType, &flags);
    // Nothing more for now (EWOULDBLOCK), not connected yet, or the end of the association,
    // which its notification has already told.
    if (n <= 0) return;
    std::span<const uint8_t> bytes(readBuf_.data(), static_cast<size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      HandleNotificationLocked(bytes);
    } else if (infoType == SCTP_RECVV_RCVINFO) {
      HandlePieceLocked(info.rcv_sid, ntohl(info.rcv_ppid), flags, bytes);
    }
  }
}

void TransportCore::HandlePieceLocked(uint16_t sid, uint32_t ppid, int flags,
                                      std::span<const uint8_t> bytes) {
  const size_t limit = opts_.localMaxMessageSize + 1;
  auto it = reasm_.find(sid);
  // A message that fits in one read and has no earlier pieces skips the reassembly map.
  if (it == reasm_.end() && (flags & MSG_EOR) && bytes.size() <= limit) {
    HandleMessageLocked(sid, ppid, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return;
  }
  // The payload identifier comes from the first piece and applies to the whole message.
  if (it == reasm_.end()) it = reasm_.emplace(sid, Partial{ppid, {}, false}).first;
  Partial& part = it->second;
  if (part.oversized || part.data.size() + bytes.size() > limit) {
    // The entry stays, emptied, until the end-of-record flag arrives. Erasing it now would make
    // the next piece look like the start of a new message.
    part.oversized = true;
    part.data.clear();
    part.data.shrink_to_fit();
  } else {
    part.data.insert(part.data.end(), bytes.begin(), bytes.end());
  }
  if (!(flags & MSG_EOR)) return;
  // Moved out first, because the reference dies with the map entry.
  Partial done = std::move(part);
  reasm_.erase(it);
  if (done.oversized) {
    log_.Warnw("dropping oversized sctp message", core::Error(), "streamId", sid, "limit",
               opts_.localMaxMessageSize);
    return;
  }
  HandleMessageLocked(sid, done.ppid, std::move(done.data));
}

void TransportCore::ConnInputLocked(std::vector<uint8_t>& packet) {
  // usrsctp's own CRC32c work is switched off in EnsureUsrsctp, so damaged packets have to be
  // caught here.
  if (!ChecksumOk(packet)) {
    ++badChecksums_;  // damaged or not SCTP: dropped, as usrsctp would
    return;
  }
  usrsctp_conninput(Addr(), packet.data(), packet.size(), 0);
}

void TransportCore::HandleNotificationLocked(std::span<const uint8_t> n) {
  uint16_t type;
  // Notifications start with type, flags and length, 8 bytes in all. The fields are copied out
  // with memcpy since the buffer gives no alignment guarantee.
  if (n.size() < 8) return;
  std::memcpy(&type, n.data(), sizeof(type));
  switch (type) {
    case SCTP_ASSOC_CHANGE:
      HandleAssocChangeLocked(n);
      break;
    case SCTP_STREAM_RESET_EVENT:
      HandleStreamResetLocked(n);
      break;
    case SCTP_SENDER_DRY_EVENT:
      ReconcileLocked();
      // Dry means that usrsctp has no unsent or unacknowledged data left, so everything handed
      // over can be released even when the buffer query does not work.
      if (!sndbufQueryWorks_) ReleaseUpToLocked(handedTotal_);
      break;
    case SCTP_SHUTDOWN_EVENT:
      log_.Debugw("sctp peer shut down");
      failed_ = true;
      break;
    case SCTP_REMOTE_ERROR:
      log_.Debugw("sctp remote error");
      break;
    default:
      break;
  }
}

void TransportCore::HandleAssocChangeLocked(std::span<const uint8_t> n) {
  if (n.size() < sizeof(struct sctp_assoc_change)) return;
  struct sctp_assoc_change ac;
  std::memcpy(&ac, n.data(), sizeof(ac));
  switch (ac.sac_state) {
    case SCTP_COMM_UP:
      OnConnectedLocked(ac.sac_outbound_streams, ac.sac_inbound_streams);
      break;
    case SCTP_COMM_LOST:
    case SCTP_SHUTDOWN_COMP:
    case SCTP_CANT_STR_ASSOC:
      // Every close of a peer connection ends its association so; only another end is news.
      if (IsOrdinaryEnd(ac.sac_state, ac.sac_error)) {
        log_.Debugw("sctp association ended", "state", AssocStateName(ac.sac_state), "error",
                    ErrorCauseName(ac.sac_error));
      } else {
        log_.Infow("sctp association ended", "state", AssocStateName(ac.sac_state), "error",
                   ErrorCauseName(ac.sac_error));
      }
      failed_ = true;
      break;
    case SCTP_RESTART:
      log_.Debugw("sctp association restarted");
      break;
    default:
      break;
  }
}

void TransportCore::OnConnectedLocked(uint16_t outStreams, uint16_t inStreams) {
  // Guards against a second report of the association coming up, which would otherwise open the
  // channels twice.
  if (connected_) return;
  connected_ = true;
  outStreams_ = outStreams;
  inStreams_ = inStreams;
  log_.Debugw("sctp association up", "outboundStreams", outStreams, "inboundStreams", inStreams);
  SetStateLocked(SctpTransportState::kConnected);
  uint32_t limit = StreamLimitLocked();
  // Collected first and finished afterwards, because FinishChannelLocked erases from the map this
  // loop walks.
  std::vector<uint16_t> tooHigh;
  for (auto& [sid, e] : channels_) {
    if (sid >= limit) {
      tooHigh.push_back(sid);
      continue;
    }
    OpenChannelLocked(sid, e);
  }
  for (uint16_t sid : tooHigh) {
    log_.Warnw("data channel id above the negotiated stream count", ErrNoStreamId, "id", sid,
               "streams", limit);
    FinishChannelLocked(sid);
  }
  FlushLocked();
}

// Before the connection the configured count applies. Afterwards it is the smaller direction,
// since a channel uses the same id both ways: 1024 out and 300 in allow ids 0 to 299.
uint32_t TransportCore::StreamLimitLocked() const {
  if (!connected_) return opts_.maxStreams;
  return std::min<uint32_t>(outStreams_, inStreams_);
}

// The DTLS client takes even ids and the server odd ones, so both ends can pick without colliding.
// The cap leaves 65534 as the highest possible id, and the lowest free one is chosen.
std::optional<uint16_t> TransportCore::AllocateIdLocked() const {
  uint32_t limit = std::min<uint32_t>(StreamLimitLocked(), 65535);
  for (uint32_t id = isClient_ ? 0 : 1; id < limit; id += 2) {
    if (!channels_.contains(static_cast<uint16_t>(id))) return static_cast<uint16_t>(id);
  }
  return std::nullopt;
}

// Fixes the channel's delivery settings and announces it to the peer. The channel counts as open
// at once, without waiting for the acknowledgement; until that comes, FlushLocked keeps its
// messages ordered behind the OPEN.
void TransportCore::OpenChannelLocked(uint16_t sid, Entry& e) {
  if (e.opened) return;
  e.opened = true;
  const DataChannelInit& init = e.dc->init_;
  e.unordered = !init.ordered;
  if (init.maxRetransmits) {
    e.prPolicy = SCTP_PR_SCTP_RTX;
    e.prValue = *init.maxRetransmits;
  } else if (init.maxPacketLifeTime) {
    e.prPolicy = SCTP_PR_SCTP_TTL;
    e.prValue = *init.maxPacketLifeTime;
  }
  if (init.negotiated) {
    // Both sides already know a negotiated channel, so there is no OPEN to wait for and unordered
    // sending may begin immediately.
    e.acked = true;
  } else {
    QueueDcepLocked(sid, EncodeDcepOpen(MakeDcepOpen(e.dc->Label(), init.protocol, init.ordered,
                                                     init.maxRetransmits, init.maxPacketLifeTime,
                                                     init.priority)));
  }
  e.dc->SetStateLocked(DataChannelState::kOpen);
}

// DCEP messages join the same queue as data, which keeps an OPEN ahead of the channel's first
// message. They name no channel object, so they do not count towards a buffered amount.
void TransportCore::QueueDcepLocked(uint16_t sid, std::vector<uint8_t> msg) {
  Outgoing o;
  o.sid = sid;
  o.ppid = kPpidDcep;
  o.data = std::move(msg);
  queuedBytes_ += o.data.size();
  sendQueue_.push_back(std::move(o));
}

void TransportCore::HandleMessageLocked(uint16_t sid, uint32_t ppid, std::vector<uint8_t> data) {
  if (ppid == kPpidDcep) {
    HandleDcepLocked(sid, std::move(data));
    return;
  }
  bool isString;
  switch (ppid) {
    case kPpidString:
    case kPpidStringPartial:
      isString = true;
      break;
    case kPpidStringEmpty:
      isString = true;
      // The peer sends a filler byte because SCTP cannot carry an empty message; it must not reach
      // the application.
      data.clear();
      break;
    case kPpidBinary:
    case kPpidBinaryPartial:
      isString = false;
      break;
    case kPpidBinaryEmpty:
      isString = false;
      data.clear();
      break;
    default:
      log_.Debugw("dropping sctp message with unknown ppid", "ppid", ppid, "streamId", sid);
      return;
  }
  auto it = channels_.find(sid);
  // Once the peer has reset its side, nothing more belongs to this channel, even if the entry is
  // still waiting for our own reset.
  if (it == channels_.end() || it->second.dc->StateLocked() == DataChannelState::kClosed ||
      it->second.inResetDone) {
    log_.Debugw("dropping message for unknown data channel", "streamId", sid);
    return;
  }
  it->second.acked = true;  // data from the peer means it has seen our OPEN
  // A true result puts the stream in holding_, which ends the read loop until the channel no
  // longer holds back.
  if (it->second.dc->DeliverLocked(DataChannelMessage{isString, std::move(data)})) {
    holding_.insert(sid);
  }
}

void TransportCore::HandleDcepLocked(uint16_t sid, std::vector<uint8_t> data) {
  auto type = DcepMessageType(data);
  if (!type) {
    log_.Warnw("could not parse data channel message", type.error(), "streamId", sid);
    return;
  }
  if (*type == kDcepAck) {
    auto it = channels_.find(sid);
    if (it != channels_.end()) it->second.acked = true;
    return;
  }
  if (*type != kDcepOpen) {
    log_.Debugw("ignoring unknown DCEP message", "type", *type, "streamId", sid);
    return;
  }
  auto open = ParseDcepOpen(data);
  if (!open) {
    log_.Warnw("could not parse data channel open", open.error(), "streamId", sid);
    // The peer believes that it opened a channel, so the stream is reset to tell it otherwise. A
    // stream that already carries a channel is left alone.
    if (!channels_.contains(sid)) RequestResetLocked(sid);
    return;
  }
  if (channels_.contains(sid)) {
    log_.Warnw("data channel open on a stream in use", ErrStreamIdInUse, "streamId", sid,
               "label", open->label);
    return;
  }
  // For a client, even ids are ours, so an OPEN from the peer on stream 4 is noted. The channel is
  // still accepted.
  if ((sid % 2 == 0) == isClient_) {
    log_.Debugw("peer opened a data channel with our stream parity", "streamId", sid);
  }
  DataChannelInit init;
  init.ordered = !open->Unordered();
  // The wire field has 32 bits but the option only 16, so 70000 becomes 65535.
  if (auto r = open->MaxRetransmits()) init.maxRetransmits = static_cast<uint16_t>(std::min<uint32_t>(*r, 65535));
  if (auto l = open->MaxPacketLifeTime()) init.maxPacketLifeTime = static_cast<uint16_t>(std::min<uint32_t>(*l, 65535));
  init.protocol = open->protocol;
  init.priority = open->priority;
  init.id = sid;
  auto dc = std::shared_ptr<DataChannel>(
      new DataChannel(open->label, init, log_, opts_.receiveQueueBytes));
  dc->AttachLocked(weak_from_this());
  dc->SetIdLocked(sid);
  Entry e;
  e.dc = dc;
  // Marked open and acknowledged from the start: the peer made this channel, so no OPEN of ours
  // may follow and unordered sending needs no wait.
  e.opened = true;
  e.acked = true;
  e.unordered = !init.ordered;
  if (init.maxRetransmits) {
    e.prPolicy = SCTP_PR_SCTP_RTX;
    e.prValue = *init.maxRetransmits;
  } else if (init.maxPacketLifeTime) {
    e.prPolicy = SCTP_PR_SCTP_TTL;
    e.prValue = *init.maxPacketLifeTime;
  }
  channels_.emplace(sid, std::move(e));
  // Only queued here. This code runs inside the worker's read, and the worker flushes the queue
  // later in the same round.
  QueueDcepLocked(sid, EncodeDcepAck());
  dc->OpenAnnouncedLocked(onDataChannel_);
  log_.Debugw("data channel opened by peer", "label", open->label, "streamId", sid);
}

// Moves a closing along. An outgoing event settles our own reset, an incoming one means that the
// peer closed its side; a channel is finished once both have happened, in either order.
void TransportCore::HandleStreamResetLocked(std::span<const uint8_t> n) {
  if (n.size() < sizeof(struct sctp_stream_reset_event)) return;
  struct sctp_stream_reset_event ev;
  std::memcpy(&ev, n.data(), sizeof(ev));
  size_t len = std::min<size_t>(ev.strreset_length, n.size());
  // The stream ids follow a 12-byte header, so a length of 16 gives (16 - 12) / 2 = 2 ids. The
  // length is capped to the bytes actually received.
  size_t count = len > sizeof(ev) ? (len - sizeof(ev)) / sizeof(uint16_t) : 0;
  std::vector<uint16_t> sids(count);
  if (count) std::memcpy(sids.data(), n.data() + sizeof(ev), count * sizeof(uint16_t));
  bool failed = ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
  if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
    // An event without a list applies to all streams, which here are the ones we asked to reset.
    if (sids.empty()) sids.assign(resetsInFlight_.begin(), resetsInFlight_.end());
    for (uint16_t sid : sids) {
      resetsInFlight_.erase(sid);
      auto it = channels_.find(sid);
      if (it == channels_.end()) continue;
      if (failed) log_.Debugw("sctp stream reset refused", "streamId", sid);
      // Set for a refused reset too; otherwise the channel would stay in closing forever.
      it->second.outResetDone = true;
      MaybeFinishCloseLocked(sid);
    }
  }
  if ((ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) && !failed) {
    if (sids.empty()) {
      for (auto& [sid, e] : channels_) sids.push_back(sid);
    }
    for (uint16_t sid : sids) {
      // The rest of a half-received message will not come after a reset, and leftovers would be
      // joined to the next user of this stream.
      reasm_.erase(sid);
      auto it = channels_.find(sid);
      if (it == channels_.end()) continue;
      Entry& e = it->second;
      e.inResetDone = true;
      // If we already started closing, our reset is on its way or waits behind queued messages, so
      // those messages are kept.
      if (!e.resetQueued) {
        // The peer closed: answer with our own reset; what we had not sent yet is dropped.
        e.dc->SetStateLocked(DataChannelState::kClosing);
        DropQueuedForLocked(sid);
        RequestResetLocked(sid);
      }
      MaybeFinishCloseLocked(sid);
    }
  }
  IssueResetsLocked();
}

void TransportCore::DropQueuedForLocked(uint16_t sid) {
  for (auto it = sendQueue_.begin(); it != sendQueue_.end();) {
    // Only messages that have not begun are dropped. One that is partly in usrsctp must be
    // finished, or the pieces of the next message would be appended to it.
    if (it->kind == Outgoing::kMessage && it->sid == sid && it->offset == 0) {
      queuedBytes_ -= it->data.size();
      if (it->dc) it->dc->ReleaseBufferedLocked(it->appBytes);
      it = sendQueue_.erase(it);
    } else {
      ++it;
    }
  }
}

// Works without a channel entry as well, which HandleDcepLocked uses for an OPEN it could not
// parse. A stream whose reset is already in flight is not queued twice.
void TransportCore::RequestResetLocked(uint16_t sid) {
  auto it = channels_.find(sid);
  if (it != channels_.end()) it->second.resetQueued = true;
  if (!resetsInFlight_.contains(sid)) pendingResets_.insert(sid);
}

void TransportCore::IssueResetsLocked() {
  // New requests gather in pendingResets_ until the current batch is answered, then leave together
  // in one call.
  if (!sock_ || !connected_ || pendingResets_.empty() || !resetsInFlight_.empty()) return;
  std::vector<uint16_t> list(pendingResets_.begin(), pendingResets_.end());
  size_t size = sizeof(struct sctp_reset_streams) + list.size() * sizeof(uint16_t);
  std::vector<uint8_t> buf(size);
  struct sctp_reset_streams hdr{};
  hdr.srs_assoc_id = SCTP_ALL_ASSOC;
  hdr.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  hdr.srs_number_streams = static_cast<uint16_t>(list.size());
  std::memcpy(buf.data(), &hdr, sizeof(hdr));
  std::memcpy(buf.data() + sizeof(hdr), list.data(), list.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(size)) != 0) {
    // One reset request may be outstanding at a time; retried on the next event or tick.
    log_.Debugw("sctp stream reset deferred", "error", std::strerror(errno));
    // The pending set is left untouched, so the next attempt includes the same streams.
    return;
  }
  resetsInFlight_.insert(list.begin(), list.end());
  pendingResets_.clear();
}

void TransportCore::MaybeFinishCloseLocked(uint16_t sid) {
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  if (it->second.outResetDone && it->second.inResetDone) FinishChannelLocked(sid);
}

void TransportCore::FinishChannelLocked(uint16_t sid) {
  auto it = channels_.find(sid);
  if (it == channels_.end()) return;
  // Copied before the erase, because the entry may hold the last reference to the channel.
  auto dc = it->second.dc;
  channels_.erase(it);
  DropQueuedForLocked(sid);
  dc->SetStateLocked(DataChannelState::kClosed);
}

// Hands queued messages to usrsctp in order until its buffer is full. A message may take several
// calls; its offset stays in the queue entry, so the next flush continues where this one stopped.
// Any call that queues data or frees buffer space should lead here.
void TransportCore::FlushLocked() {
  if (!sock_ || !connected_ || failed_) return;
  ReconcileLocked();
  while (!sendQueue_.empty()) {
    Outgoing& m = sendQueue_.front();
    // Everything queued before the marker has been handed over by now, so a closing channel's last
    // messages go out ahead of its reset. If the channel has finished meanwhile, the marker is
    // simply discarded.
    if (m.kind == Outgoing::kReset) {
      uint16_t sid = m.sid;
      sendQueue_.pop_front();
      if (channels_.contains(sid)) {
        RequestResetLocked(sid);
        IssueResetsLocked();
      }
      continue;
    }
    auto it = channels_.find(m.sid);
    // The pointer is compared too, because the id may since have been given to a new channel that
    // must not send the old one's messages.
    bool gone = it == channels_.end() || (m.dc && it->second.dc != m.dc);
    if (m.offset == 0 && gone) {
      queuedBytes_ -= m.data.size();
      if (m.dc) m.dc->ReleaseBufferedLocked(m.appBytes);
      sendQueue_.pop_front();
      continue;
    }
    // Until the peer acknowledges the OPEN, everything goes ordered behind it. Decided once per
    // message, as its pieces must agree.
    if (m.offset == 0) m.unordered = m.unordered && !gone && it->second.acked;
    size_t remaining = m.data.size() - m.offset;
    // Pieces, not the whole rest: usrsctp refuses a continuation larger than its buffer.
    size_t piece = std::min(remaining, kMaxSendPiece);
    struct sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = m.sid;
    spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
    if (piece == remaining) {
      spa.sendv_sndinfo.snd_flags = SCTP_EOR;
      // Nothing follows: the peer acknowledges this message at once instead of after its
      // delayed-SACK timer (200 ms), so a sender that waits for its buffer to drain is not
      // held a fifth of a second per message.
      if (sendQueue_.size() == 1) spa.sendv_sndinfo.snd_flags |= SCTP_SACK_IMMEDIATELY;
    }
    if (m.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (m.prPolicy != SCTP_PR_SCTP_NONE) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = m.prPolicy;
      spa.sendv_prinfo.pr_value = m.prValue;
    }
    ssize_t n = usrsctp_sendv(sock_, m.data.data() + m.offset, piece, nullptr, 0, &spa,
                              sizeof(spa), SCTP_SENDV_SPA, 0);
    if (n < 0) {
      int e = errno;
      // A full buffer is no error: the message stays at the front and is tried again on the next
      // wake-up or tick.
      if (e == EWOULDBLOCK || e == EAGAIN || e == ENOBUFS) break;
      core::Error err = SocketError("usrsctp_sendv");
      if (m.offset > 0 || e == ENOTCONN || e == ENOENT || e == ECONNRESET || e == EPIPE) {
        // The association is gone, or half a message is out and cannot be taken back.
        if (!failed_) log_.Warnw("sctp send failed, closing", err, "streamId", m.sid);
        failed_ = true;
        break;
      }
      log_.Warnw("could not send sctp message", err, "streamId", m.sid, "size", m.data.size());
      // Reached only at offset 0, so the message can be dropped whole without upsetting usrsctp,
      // and the transport carries on.
      queuedBytes_ -= remaining;
      if (m.dc) m.dc->ReleaseBufferedLocked(m.appBytes - m.appHanded);
      sendQueue_.pop_front();
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    m.offset += sent;
    queuedBytes_ -= sent;
    handedTotal_ += sent;
    // Application bytes can differ from wire bytes: an empty message has 1 wire byte and 0
    // application bytes. The last piece takes whatever remains, so the shares add up exactly to
    // appBytes.
    uint64_t app = m.offset == m.data.size() ? m.appBytes - m.appHanded
                                             : std::min<uint64_t>(sent, m.appBytes - m.appHanded);
    m.appHanded += app;
    // Remembers how much of which channel went down, so that the buffered amount can fall later,
    // when usrsctp lets go of the bytes.
    if (sent > 0) inflight_.push_back(InFlight{m.dc, sent, 0, app, 0});
    if (sent < piece) break;  // buffer full: wait for send space
    // The loop comes back to the same message for its next piece; it leaves the queue only when
    // complete.
    if (m.offset < m.data.size()) continue;
    sendQueue_.pop_front();
  }
}

// Works out how many bytes have left usrsctp's send buffers. With 100000 bytes handed over in
// total and 30000 still held, 70000 can be released.
void TransportCore::ReconcileLocked() {
  if (!sock_ || !sndbufQueryWorks_ || inflight_.empty()) return;
  SctpSockstat st{};
  socklen_t len = sizeof(st);
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, kSctpGetSndbufUse, &st, &len) != 0) {
    if (errno == ENOTCONN || errno == ENOENT) return;  // association going away
    // Any other error turns the query off for good, and the sender-dry event takes over the
    // releasing.
    sndbufQueryWorks_ = false;
    log_.Debugw("sctp send buffer use unavailable; buffered amounts fall when sending goes dry");
    return;
  }
  uint64_t inSctp = st.ss_total_sndbuf;
  // The comparison guards against unsigned wrap-around should usrsctp report more than was handed
  // over.
  ReleaseUpToLocked(handedTotal_ > inSctp ? handedTotal_ - inSctp : 0);
}

// Credits released bytes to the oldest entries first. With entries of 1000 and 500 bytes and a
// total of 1200, the first is released whole and the second by 200. The order is an approximation,
// since usrsctp reports only a sum and not which message was acknowledged.
void TransportCore::ReleaseUpToLocked(uint64_t acked) {
  while (releasedTotal_ < acked && !inflight_.empty()) {
    InFlight& f = inflight_.front();
    uint64_t take = std::min(f.bytes - f.released, acked - releasedTotal_);
    f.released += take;
    releasedTotal_ += take;
    uint64_t app = f.released == f.bytes ? f.app - f.appReleased
                                         : std::min(take, f.app - f.appReleased);
    f.appReleased += app;
    if (f.dc && app) f.dc->ReleaseBufferedLocked(app);
    if (f.released == f.bytes) inflight_.pop_front();
  }
  // With nothing in flight the two totals must agree, so that the next count starts level.
  if (inflight_.empty()) releasedTotal_ = handedTotal_;
}

void TransportCore::SetStateLocked(SctpTransportState s) {
  if (state_ == s) return;
  state_ = s;
  // The handler gets the state of this change by value, so a later change cannot alter what it is
  // told.
  if (auto handler = onStateChange_) {
    events_->Post([handler = std::move(handler), s] { handler(s); });
  }
}

// Checks the options before taking the lock, then registers the channel according to how far the
// transport has come: without a role it waits for an id, before the association is up it only
// holds its id, and afterwards it is opened at once.
core::Result<std::shared_ptr<DataChannel>> TransportCore::CreateDataChannel(std::string label,
                                                                           DataChannelInit init) {
  if (init.maxRetransmits && init.maxPacketLifeTime) {
    return core::Fail(core::Error::Wrap("both maxRetransmits and maxPacketLifeTime",
                                        ErrInvalidDataChannelInit));
  }
  if (init.negotiated && !init.id) {
    return core::Fail(core::Error::Wrap("negotiated channel without id", ErrInvalidDataChannelInit));
  }
  if (init.id && *init.id == 65535) {
    return core::Fail(core::Error::Wrap("stream id 65535", ErrInvalidDataChannelInit));
  }
  // DCEP carries both lengths in 16-bit fields.
  if (label.size() > 65535 || init.protocol.size() > 65535) {
    return core::Fail(core::Error::Wrap("label or protocol too long", ErrInvalidDataChannelInit));
  }
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(ErrTransportClosed);
  std::optional<uint16_t> id = init.id;
  if (id) {
    if (channels_.contains(*id)) return core::Fail(ErrStreamIdInUse);
    // Before the connection the negotiated count is unknown; OnConnectedLocked then closes
    // channels whose id turns out too high.
    if (connected_ && *id >= StreamLimitLocked()) return core::Fail(ErrNoStreamId);
  } else if (started_) {
    id = AllocateIdLocked();
    if (!id) return core::Fail(ErrNoStreamId);
  }
  auto dc = std::shared_ptr<DataChannel>(
      new DataChannel(std::move(label), std::move(init), log_, opts_.receiveQueueBytes));
  dc->AttachLocked(weak_from_this());
  // Start has not run, so it is not yet known whether ids should be even or odd.
  if (!id) {
    waitingForId_.push_back(dc);
    return dc;
  }
  dc->SetIdLocked(*id);
  Entry e;
  e.dc = dc;
  auto [it, _] = channels_.emplace(*id, std::move(e));
  if (connected_) {
    OpenChannelLocked(*id, it->second);
    FlushLocked();
  }
  return dc;
}

// Success means queued, not delivered. After the checks the message is copied, so the caller may
// reuse its buffer, and a flush tries to send it straight away on the calling thread.
core::Error TransportCore::SendData(const std::shared_ptr<DataChannel>& dc, uint32_t ppid,
                                    std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  core::SendBurst burst;  // the message's packets leave together, in order before the lock goes
  auto sid = dc->id_;
  if (closed_ || !sid || dc->StateLocked() != DataChannelState::kOpen) return ErrDataChannelNotOpen;
  auto it = channels_.find(*sid);
  // The id alone is not enough, as it may belong to a newer channel by now.
  if (it == channels_.end() || it->second.dc != dc) return ErrDataChannelNotOpen;
  if (data.size() > MaxMessageSizeLocked()) return ErrMessageTooLarge;
  // Counts only bytes not yet taken by usrsctp, across all channels of the transport.
  if (queuedBytes_ + data.size() > opts_.maxQueuedBytes) return ErrSendQueueFull;
  Entry& e = it->second;
  Outgoing o;
  o.sid = *sid;
  o.dc = dc;
  o.unordered = e.unordered;
  o.prPolicy = e.prPolicy;
  o.prValue = e.prValue;
  // The application's size, 0 for an empty message, so the filler byte never shows up in the
  // buffered amount.
  o.appBytes = data.size();
  if (data.empty()) {
    // An SCTP message cannot be empty: one zero byte under the "empty" identifiers.
    o.ppid = ppid == kPpidString ? kPpidStringEmpty : kPpidBinaryEmpty;
    o.data.assign(1, 0);
  } else {
    o.ppid = ppid;
    o.data.assign(data.begin(), data.end());
  }
  queuedBytes_ += o.data.size();
  dc->AddBufferedLocked(o.appBytes);
  sendQueue_.push_back(std::move(o));
  FlushLocked();
  burst.Flush();
  return {};
}

// Closes gracefully: messages already queued are still sent, then the marker behind them triggers
// the stream reset. The channel becomes closed only after the peer has reset its side too. Calls
// on a closing or closed channel do nothing.
void TransportCore::CloseChannel(const std::shared_ptr<DataChannel>& dc) {
  std::lock_guard lock(mu_);
  auto state = dc->StateLocked();
  if (state == DataChannelState::kClosing || state == DataChannelState::kClosed) return;
  auto sid = dc->id_;
  if (!sid) {
    std::erase(waitingForId_, dc);
    dc->SetStateLocked(DataChannelState::kClosed);
    return;
  }
  auto it = channels_.find(*sid);
  if (it == channels_.end() || it->second.dc != dc) {
    dc->SetStateLocked(DataChannelState::kClosed);
    return;
  }
  // Without an association there is no peer to tell, so the channel ends at once.
  if (!connected_ || closed_) {
    FinishChannelLocked(*sid);
    return;
  }
  dc->SetStateLocked(DataChannelState::kClosing);
  // Set before the marker is reached, so that a reset from the peer in the meantime neither drops
  // the queued messages nor requests a second reset.
  it->second.resetQueued = true;
  Outgoing marker;
  marker.kind = Outgoing::kReset;
  marker.sid = *sid;
  sendQueue_.push_back(std::move(marker));
  FlushLocked();
}

void TransportCore::SetOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(mu_);
  onDataChannel_ = std::move(handler);
}

void TransportCore::SetOnStateChange(std::function<void(SctpTransportState)> handler) {
  std::lock_guard lock(mu_);
  onStateChange_ = std::move(handler);
}

SctpTransportState TransportCore::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// No value means that the peer stated no limit, so the default applies; 0 means that it accepts
// any size, which leaves our own maximum. Other values are capped by that maximum.
uint32_t TransportCore::MaxMessageSizeLocked() const {
  if (!remoteMaxMessageSize_) return kDefaultRemoteMaxMessageSize;
  if (*remoteMaxMessageSize_ == 0) return kMaxSendMessageSize;
  return std::min(*remoteMaxMessageSize_, kMaxSendMessageSize);
}

uint32_t TransportCore::MaxMessageSize() const {
  std::lock_guard lock(mu_);
  return MaxMessageSizeLocked();
}

void TransportCore::SetRemoteMaxMessageSize(std::optional<uint32_t> size) {
  std::lock_guard lock(mu_);
  remoteMaxMessageSize_ = size;
}

// Ends all channels and clears the queues, then returns the socket for the caller to close. With
// sock_ null and closed_ set, calls that arrive later find nothing to work on.
struct socket* TransportCore::ShutdownLocked() {
  closed_ = true;
  connected_ = false;
  struct socket* s = sock_;
  sock_ = nullptr;
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [sid, e] : channels) e.dc->SetStateLocked(DataChannelState::kClosed);
  for (auto& dc : waitingForId_) dc->SetStateLocked(DataChannelState::kClosed);
  waitingForId_.clear();
  sendQueue_.clear();
  inflight_.clear();
  queuedBytes_ = 0;
  reasm_.clear();
  holding_.clear();
  preStart_.clear();
  pendingResets_.clear();
  resetsInFlight_.clear();
  SetStateLocked(SctpTransportState::kClosed);
  return s;
}

// Shuts down in a fixed order. The socket is closed while the link still works, so that the ABORT
// can leave; then the id is removed, so callbacks no longer find the link; then running sends are
// waited for, and last the worker is told to stop. The worker is not joined, because it may itself
// be the caller.
void TransportCore::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    struct socket* s = ShutdownLocked();
    if (s) usrsctp_close(s);  // sends ABORT through sendToLower
    if (registered_) usrsctp_deregister_address(Addr());
  }
  Registry::Get().Remove(id_);
  {
    std::unique_lock lock(link_->mu);
    link_->closed = true;
    // When called from inside the send function, the count includes this very call, so waiting for
    // zero would hang.
    if (tlsSendingLink != link_.get()) {
      link_->cv.wait(lock, [&] { return link_->active == 0; });
    }
  }
  {
    std::lock_guard lock(inboxMu_);
    stop_ = true;
    inbox_.clear();
  }
  inboxCv_.notify_all();
}

// ---- SctpTransport --------------------------------------------------------------------------

std::shared_ptr<SctpTransport> SctpTransport::New(SendFunc sendToLower,
                                                  SctpTransportOptions options) {
  auto core = std::make_shared<TransportCore>(std::move(sendToLower), std::move(options));
  core->Init();
  return std::shared_ptr<SctpTransport>(new SctpTransport(std::move(core)));
}

// Needed because the worker holds its own reference to the core: dropping ours alone would leave
// the thread running.
SctpTransport::~SctpTransport() { core_->Close(); }

core::Error SctpTransport::Start(const SctpStartParams& params) { return core_->Start(params); }

void SctpTransport::HandleIncoming(std::span<const uint8_t> datagram) {
  core_->HandleIncoming(datagram);
}

core::Result<std::shared_ptr<DataChannel>> SctpTransport::CreateDataChannel(std::string label,
                                                                           DataChannelInit init) {
  return core_->CreateDataChannel(std::move(label), std::move(init));
}

void SctpTransport::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  core_->SetOnDataChannel(std::move(handler));
}

void SctpTransport::OnStateChange(std::function<void(SctpTransportState)> handler) {
  core_->SetOnStateChange(std::move(handler));
}

SctpTransportState SctpTransport::State() const { return core_->State(); }
uint32_t SctpTransport::MaxMessageSize() const { return core_->MaxMessageSize(); }
void SctpTransport::SetRemoteMaxMessageSize(std::optional<uint32_t> size) {
  core_->SetRemoteMaxMessageSize(size);
}
void SctpTransport::Close() { core_->Close(); }

}  // namespace webrtc::sctp
