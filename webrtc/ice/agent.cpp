#include "webrtc/ice/agent.h"

#include <netdb.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "core/log_throttle.h"
#include "core/send_burst.h"
#include "webrtc/ice/event_loop.h"
#include "webrtc/ice/glib_loop.h"
#include "webrtc/ice/udp_batch.h"

namespace webrtc::ice {

const core::Error ErrClosed = core::Error::New("ice: agent closed");
const core::Error ErrNotConnected = core::Error::New("ice: no selected candidate pair");
const core::Error ErrBadCandidate = core::Error::New("ice: malformed remote candidate");
const core::Error ErrBadCredentials = core::Error::New("ice: invalid remote credentials");
const core::Error ErrBadServerURL = core::Error::New("ice: invalid ICE server URL");
const core::Error ErrAgent = core::Error::New("ice: agent failure");
const core::Error ErrBadLocalAddress = core::Error::New("ice: invalid local address");

std::string_view ConnectionStateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::kNew: return "new";
    case ConnectionState::kChecking: return "checking";
    case ConnectionState::kConnected: return "connected";
    case ConnectionState::kCompleted: return "completed";
    case ConnectionState::kDisconnected: return "disconnected";
    case ConnectionState::kFailed: return "failed";
    case ConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

std::string_view GatheringStateName(GatheringState s) {
  switch (s) {
    case GatheringState::kNew: return "new";
    case GatheringState::kGathering: return "gathering";
    case GatheringState::kComplete: return "complete";
  }
  return "unknown";
}

std::string_view RoleName(Role r) { return r == Role::kControlling ? "controlling" : "controlled"; }

core::Result<ServerURL> ParseServerURL(std::string_view url) {
  ServerURL out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return core::Fail(ErrBadServerURL);
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme == "stun") out.scheme = ServerURL::Scheme::kStun;
  else if (scheme == "stuns") out.scheme = ServerURL::Scheme::kStuns;
  else if (scheme == "turn") out.scheme = ServerURL::Scheme::kTurn;
  else if (scheme == "turns") out.scheme = ServerURL::Scheme::kTurns;
  else return core::Fail(ErrBadServerURL);
  const bool secure = out.scheme == ServerURL::Scheme::kStuns || out.scheme == ServerURL::Scheme::kTurns;
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) return core::Fail(ErrBadServerURL);
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return core::Fail(ErrBadServerURL);
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return core::Fail(ErrBadServerURL);
      port = after.substr(1);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return core::Fail(ErrBadServerURL);
  }
  if (host.empty()) return core::Fail(ErrBadServerURL);
  out.host = std::string(host);
  if (port.empty()) {
    out.port = secure ? 5349 : 3478;
  } else {
    unsigned v = 0;
    if (port.size() > 5) return core::Fail(ErrBadServerURL);
    for (char ch : port) {
      if (ch < '0' || ch > '9') return core::Fail(ErrBadServerURL);
      v = v * 10 + unsigned(ch - '0');
    }
    if (v == 0 || v > 65535) return core::Fail(ErrBadServerURL);
    out.port = uint16_t(v);
  }
  out.transport = secure ? ServerURL::Transport::kTcp : ServerURL::Transport::kUdp;
  if (!query.empty()) {
    if (out.scheme != ServerURL::Scheme::kTurn && out.scheme != ServerURL::Scheme::kTurns) {
      return core::Fail(ErrBadServerURL);
    }
    if (query == "transport=udp") {
      if (secure) return core::Fail(ErrBadServerURL);
      out.transport = ServerURL::Transport::kUdp;
    } else if (query == "transport=tcp") {
      out.transport = ServerURL::Transport::kTcp;
    } else {
      return core::Fail(ErrBadServerURL);
    }
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// The line comes from the peer: cut, so that it cannot make an error, or a log line, long.
core::Error MalformedCandidate(std::string_view line) {
  return core::Error::Wrapping("ice: malformed remote candidate \"" + core::BoundWireValue(line) + "\"",
                               ErrBadCandidate);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

uint32_t Crc32(const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// A STUN Binding indication with FINGERPRINT: refreshes NAT bindings; every ICE agent drops it.
std::array<uint8_t, 28> BindingIndication() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::array<uint8_t, 28> b{};
  b[0] = 0x00;
  b[1] = 0x11;
  b[3] = 8;
  b[4] = 0x21, b[5] = 0x12, b[6] = 0xa4, b[7] = 0x42;
  for (int i = 8; i < 20; ++i) b[i] = uint8_t(rng());
  b[20] = 0x80, b[21] = 0x28, b[23] = 4;
  uint32_t crc = Crc32(b.data(), 20) ^ 0x5354554eu;
  b[24] = uint8_t(crc >> 24), b[25] = uint8_t(crc >> 16), b[26] = uint8_t(crc >> 8), b[27] = uint8_t(crc);
  return b;
}

std::string Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  char buf[NI_MAXHOST] = {};
  int rc = getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(res);
  return rc == 0 ? std::string(buf) : std::string();
}

std::string StripPrefix(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.starts_with("a=")) s.erase(0, 2);
  return s;
}

// The "ufrag" extension of a trickled candidate, if any.
std::string CandidateUfrag(std::string_view c) {
  auto pos = c.find(" ufrag ");
  if (pos == std::string_view::npos) return {};
  auto start = pos + 7;
  auto end = c.find(' ', start);
  return std::string(c.substr(start, end == std::string_view::npos ? c.size() - start : end - start));
}

bool ValidIceChars(const std::string& s) {
  // ice-char = ALPHA / DIGIT / "+" / "/"
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

constexpr size_t kMaxBufferedRemote = 256;
constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
// Datagrams of one agent held by a burst before they go out anyway.
constexpr size_t kMaxBurstDatagrams = 64;

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
bool WellFormedCandidate(std::string_view line) {
  if (!line.starts_with("candidate:")) return false;
  line.remove_prefix(10);
  std::vector<std::string_view> tok;
  while (!line.empty() && tok.size() < 8) {
    auto sp = line.find(' ');
    auto t = line.substr(0, sp);
    if (!t.empty()) tok.push_back(t);
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (tok.size() < 8) return false;
  if (tok[0].size() > 32 || !AllDigits(tok[1]) || !AllDigits(tok[3]) || !AllDigits(tok[5])) return false;
  if (tok[6] != "typ") return false;
  return tok[7] == "host" || tok[7] == "srflx" || tok[7] == "prflx" || tok[7] == "relay";
}

}  // namespace

struct Generation {
  guint stream = 0;
  Credentials local;
  std::optional<Credentials> remote;
  std::vector<std::string> buffered_remote;  // candidates before the remote credentials
  bool remote_done = false;
  bool gathering_started = false;
  bool gathering_done = false;
  guint nice_state = NICE_COMPONENT_STATE_DISCONNECTED;
  bool ever_connected = false;
  // Not heard for both timeouts: failed, whatever comes afterwards.
  bool gave_up = false;
  std::optional<CandidatePair> selected;
  // The selected pair's remote address when the pair is direct UDP (no relay in between).
  std::optional<NiceAddress> direct_to;
  uint64_t gather_timer = 0;
};

struct Agent::Impl : std::enable_shared_from_this<Agent::Impl> {
  Config cfg;
  core::Logger log;
  // Restarts follow the remote party's descriptions, as many as it sends: their lines are
  // throttled by message, so that a flood of restart offers writes a few lines, not one each.
  const std::shared_ptr<core::LogThrottle> restart_logs = std::make_shared<core::LogThrottle>(4);
  core::ThrottledLogger RestartLog() const { return {log, restart_logs}; }
  std::shared_ptr<EventLoop> loop;

  GMainContext* gctx = nullptr;  // the process's shared one
  NiceAgent* nice = nullptr;

  mutable std::mutex mu;
  bool closed = false;
  Role role = Role::kControlling;
  std::vector<Server> servers;
  TransportPolicy policy = TransportPolicy::kAll;
  Generation current;
  std::optional<Generation> pending;
  ConnectionState state = ConnectionState::kNew;
  GatheringState gstate = GatheringState::kNew;
  int64_t checking_since = 0;
  std::function<void(std::optional<std::string>)> on_candidate;
  std::function<void(ConnectionState)> on_state;
  std::function<void(GatheringState)> on_gathering;
  std::function<void(const CandidatePair&)> on_pair;
  std::function<void(std::span<const uint8_t>)> on_receive;

  // Send path; teardown takes it exclusively.
  std::shared_mutex nice_mu;
  std::atomic<guint> send_stream{0};
  // The selected pair's own socket and peer while the pair is direct UDP and up: a burst goes
  // out through it in as few system calls as the kernel allows. Changed with nice_mu exclusive.
  struct DirectPath {
    guint stream = 0;
    GSocket* socket = nullptr;  // a reference of ours
    sockaddr_storage to{};
    socklen_t to_len = 0;
  } direct;
  UdpBatchSender sender;  // of the direct path: what it learnt of segmentation, what was lost
  std::atomic<int64_t> last_tx{0};  // keep-alives included
  // When a datagram of any kind last came in on the carrying stream's sockets: libnice takes
  // the STUN ones for itself, so the sockets are watched beside it.
  std::atomic<int64_t> last_heard{0};
  // The watches on the sockets of `heard_stream`, each one-shot and armed again by the tick, so
  // that a socket nobody drains (or one in error) wakes the GLib thread once a tick at most;
  // changed under `mu`.
  struct HeardWatch {
    GSocket* socket;  // referenced
    GSource* source;
  };
  guint heard_stream = 0;
  std::vector<HeardWatch> heard_watches;
  std::atomic<uint64_t> dropped{0};

  ~Impl() { Close(); }

  // --- set-up -------------------------------------------------------------------------------

  core::Error Init() {
    gctx = SharedContext();
    // No consent freshness: libnice would fail the component, and refuse to send, after 10 s
    // without an answer to its own checks, which loss makes common while the peer is heard.
    // The liveness rule (UpdateStateLocked) judges a connected pair instead.
    nice = nice_agent_new_full(gctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    if (!nice) return core::Error::Wrap("nice_agent_new_full", ErrAgent);
    role = cfg.role;
    servers = cfg.servers;
    policy = cfg.policy;
    g_object_set(G_OBJECT(nice), "controlling-mode", role == Role::kControlling ? TRUE : FALSE,
                 "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "keepalive-conncheck", FALSE, "idle-timeout",
                 guint(std::max<int64_t>(cfg.failed_timeout.count(), 100)), nullptr);
    for (const auto& a : cfg.local_addresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, a.c_str())) {
        return core::Error::Wrapping("ice: invalid local address " + a, ErrBadLocalAddress);
      }
      if (!nice_agent_add_local_address(nice, &addr)) {
        return core::Error::Wrapping("ice: cannot use local address " + a, ErrBadLocalAddress);
      }
    }
    g_signal_connect(G_OBJECT(nice), "new-candidate-full", G_CALLBACK(&Impl::SigNewCandidate), this);
    g_signal_connect(G_OBJECT(nice), "candidate-gathering-done", G_CALLBACK(&Impl::SigGatheringDone), this);
    g_signal_connect(G_OBJECT(nice), "component-state-changed", G_CALLBACK(&Impl::SigState), this);
    g_signal_connect(G_OBJECT(nice), "new-selected-pair-full", G_CALLBACK(&Impl::SigSelectedPair), this);

    auto gen = NewGeneration();
    if (!gen) return gen.error();
    current = std::move(*gen);

    ScheduleTick();
    return {};
  }

  core::Result<Generation> NewGeneration() {
    Generation g;
    g.stream = nice_agent_add_stream(nice, 1);
    if (g.stream == 0) return core::Fail(core::Error::Wrap("nice_agent_add_stream", ErrAgent));
    nice_agent_attach_recv(nice, g.stream, 1, gctx, &Impl::Recv, this);
    gchar* uf = nullptr;
    gchar* pw = nullptr;
    if (!nice_agent_get_local_credentials(nice, g.stream, &uf, &pw)) {
      nice_agent_remove_stream(nice, g.stream);
      return core::Fail(core::Error::Wrap("nice_agent_get_local_credentials", ErrAgent));
    }
    g.local = {uf, pw};
    g_free(uf);
    g_free(pw);
    return g;
  }

  void ApplyServers(guint stream) {
    bool have_stun = false;
    for (const auto& s : servers) {
      for (const auto& u : s.urls) {
        auto url = ParseServerURL(u);
        if (!url) {
          log.Warnw("ignoring ICE server URL", url.error());
          continue;
        }
        std::string ip = Resolve(url->host);
        if (ip.empty()) {
          log.Warnw("cannot resolve ICE server", ErrBadServerURL, "host", url->host);
          continue;
        }
        if (url->scheme == ServerURL::Scheme::kStun) {
          if (have_stun) {
            log.Debugw("one STUN server per agent; extra one dropped", "host", url->host);
            continue;
          }
          have_stun = true;
          g_object_set(G_OBJECT(nice), "stun-server", ip.c_str(), "stun-server-port", guint(url->port), nullptr);
        } else if (url->scheme == ServerURL::Scheme::kTurn || url->scheme == ServerURL::Scheme::kTurns) {
          NiceRelayType type = url->scheme == ServerURL::Scheme::kTurns ? NICE_RELAY_TYPE_TURN_TLS
                               : url->transport == ServerURL::Transport::kTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                              : NICE_RELAY_TYPE_TURN_UDP;
          if (!nice_agent_set_relay_info(nice, stream, 1, ip.c_str(), url->port, s.username.c_str(),
                                         s.credential.c_str(), type)) {
            log.Warnw("TURN server refused", ErrBadServerURL, "host", url->host);
          }
        }
      }
    }
    g_object_set(G_OBJECT(nice), "force-relay", policy == TransportPolicy::kRelay ? TRUE : FALSE, nullptr);
  }

  // --- libnice signals (GLib thread, or inline in a libnice call): only post ---------------

  template <typename F>
  void PostTask(F&& f) {
    std::weak_ptr<Impl> w = weak_from_this();
    if (!loop->Post([w, f = std::forward<F>(f)]() mutable {
          if (auto s = w.lock()) f(*s);
        })) {
      // A full queue (a callback that does not keep up) drops, and says so now and then.
      uint64_t n = dropped.fetch_add(1, std::memory_order_relaxed);
      if (n % 1000 == 0) log.Warnw("ICE event queue full; dropping", ErrAgent, "dropped", n + 1);
    }
  }

  static void SigNewCandidate(NiceAgent* agent, NiceCandidate* cand, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (cand->component_id != 1) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, cand);
    if (!sdp) return;
    std::string line = StripPrefix(sdp);
    g_free(sdp);
    guint stream = cand->stream_id;
    self->PostTask([stream, line = std::move(line)](Impl& s) { s.HandleLocalCandidate(stream, line); });
  }

  static void SigGatheringDone(NiceAgent*, guint stream, gpointer data) {
    static_cast<Impl*>(data)->PostTask([stream](Impl& s) { s.HandleGatheringDone(stream, false); });
  }

  static void SigState(NiceAgent*, guint stream, guint component, guint, gpointer data) {
    if (component != 1) return;
    static_cast<Impl*>(data)->PostTask([stream](Impl& s) { s.HandleNiceState(stream); });
  }

  static void SigSelectedPair(NiceAgent* agent, guint stream, guint component, NiceCandidate* l,
                              NiceCandidate* r, gpointer data) {
    if (component != 1) return;
    CandidatePair pair;
    if (gchar* a = nice_agent_generate_local_candidate_sdp(agent, l)) {
      pair.local = StripPrefix(a);
      g_free(a);
    }
    if (gchar* b = nice_agent_generate_local_candidate_sdp(agent, r)) {
      pair.remote = StripPrefix(b);
      g_free(b);
    }
    std::optional<NiceAddress> to;
    if (l->type != NICE_CANDIDATE_TYPE_RELAYED && l->transport == NICE_CANDIDATE_TRANSPORT_UDP) to = r->addr;
    static_cast<Impl*>(data)->PostTask([stream, pair, to](Impl& s) { s.HandleSelectedPair(stream, pair, to); });
  }

  static void Recv(NiceAgent*, guint stream, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->last_heard.store(NowNs(), std::memory_order_relaxed);
    std::vector<uint8_t> copy(reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(buf) + len);
    self->PostTask([stream, copy = std::move(copy)](Impl& s) { s.HandleReceive(stream, copy); });
  }

  // --- event loop handlers ------------------------------------------------------------------

  Generation* Find(guint stream) {
    if (current.stream == stream) return &current;
    if (pending && pending->stream == stream) return &*pending;
    return nullptr;
  }

  Generation& Latest() { return pending ? *pending : current; }

  void HandleLocalCandidate(guint stream, const std::string& line) {
    std::function<void(std::optional<std::string>)> cb;
    {
      std::lock_guard lock(mu);
      if (closed || Latest().stream != stream || Latest().gathering_done) return;
      cb = on_candidate;
    }
    log.Debugw("local ICE candidate", "candidate", line);
    if (cb) cb(line);
  }

  void HandleGatheringDone(guint stream, bool timed_out) {
    std::function<void(std::optional<std::string>)> cb;
    std::function<void(GatheringState)> gcb;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      Generation& g = Latest();
      if (g.stream != stream || g.gathering_done) return;
      g.gathering_done = true;
      if (!timed_out && g.gather_timer) loop->Cancel(g.gather_timer);
      g.gather_timer = 0;
      gstate = GatheringState::kComplete;
      cb = on_candidate;
      gcb = on_gathering;
    }
    if (timed_out) log.Infow("ICE gathering timed out", "stream", stream);
    if (cb) cb(std::nullopt);
    if (gcb) gcb(GatheringState::kComplete);
  }

  void HandleNiceState(guint stream) {
    std::lock_guard lock(mu);
    if (closed || !Find(stream)) return;
    // libnice emits a change once it has let go of its lock, so the report of a caller's
    // thread can come after a newer one of the GLib thread: only the state now is trusted.
    const guint st = guint(nice_agent_get_component_state(nice, stream, 1));
    log.Debugw("libnice component state", "stream", stream, "state",
               std::string(nice_component_state_to_string(NiceComponentState(st))));
    if (pending && pending->stream == stream) {
      pending->nice_state = st;
      if (st == NICE_COMPONENT_STATE_CONNECTED || st == NICE_COMPONENT_STATE_READY) {
        PromotePendingLocked();
      } else if (st == NICE_COMPONENT_STATE_FAILED) {
        RestartLog().Warnw("ICE restart failed; keeping the previous pair", ErrNotConnected);
        RetireLocked(pending->stream, std::chrono::milliseconds(0));
        pending.reset();
        if (gstate == GatheringState::kGathering) {
          gstate = GatheringState::kComplete;
          if (auto gcb = on_gathering) loop->Post([gcb] { gcb(GatheringState::kComplete); });
        }
      }
    } else if (current.stream == stream) {
      current.nice_state = st;
      if ((st == NICE_COMPONENT_STATE_CONNECTED || st == NICE_COMPONENT_STATE_READY) && !current.ever_connected) {
        last_heard.store(NowNs(), std::memory_order_relaxed);
        current.ever_connected = true;
        send_stream.store(stream);
        WatchHearingLocked();
      }
    } else {
      return;
    }
    RefreshDirectLocked();
    UpdateStateLocked();
  }

  // Follows the selected pair of the stream that carries the data: direct while it is up.
  void RefreshDirectLocked() {
    std::unique_lock nl(nice_mu);
    ClearDirectLocked();
    if (!current.ever_connected || !nice || !current.direct_to || send_stream.load() != current.stream) return;
    GSocket* sock = nice_agent_get_selected_socket(nice, current.stream, 1);
    if (!sock) return;
    direct.stream = current.stream;
    direct.socket = sock;
    nice_address_copy_to_sockaddr(&*current.direct_to, reinterpret_cast<sockaddr*>(&direct.to));
    direct.to_len = direct.to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  }

  // Every socket of the carrying stream is watched, so that a relayed pair's is too. Whoever sent
  // a datagram, it counts: libnice has read it by the time a look at its sender could be taken.
  void WatchHearingLocked() {
    GPtrArray* socks = nice ? nice_agent_get_sockets(nice, current.stream, 1) : nullptr;
    if (!socks) return;
    if (heard_stream != current.stream || heard_watches.size() != socks->len) {
      UnwatchHearingLocked();
      heard_stream = current.stream;
      for (guint i = 0; i < socks->len; ++i) {
        auto* sock = G_SOCKET(g_object_ref(g_ptr_array_index(socks, i)));
        heard_watches.push_back({sock, NewHeardSource(sock)});
      }
    }
    g_ptr_array_unref(socks);
  }

  // From the tick: the watches that have fired since watch again.
  void RearmHearingLocked() {
    for (auto& w : heard_watches) {
      if (!g_source_is_destroyed(w.source)) continue;
      g_source_unref(w.source);
      w.source = NewHeardSource(w.socket);
    }
  }

  GSource* NewHeardSource(GSocket* sock) {
    GSource* src = g_socket_create_source(sock, G_IO_IN, nullptr);
    g_source_set_callback(src, G_SOURCE_FUNC(&Impl::Heard), &last_heard, nullptr);
    // At libnice's own priority, so that both are dispatched when a datagram waits.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_attach(src, gctx);
    return src;
  }

  void UnwatchHearingLocked() {
    for (auto& w : heard_watches) {
      g_source_destroy(w.source);
      g_source_unref(w.source);
      g_object_unref(w.socket);
    }
    heard_watches.clear();
    heard_stream = 0;
  }

  // GLib thread: a datagram waits in the socket, and libnice reads it in this same dispatch. A
  // socket in error or closed is no hearing.
  static gboolean Heard(GSocket*, GIOCondition cond, gpointer heard) {
    if (!(cond & (G_IO_ERR | G_IO_HUP | G_IO_NVAL))) {
      static_cast<std::atomic<int64_t>*>(heard)->store(NowNs(), std::memory_order_relaxed);
    }
    return G_SOURCE_REMOVE;
  }

  // With nice_mu held exclusively.
  void ClearDirectLocked() {
    if (direct.socket) g_object_unref(direct.socket);
    direct = {};
  }

  // With nice_mu held exclusively: the direct path never outlives its stream's sockets. On the
  // GLib thread, between its dispatches: libnice hands a datagram over from the stream's receive
  // buffer after letting go of its lock, so a removal from another thread frees the buffer under
  // the datagram being handed over.
  void RemoveStreamLocked(guint stream) {
    if (direct.stream == stream) ClearDirectLocked();
    if (heard_stream == stream) UnwatchHearingLocked();
    RunOnGlibThread([this, stream] { nice_agent_remove_stream(nice, stream); });
  }

  void PromotePendingLocked() {
    RestartLog().Infow("ICE restart connected", "stream", pending->stream);
    RetireLocked(current.stream, cfg.restart_grace);
    current = std::move(*pending);
    pending.reset();
    current.ever_connected = true;
    last_heard.store(NowNs(), std::memory_order_relaxed);
    send_stream.store(current.stream);
    WatchHearingLocked();
    RefreshDirectLocked();
    if (current.selected) {
      if (auto pcb = on_pair) loop->Post([pcb, p = *current.selected] { pcb(p); });
    }
  }

  // The old stream keeps receiving for `grace` (the peer may still send on it), then goes.
  void RetireLocked(guint stream, std::chrono::milliseconds grace) {
    if (grace.count() == 0) {
      std::unique_lock nl(nice_mu);
      if (nice) RemoveStreamLocked(stream);
      return;
    }
    std::weak_ptr<Impl> w = weak_from_this();
    loop->PostAfter(grace, [w, stream] {
      auto s = w.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (s->closed || s->current.stream == stream || (s->pending && s->pending->stream == stream)) return;
      std::unique_lock nl(s->nice_mu);
      if (s->nice) s->RemoveStreamLocked(stream);
    });
  }

  ConnectionState MapLocked() const {
    if (current.gave_up) return ConnectionState::kFailed;
    if (current.ever_connected) {
      // Once connected, libnice's verdict on the component is not ours: hearing the peer is.
      const int64_t silent = NowNs() - last_heard.load(std::memory_order_relaxed);
      const auto disconnected = std::chrono::nanoseconds(cfg.disconnected_timeout).count();
      if (silent >= disconnected + std::chrono::nanoseconds(cfg.failed_timeout).count()) {
        return ConnectionState::kFailed;
      }
      if (silent >= disconnected) return ConnectionState::kDisconnected;
      return cfg.report_completed && current.nice_state == NICE_COMPONENT_STATE_READY
                 ? ConnectionState::kCompleted
                 : ConnectionState::kConnected;
    }
    switch (current.nice_state) {
      case NICE_COMPONENT_STATE_CONNECTING:
        return ConnectionState::kChecking;
      case NICE_COMPONENT_STATE_FAILED:
        return ConnectionState::kFailed;
      default:
        // DISCONNECTED and GATHERING: nothing checked yet.
        return current.remote ? ConnectionState::kChecking : ConnectionState::kNew;
    }
  }

  // Callbacks raised under `mu` are queued before it is let go, so they run in the order of the
  // changes they report, whichever thread made them.
  void UpdateStateLocked() {
    ConnectionState next = MapLocked();
    // Checks that find nothing for as long as a lost pair would take to fail, fail too: with
    // trickle, libnice waits for the peer's end-of-candidates, which may never come.
    if (next == ConnectionState::kChecking && state == ConnectionState::kChecking &&
        NowNs() - checking_since >=
            std::chrono::nanoseconds(cfg.disconnected_timeout + cfg.failed_timeout).count()) {
      next = ConnectionState::kFailed;
    }
    if (next == ConnectionState::kFailed && current.ever_connected) current.gave_up = true;
    if (next == state) return;
    if (state == ConnectionState::kFailed && next != ConnectionState::kClosed) {
      // Failed is final for this generation; only a restart that connects leaves it.
      if (next != ConnectionState::kConnected && next != ConnectionState::kCompleted) return;
    }
    if (next == ConnectionState::kChecking) checking_since = NowNs();
    log.Debugw("ICE connection state", "from", std::string(ConnectionStateName(state)), "to",
               std::string(ConnectionStateName(next)));
    state = next;
    if (auto cb = on_state) loop->Post([cb, next] { cb(next); });
  }

  void HandleSelectedPair(guint stream, const CandidatePair& pair, const std::optional<NiceAddress>& to) {
    std::function<void(const CandidatePair&)> cb;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      Generation* g = Find(stream);
      if (!g) return;
      g->selected = pair;
      g->direct_to = to;
      if (g != &current) return;
      if (current.ever_connected) WatchHearingLocked();
      RefreshDirectLocked();
      cb = on_pair;
    }
    log.Debugw("ICE selected pair", "pair", pair.ToString());
    if (cb) cb(pair);
  }

  void HandleReceive(guint stream, const std::vector<uint8_t>& data) {
    (void)stream;
    std::function<void(std::span<const uint8_t>)> cb;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      cb = on_receive;
      // The news that the pair is back comes just after the datagram that brought it: posting
      // the datagram too would let the next one, queued already, overtake it.
      if (state == ConnectionState::kDisconnected) UpdateStateLocked();
    }
    if (cb) cb(data);
  }

  std::chrono::nanoseconds TickPeriod() const {
    auto t = std::min(cfg.keepalive_interval, cfg.disconnected_timeout) / 4;
    return std::clamp<std::chrono::nanoseconds>(t, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
  }

  void ScheduleTick() {
    std::weak_ptr<Impl> w = weak_from_this();
    loop->PostAfter(TickPeriod(), [w] {
      if (auto s = w.lock()) s->Tick();
    });
  }

  void Tick() {
    bool keepalive = false;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (current.ever_connected) {
        RearmHearingLocked();
        UpdateStateLocked();
        // Also while disconnected: the peer's rule hears us by them. A pair given up gets none.
        int64_t idle_tx = NowNs() - last_tx.load(std::memory_order_relaxed);
        keepalive = !current.gave_up && idle_tx >= std::chrono::nanoseconds(cfg.keepalive_interval).count();
      } else if (state == ConnectionState::kChecking) {
        UpdateStateLocked();
      }
    }
    if (keepalive) {
      auto ka = BindingIndication();
      (void)SendRaw(ka);
    }
    ScheduleTick();
  }

  core::Error SendRaw(std::span<const uint8_t> d) {
    std::shared_lock nl(nice_mu);
    if (!nice) return ErrClosed;
    guint stream = send_stream.load();
    if (stream == 0) return ErrNotConnected;
    gint n = nice_agent_send(nice, stream, 1, guint(d.size()), reinterpret_cast<const gchar*>(d.data()));
    if (n < 0) return ErrNotConnected;
    NoteSent();
    return {};
  }

  void NoteSent() { last_tx.store(NowNs(), std::memory_order_relaxed); }

  // What a burst holds for this agent goes out: through the direct path when there is one,
  // else one by one through libnice (a relay, a pair not up yet).
  void SendHeld(std::span<const std::span<const uint8_t>> datagrams) {
    std::shared_lock nl(nice_mu);
    if (!nice) return;
    const guint stream = send_stream.load();
    if (stream == 0) return;
    size_t sent = 0;
    if (direct.socket && direct.stream == stream && !g_socket_is_closed(direct.socket)) {
      sent = sender.Send(log, g_socket_get_fd(direct.socket), reinterpret_cast<const sockaddr*>(&direct.to),
                         direct.to_len, datagrams);
    } else {
      size_t failed = 0;
      for (auto d : datagrams) {
        if (nice_agent_send(nice, stream, 1, guint(d.size()), reinterpret_cast<const gchar*>(d.data())) >= 0) {
          ++sent;
        } else {
          ++failed;
        }
      }
      if (failed) sender.NoteFailures(log, failed, "refused by libnice");
    }
    if (sent > 0) NoteSent();
  }

  // --- API ----------------------------------------------------------------------------------

  // Callbacks raised by an API call run later on the loop, never inside the call.
  core::Error StartGatheringLocked(Generation& g) {
    if (g.gathering_started) return {};
    g.gathering_started = true;
    ApplyServers(g.stream);
    gstate = GatheringState::kGathering;
    // The state change is queued before any candidate libnice reports inline.
    if (auto gcb = on_gathering) loop->Post([gcb] { gcb(GatheringState::kGathering); });
    std::weak_ptr<Impl> w = weak_from_this();
    guint stream = g.stream;
    g.gather_timer = loop->PostAfter(cfg.gathering_timeout, [w, stream] {
      if (auto s = w.lock()) s->HandleGatheringDone(stream, true);
    });
    if (!nice_agent_gather_candidates(nice, g.stream)) {
      return core::Error::Wrap("nice_agent_gather_candidates", ErrAgent);
    }
    SizeSocketBuffers(g.stream);
    return {};
  }

  // The kernel's default UDP receive buffer holds about a hundred datagrams: a burst that the
  // GLib thread cannot read at once overflows it, and SCTP takes every drop as congestion. The
  // kernel caps the size at net.core.rmem_max.
  void SizeSocketBuffers(guint stream) {
    GPtrArray* socks = nice_agent_get_sockets(nice, stream, 1);
    if (!socks) return;
    for (guint i = 0; i < socks->len; ++i) {
      int fd = g_socket_get_fd(G_SOCKET(g_ptr_array_index(socks, i)));
      int size = kSocketBufferBytes;
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    g_ptr_array_unref(socks);
  }

  core::Error AddCandidateLocked(Generation& g, const std::string& line) {
    std::string sdp = "a=" + line;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(nice, g.stream, sdp.c_str());
    if (!c) return MalformedCandidate(line);
    core::Error err;
    if (c->component_id == 1 && c->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
      GSList* list = g_slist_append(nullptr, c);
      if (nice_agent_set_remote_candidates(nice, g.stream, 1, list) < 0) {
        err = core::Error::Wrap("nice_agent_set_remote_candidates", ErrAgent);
      }
      g_slist_free(list);
    } else {
      // rtcp-mux and UDP only: other components and TCP candidates are of no use.
      log.Debugw("ignoring remote candidate", "candidate", line);
    }
    nice_candidate_free(c);
    return err;
  }

  core::Error RestartLocked() {
    auto gen = NewGeneration();
    if (!gen) return gen.error();
    const bool keep_old = current.ever_connected && !current.gave_up;
    if (pending) RetireLocked(pending->stream, std::chrono::milliseconds(0));
    pending.reset();
    if (keep_old) {
      pending = std::move(*gen);
    } else {
      RetireLocked(current.stream, std::chrono::milliseconds(0));
      current = std::move(*gen);
      send_stream.store(0);
      checking_since = NowNs();
      if (state == ConnectionState::kFailed) {
        state = ConnectionState::kNew;
        if (auto cb = on_state) loop->Post([cb] { cb(ConnectionState::kNew); });
      }
    }
    RestartLog().Infow("ICE restart", "keepsPair", keep_old);
    return StartGatheringLocked(Latest());
  }

  void Close() {
    std::function<void(ConnectionState)> cb;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      state = ConnectionState::kClosed;
      cb = on_state;
      std::unique_lock nl(nice_mu);
      ClearDirectLocked();
      if (nice) {
        // On the GLib thread, between its dispatches: no callback of this agent is running, and
        // once the handlers and the streams are gone none will.
        RunOnGlibThread([this] {
          UnwatchHearingLocked();
          g_signal_handlers_disconnect_matched(G_OBJECT(nice), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
          nice_agent_remove_stream(nice, current.stream);
          if (pending) nice_agent_remove_stream(nice, pending->stream);
          g_object_unref(nice);
        });
        nice = nullptr;
      }
      send_stream.store(0);
      gctx = nullptr;
    }
    if (loop) {
      // The closed state is the last callback; then the callbacks (and what they hold) go.
      std::weak_ptr<Impl> w = weak_from_this();
      auto final_task = [cb, w] {
        if (cb) cb(ConnectionState::kClosed);
        if (auto s = w.lock()) {
          std::lock_guard lock(s->mu);
          s->on_candidate = nullptr;
          s->on_state = nullptr;
          s->on_gathering = nullptr;
          s->on_pair = nullptr;
          s->on_receive = nullptr;
        }
      };
      loop->Post(std::move(final_task));
      loop->Stop();
    }
  }
};

// --- Agent ----------------------------------------------------------------------------------

core::Result<std::shared_ptr<Agent>> Agent::New(Config config) {
  auto impl = std::make_shared<Impl>();
  impl->log = config.log;
  impl->cfg = std::move(config);
  impl->loop = EventLoop::Start("ice");
  if (auto err = impl->Init()) {
    impl->Close();
    return core::Fail(err);
  }
  return std::shared_ptr<Agent>(new Agent(std::move(impl)));
}

Agent::~Agent() { impl_->Close(); }

void Agent::OnCandidate(std::function<void(std::optional<std::string>)> cb) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->on_candidate = std::move(cb);
}
void Agent::OnConnectionStateChange(std::function<void(ConnectionState)> cb) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->on_state = std::move(cb);
}
void Agent::OnGatheringStateChange(std::function<void(GatheringState)> cb) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->on_gathering = std::move(cb);
}
void Agent::OnSelectedPairChange(std::function<void(const CandidatePair&)> cb) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->on_pair = std::move(cb);
}
void Agent::OnReceive(std::function<void(std::span<const uint8_t>)> cb) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->on_receive = std::move(cb);
}

core::Error Agent::SetRole(Role role) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrClosed;
  impl_->role = role;
  g_object_set(G_OBJECT(impl_->nice), "controlling-mode", role == Role::kControlling ? TRUE : FALSE, nullptr);
  return {};
}

Role Agent::GetRole() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->nice) {
    gboolean controlling = FALSE;
    g_object_get(G_OBJECT(impl_->nice), "controlling-mode", &controlling, nullptr);
    return controlling ? Role::kControlling : Role::kControlled;
  }
  return impl_->role;
}

Credentials Agent::LocalCredentials() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pending ? impl_->pending->local : impl_->current.local;
}

core::Error Agent::SetRemoteCredentials(const Credentials& creds) {
  if (creds.ufrag.size() < 4 || creds.ufrag.size() > 256 || creds.pwd.size() < 22 ||
      creds.pwd.size() > 256 || !ValidIceChars(creds.ufrag) || !ValidIceChars(creds.pwd)) {
    return ErrBadCredentials;
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrClosed;
  Generation* g = &impl_->Latest();
  if (g->remote && *g->remote == creds) return {};
  if (g->remote) {
    impl_->RestartLog().Infow("remote ICE credentials changed; restarting");
    if (auto err = impl_->RestartLocked()) return err;
    g = &impl_->Latest();
  }
  if (!nice_agent_set_remote_credentials(impl_->nice, g->stream, creds.ufrag.c_str(), creds.pwd.c_str())) {
    return core::Error::Wrap("nice_agent_set_remote_credentials", ErrAgent);
  }
  g->remote = creds;
  auto buffered = std::move(g->buffered_remote);
  g->buffered_remote.clear();
  for (const auto& c : buffered) {
    if (auto e = impl_->AddCandidateLocked(*g, c)) impl_->log.Warnw("could not add remote candidate", e);
  }
  if (g->remote_done) nice_agent_peer_candidate_gathering_done(impl_->nice, g->stream);
  if (g == &impl_->current) impl_->UpdateStateLocked();
  return {};
}

core::Error Agent::GatherCandidates() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrClosed;
  return impl_->StartGatheringLocked(impl_->Latest());
}

core::Error Agent::AddRemoteCandidate(std::string_view candidate) {
  std::string line = StripPrefix(std::string(candidate));
  if (line.empty()) return EndOfRemoteCandidates();
  if (!WellFormedCandidate(line)) {
    return MalformedCandidate(line);
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrClosed;
  Generation* g = &impl_->Latest();
  if (std::string uf = CandidateUfrag(line); !uf.empty()) {
    // A candidate of the previous generation that arrives late still belongs there.
    if (impl_->pending && impl_->current.remote && impl_->current.remote->ufrag == uf &&
        !(impl_->pending->remote && impl_->pending->remote->ufrag == uf)) {
      g = &impl_->current;
    }
  }
  if (!g->remote) {
    if (g->buffered_remote.size() >= kMaxBufferedRemote) return core::Error::Wrap("too many early candidates", ErrBadCandidate);
    // Parse now so the caller learns of a malformed line at once.
    std::string sdp = "a=" + line;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(impl_->nice, g->stream, sdp.c_str());
    if (!c) return MalformedCandidate(line);
    nice_candidate_free(c);
    g->buffered_remote.push_back(line);
    return {};
  }
  return impl_->AddCandidateLocked(*g, line);
}

core::Error Agent::EndOfRemoteCandidates() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrClosed;
  Generation& g = impl_->Latest();
  g.remote_done = true;
  if (g.remote) nice_agent_peer_candidate_gathering_done(impl_->nice, g.stream);
  return {};
}

core::Error Agent::Restart() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrClosed;
  return impl_->RestartLocked();
}

core::Error Agent::SetServers(std::vector<Server> servers, TransportPolicy policy) {
  for (const auto& s : servers) {
    for (const auto& u : s.urls) {
      if (auto r = ParseServerURL(u); !r) return r.error();
    }
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return ErrClosed;
  impl_->servers = std::move(servers);
  impl_->policy = policy;
  return {};
}

namespace {

// What the open burst of this thread holds, per agent that sent in it. Entries and their
// buffers stay for the thread's next burst.
struct Held {
  std::shared_ptr<Agent::Impl> agent;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> sizes;
};
thread_local std::vector<Held> tlsHeld;
thread_local std::vector<std::span<const uint8_t>> tlsSpans;

void SendHeldOf(Held& h) {
  tlsSpans.clear();
  size_t at = 0;
  for (uint32_t n : h.sizes) {
    tlsSpans.emplace_back(h.bytes.data() + at, n);
    at += n;
  }
  h.agent->SendHeld(tlsSpans);
  h.bytes.clear();
  h.sizes.clear();
}

void SendAllHeld() {
  for (auto& h : tlsHeld) {
    if (!h.agent) continue;
    if (!h.sizes.empty()) SendHeldOf(h);
    h.agent.reset();
  }
}

}  // namespace

core::Error Agent::Send(std::span<const uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > 65507) return ErrAgent;
  if (!core::SendBurst::Open()) return impl_->SendRaw(datagram);
  {
    // What the caller can be told now; the rest is the wire's, as for any datagram.
    std::shared_lock nl(impl_->nice_mu);
    if (!impl_->nice) return ErrClosed;
    if (impl_->send_stream.load() == 0) return ErrNotConnected;
  }
  Held* h = nullptr;
  Held* unused = nullptr;
  for (auto& e : tlsHeld) {
    if (e.agent == impl_) h = &e;
    else if (!e.agent && !unused) unused = &e;
  }
  if (!h) {
    core::SendBurst::AtEnd(&SendAllHeld);
    h = unused ? unused : &tlsHeld.emplace_back();
    h->agent = impl_;
  }
  h->bytes.insert(h->bytes.end(), datagram.begin(), datagram.end());
  h->sizes.push_back(static_cast<uint32_t>(datagram.size()));
  if (h->sizes.size() >= kMaxBurstDatagrams) SendHeldOf(*h);
  return {};
}

ConnectionState Agent::GetConnectionState() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

GatheringState Agent::GetGatheringState() const {
  std::lock_guard lock(impl_->mu);
  return impl_->gstate;
}

std::optional<CandidatePair> Agent::SelectedPair() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return std::nullopt;
  return impl_->current.selected;
}

void Agent::Close() { impl_->Close(); }

}  // namespace webrtc::ice
