/*
 * Brings the development server up and down and puts a thin public face on its shared core. Start
 * builds the core and runs Init, which sets up codecs and interceptors, opens the listener and
 * only then starts the io threads and the data ticker; Stop takes them down again. Work for a
 * member goes through Core::Post into that member's SerialQueue and is counted, so that Stop can
 * wait for it. The room state is read under the core's mutex, and the inspection calls return
 * copies, so a caller holds a snapshot and not live state.
 */
#include "devserver/server.h"

#include <boost/asio/ip/address.hpp>

#include <malloc.h>

#include <algorithm>
#include <filesystem>

#include "core/task.h"
#include "core/timer.h"
#include "devserver/descriptors.h"
#include "devserver/server_core.h"
#include "webrtc/interceptor/nack_responder.h"
#include "webrtc/interceptor/reports.h"

namespace ruzodoz::devserver {

const core::Error ErrParticipantNotFound = core::Error::New("participant not found");
const core::Error ErrRoomNotFound = core::Error::New("room not found");
const core::Error ErrNotConnected = core::Error::New("participant has no signal connection");
const core::Error ErrListen = core::Error::New("cannot listen");
const core::Error ErrBadResponseJSON = core::Error::New("not a SignalResponse in JSON");

namespace {

// Bounds the wait for media tasks in Stop; when it runs out, shutdown goes on with a warning.
constexpr auto kStopWait = std::chrono::seconds(10);
// With two threads running the same io context, handlers of different connections can run at the
// same time.
constexpr int kIOThreads = 2;
// Long enough for the last participants' connections to have closed.
constexpr auto kIdleTrimDelay = std::chrono::seconds(2);

// Accepts address literals only: a name such as "localhost" or a bracketed "[::1]" fails to parse
// and counts as not IPv6. The error_code overload keeps such input from throwing.
bool IsIPv6(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  return !ec && a.is_v6();
}

// "host:port" as a URL writes it: an IPv6 address in brackets.
std::string HostPort(const std::string& host, uint16_t port) {
  // "::1" with 7880 gives "[::1]:7880"; without the brackets the port could not be told from the
  // address.
  return (IsIPv6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::vector<std::string> DefaultICEAddresses(const std::string& host) {
  // A client that reached the server over IPv6 loopback gathers there (and may on 127.0.0.1 as
  // well); one over IPv4 may be on a machine without IPv6.
  if (IsIPv6(host)) return {"::1", "127.0.0.1"};
  return {"127.0.0.1"};
}

// At most one Drain runs per queue, which is what keeps the tasks in order. A task posted while
// one is running, even by that task itself, is just appended, and the running Drain picks it up.
void SerialQueue::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  q_.push_back(std::move(fn));
  if (running_) return;
  running_ = true;
  // The captured shared_ptr keeps the queue alive until it has drained, even if its member is
  // dropped meanwhile. This needs the queue to be owned by a shared_ptr.
  core::Go([self = shared_from_this()] { self->Drain(); });
}

void SerialQueue::Drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // The empty check and the clearing of running_ share one lock hold. Were they apart, a Post
      // in between would see running_ still true, start no Drain, and leave its task stranded.
      if (q_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(q_.front());
      q_.pop_front();
    }
    // Runs without the mutex, so a task may post to its own queue without deadlock. `fn` is local
    // to the iteration, so its captures are released before the next task starts.
    fn();
  }
}

// Stops at the first failure and leaves what is already set up for Stop to clear. It uses
// weak_from_this, so the core must already be held by a shared_ptr, which rules out calling this
// from the constructor.
core::Error Server::Core::Init() {
  auto& me = media;
  if (auto err = me.RegisterDefaultCodecs()) return err;
  for (auto kind : {webrtc::RTPCodecType::kAudio, webrtc::RTPCodecType::kVideo}) {
    if (auto err = me.RegisterHeaderExtension({std::string(webrtc::kSDESMidURI)}, kind)) return err;
  }
  // Tells the layers of a simulcast section apart.
  if (auto err = me.RegisterHeaderExtension({std::string(webrtc::kSDESRTPStreamIDURI)},
                                            webrtc::RTPCodecType::kVideo)) {
    return err;
  }
  if (auto err = me.RegisterHeaderExtension({std::string(webrtc::kAudioLevelURI)},
                                            webrtc::RTPCodecType::kAudio)) {
    return err;
  }
  // Offers retransmission requests for video, which the NACK responder registered below answers;
  // "nack pli" lets a receiver ask for a new key frame.
  me.RegisterFeedback({"nack", ""}, webrtc::RTPCodecType::kVideo);
  me.RegisterFeedback({"nack", "pli"}, webrtc::RTPCodecType::kVideo);
  auto& se = settings;
  se.LocalAddresses = opts.ICEAddresses.empty() ? DefaultICEAddresses(opts.Host) : opts.ICEAddresses;
  se.SetDTLSRetransmissionInterval(std::chrono::milliseconds(100));
  // A sender held back still gets what was read before the hold through: keep that small.
  se.DataChannelReceiveLimit = std::max<uint64_t>(4 << 20, 2 * opts.MaxMessageSize);
  registry.Add(webrtc::interceptor::NewNackResponderFactory());
  registry.Add(webrtc::interceptor::NewReceiverReportFactory());
  registry.Add(webrtc::interceptor::NewSenderReportFactory());
  if (!opts.RecordDir.empty()) {
    std::error_code ec;
    // An existing directory is not an error here.
    std::filesystem::create_directories(opts.RecordDir, ec);
    if (ec) {
      return core::Error::New("cannot create record directory " + opts.RecordDir + ": " +
                              ec.message());
    }
  }
  auto l = Listener::Listen(io, opts.Host, opts.Port, weak_from_this(), opts.MaxMessageSize, log);
  if (!l) return core::Error::Wrap(l.error().Text(), ErrListen);
  listener = *l;
  // Keeps io.run() from returning when nothing is pending, so it must exist before the threads
  // start.
  guard.emplace(io.get_executor());
  for (int i = 0; i < kIOThreads; ++i) threads.emplace_back([this] { io.run(); });
  listener->Start();
  // Checks four times per timeout, within limits: the default 30 s gives 7.5 s, cut to 1 s; 200 ms
  // gives 50 ms; 40 ms gives 10 ms, raised to 20 ms.
  const auto tick = std::clamp<core::Duration>(opts.DataStallTimeout / 4, std::chrono::milliseconds(20),
                                               std::chrono::seconds(1));
  // The ticker belongs to the core, so a strong capture would be a cycle that keeps the core
  // alive.
  dataTicker = core::NewTicker(tick, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CheckDataStalls();
  });
  log.Infow("development server listening", "address", HostPort(opts.Host, listener->Port()),
            "iceAddresses", se.LocalAddresses, "recordDir", opts.RecordDir,
            "control", opts.Control, "maxParticipants", opts.MaxParticipants, "descriptorLimit",
            DescriptorLimit());
  return {};
}

// Must not be called from an io thread, since it joins them and a thread cannot join itself. It
// also has to cope with an Init that failed early, hence the null checks.
void Server::Core::Stop() {
  std::vector<std::shared_ptr<Member>> all;
  decltype(heldJoins) held;  // their connections end as these go
  {
    std::lock_guard lock(mu);
    // Makes the call idempotent: the destructor calls it again after an explicit Stop. A second
    // caller returns at once, without waiting for the first to finish.
    if (stopped) return;
    stopped = true;
    held = std::exchange(heldJoins, {});
    idleTrim.Stop();
    for (auto& [_, room] : rooms) {
      // Copies the pointers so that the participants can be removed after the lock is released,
      // whatever happens to the rooms' own lists.
      for (auto& p : room->participants) all.push_back(p);
    }
  }
  if (listener) listener->Stop();
  if (dataTicker) dataTicker->Stop();
  for (auto& p : all) RemoveParticipant(p, pb::SERVER_SHUTDOWN, /*sendLeave=*/true);
  // Comes after the removals, so tasks they queue through Post are waited for too.
  if (!tasks->WaitFor(kStopWait)) log.Warnw("media tasks still running at stop", core::Error());
  // Let the leaves go out before the connections end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Dropping the guard alone would let the threads run until no work is left; io.stop() makes them
  // return without that.
  guard.reset();
  io.stop();
  // The threads use a raw `this`, so they must have ended before the core is destroyed.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  log.Infow("development server stopped");
}

// The caller holds `mu`. Each call restarts the delay, so a burst of calls leads to one trim, two
// seconds after the last.
void Server::Core::TrimWhenIdleLocked() {
  idleTrim.Stop();
  idleTrim = core::AfterFunc(kIdleTrimDelay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu);
      // Looks again, because someone may have joined during the delay.
      if (self->stopped || !self->rooms.empty()) return;
    }
    // Hands free heap pages back to the system. It can take a while on a large heap, so it runs
    // after the lock is released.
    malloc_trim(0);
  });
}

void Server::Core::Post(const std::shared_ptr<Member>& p, std::function<void()> fn) {
  // Counted when queued, not when started, so a stop also waits for tasks still in line. The task
  // holds the wait group by shared_ptr and can report to it even if the core has gone.
  tasks->Add();
  p->serial->Post([wg = tasks, fn = std::move(fn)] {
    fn();
    wg->Done();
  });
}

core::Result<std::shared_ptr<Server>> Server::Start(Options options) {
  if (options.APIKey.empty() || options.APISecret.empty()) {
    return core::Fail(core::Error::New("the server needs an API key and secret"));
  }
  auto core = std::make_shared<Core>(std::move(options));
  // The core is already in a shared_ptr here, as Init needs. On failure Stop marks it stopped and
  // releases what was set up before the error is returned.
  if (auto err = core->Init()) {
    core->Stop();
    return core::Fail(err);
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Stop(); }

void Server::Stop() { core_->Stop(); }

// Asks the listener and not the options, so with Options::Port 0 this and URL() give the port
// really bound.
uint16_t Server::Port() const { return core_->listener ? core_->listener->Port() : 0; }

std::string Server::URL() const { return "ws://" + HostPort(core_->opts.Host, Port()); }

core::Error Server::SendResponse(std::string_view identity, const pb::SignalResponse& response,
                                 std::string_view room) {
  return core_->SendResponse(identity, response, room);
}

core::Error Server::SendResponseJSON(std::string_view identity, std::string_view json,
                                     std::string_view room) {
  return core_->SendJSON(identity, json, room);
}

core::Error Server::DropSignal(std::string_view identity, std::string_view room) {
  return core_->DropSignal(identity, room);
}

void Server::RefuseNextResume(std::string identity, int httpStatus) {
  core_->RefuseNextResume(std::move(identity), httpStatus);
}

void Server::DropResumedAtFirstRequest(std::string identity, bool on) {
  core_->DropResumedAtFirstRequest(std::move(identity), on);
}

core::Error Server::HoldTrackPublished(std::string_view identity, bool hold, std::string_view room) {
  return core_->HoldTrackPublished(identity, hold, room);
}

void Server::HoldTrackPublishedOnJoin(std::string identity) {
  std::lock_guard lock(core_->mu);
  // Logged before the insert, which moves `identity` away.
  core_->log.Infow("track published responses held from the next join (test control)",
                   "participant", identity);
  core_->holdOnJoin.insert(std::move(identity));
}

void Server::HoldJoins(std::string identity, bool on) { core_->HoldJoins(std::move(identity), on); }

void Server::RefuseTrack(std::string identity, std::string name) {
  core_->RefuseTrack(std::move(identity), std::move(name));
}

core::Error Server::SendLeave(std::string_view identity, pb::LeaveRequest::Action action,
                              pb::DisconnectReason reason, std::string_view room) {
  return core_->SendLeave(identity, action, reason, room);
}

core::Error Server::UpdateRoom(std::string_view room, std::string metadata, bool recording) {
  return core_->UpdateRoom(room, std::move(metadata), recording);
}

core::Error Server::SendSubscribedQualityUpdate(std::string_view identity, const std::string& trackSID,
                                                const std::vector<pb::SubscribedCodec>& codecs,
                                                std::string_view room) {
  return core_->SendSubscribedQualityUpdate(identity, trackSID, codecs, room);
}

// An unknown room gives an empty list, the same as a room with nobody in it. Members marked gone
// but still listed are left out.
std::vector<pb::ParticipantInfo> Server::Participants(std::string_view room) const {
  std::vector<pb::ParticipantInfo> out;
  std::lock_guard lock(core_->mu);
  auto it = core_->rooms.find(std::string(room));
  if (it == core_->rooms.end()) return out;
  for (auto& p : it->second->participants) {
    if (!p->gone) out.push_back(p->info);
  }
  return out;
}

std::optional<pb::ParticipantInfo> Server::Participant(std::string_view identity,
                                                       std::string_view room) const {
  std::lock_guard lock(core_->mu);
  auto p = core_->FindLocked(identity, room);
  if (!p) return std::nullopt;
  return p->info;
}

std::vector<RecordingInfo> Server::Recordings() const { return core_->Recordings(); }

std::vector<ReceivedLeave> Server::Leaves(std::string_view identity, std::string_view room) const {
  return core_->requests.Leaves(identity, room);
}

std::optional<pb::SyncState> Server::LastSyncState(std::string_view identity, std::string_view room) const {
  return core_->requests.LastSyncState(identity, room);
}

// Works in two steps: the matching joins are copied under the lock, then their leaves are filled
// in from the request log after it is released.
std::vector<ParticipantRecord> Server::History(std::string_view room) const {
  std::vector<ParticipantRecord> out;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& r : core_->history) {
      if (room.empty() || r.Room == room) out.push_back(r);
    }
  }
  for (auto& r : out) {
    for (auto& l : core_->requests.Leaves(r.Identity, r.Room)) {
      // The log is asked by identity and room, which may cover several sessions. If one identity
      // joined twice, as SIDs A and B, both records get the same list back and each keeps just the
      // leaves sent under its own SID.
      if (l.ParticipantSID == r.SID) r.Leaves.push_back(std::move(l.Leave));
    }
  }
  return out;
}

std::vector<pb::AddTrackRequest> Server::AddTrackRequests(std::string_view identity, std::string_view room) const {
  return core_->requests.AddTrackRequests(identity, room);
}

std::vector<pb::SessionDescription> Server::PublisherOffers(std::string_view identity,
                                                            std::string_view room) const {
  return core_->requests.PublisherOffers(identity, room);
}

// Holds the lock throughout, since the tracks' streams and codecs change under it. The packet
// counters are atomics that forwarding may advance meanwhile, so the numbers of different streams
// are not from one instant.
std::vector<TrackStats> Server::Tracks() const {
  std::vector<TrackStats> out;
  std::lock_guard lock(core_->mu);
  for (auto& [_, room] : core_->rooms) {
    for (auto& p : room->participants) {
      for (auto& [sid, t] : p->tracks) {
        // The MIME type stays empty until a forwarded stream has arrived; before that `codec`
        // holds nothing meaningful.
        TrackStats ts{t->room, t->publisherIdentity, t->sid,
                      t->remote ? t->codec.Capability.MimeType : std::string(), 0, 0, t->forwarded.load(), {}};
        for (const auto& s : t->streams) {
          ts.Streams.push_back({s->rid, s->codec.Capability.MimeType, s->remote->SSRC(), s->packets.load(),
                                s->frames.load(), s->forwarded});
          // Adds the value just stored, not a second load of the counter, so the total matches the
          // listed streams exactly: layers with 100, 40 and 10 packets give 150.
          ts.Packets += ts.Streams.back().Packets;
          ts.Frames += ts.Streams.back().Frames;
        }
        out.push_back(std::move(ts));
      }
    }
  }
  return out;
}

}  // namespace ruzodoz::devserver
