#include "webrtc/ice/agent.h"

#include <gtest/gtest.h>
#include <nice/agent.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_throttle.h"
#include "core/send_burst.h"
#include "webrtc/ice/glib_loop.h"

namespace webrtc::ice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one agent reported, shared with its callbacks (which may outlive the test body briefly).
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> candidates;
  int end_of_candidates = 0;
  std::vector<ConnectionState> states;
  std::vector<GatheringState> gathering;
  std::vector<CandidatePair> pairs;
  std::vector<std::vector<uint8_t>> received;
  std::set<std::thread::id> threads;

  template <typename Pred>
  bool Wait(Pred pred, std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return pred(*this); });
  }
  bool WaitState(ConnectionState s, std::chrono::milliseconds d = 10s) {
    return Wait([s](Events& e) { return !e.states.empty() && e.states.back() == s; }, d);
  }
};

class Peer {
 public:
  explicit Peer(Config cfg) {
    cfg.local_addresses = {"127.0.0.1"};
    auto a = Agent::New(std::move(cfg));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    if (a) agent = *a;
    ev = std::make_shared<Events>();
  }

  // Trickles this agent's candidates to `other` as they come.
  void TrickleTo(const std::shared_ptr<Agent>& other) {
    auto e = ev;
    std::weak_ptr<Agent> w = other;
    agent->OnCandidate([e, w](std::optional<std::string> c) {
      {
        std::lock_guard l(e->mu);
        e->threads.insert(std::this_thread::get_id());
        if (c) e->candidates.push_back(*c);
        else ++e->end_of_candidates;
        e->cv.notify_all();
      }
      if (auto o = w.lock()) {
        if (c) (void)o->AddRemoteCandidate(*c);
        else (void)o->EndOfRemoteCandidates();
      }
    });
    agent->OnConnectionStateChange([e](ConnectionState s) {
      std::lock_guard l(e->mu);
      e->threads.insert(std::this_thread::get_id());
      e->states.push_back(s);
      e->cv.notify_all();
    });
    agent->OnGatheringStateChange([e](GatheringState s) {
      std::lock_guard l(e->mu);
      e->threads.insert(std::this_thread::get_id());
      e->gathering.push_back(s);
      e->cv.notify_all();
    });
    agent->OnSelectedPairChange([e](const CandidatePair& p) {
      std::lock_guard l(e->mu);
      e->pairs.push_back(p);
      e->cv.notify_all();
    });
    agent->OnReceive([e](std::span<const uint8_t> d) {
      std::lock_guard l(e->mu);
      e->threads.insert(std::this_thread::get_id());
      e->received.emplace_back(d.begin(), d.end());
      e->cv.notify_all();
    });
  }

  std::shared_ptr<Agent> agent;
  std::shared_ptr<Events> ev;
};

Config WithRole(Role r) {
  Config c;
  c.role = r;
  return c;
}

void Wire(Peer& a, Peer& b) {
  a.TrickleTo(b.agent);
  b.TrickleTo(a.agent);
  ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
  ASSERT_FALSE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
}

std::vector<uint8_t> Datagram(uint32_t seq) {
  // First byte 23 (DTLS application data) so it never looks like STUN.
  return {23, 0xfe, 0xfd, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 1};
}
uint32_t SeqOf(const std::vector<uint8_t>& d) {
  return uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
}

struct RoleCase {
  Role a, b;
  const char* name;
};

class AgentConnect : public ::testing::TestWithParam<RoleCase> {};

TEST_P(AgentConnect, TwoAgentsConnectOverLoopbackAndExchangeDatagrams) {
  Peer a(WithRole(GetParam().a)), b(WithRole(GetParam().b));
  ASSERT_TRUE(a.agent && b.agent);
  EXPECT_EQ(a.agent->GetConnectionState(), ConnectionState::kNew);
  EXPECT_EQ(a.agent->GetGatheringState(), GatheringState::kNew);
  auto start = Clock::now();
  Wire(a, b);
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(b.ev->WaitState(ConnectionState::kConnected));
  auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("ICE connect time (%s): %.1f ms\n", GetParam().name, elapsed);

  for (Peer* p : {&a, &b}) {
    ASSERT_TRUE(p->ev->Wait([](Events& e) { return e.end_of_candidates == 1 && !e.pairs.empty(); }));
    std::lock_guard l(p->ev->mu);
    ASSERT_FALSE(p->ev->candidates.empty());
    for (const auto& c : p->ev->candidates) {
      EXPECT_TRUE(c.starts_with("candidate:")) << c;
      EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
      EXPECT_NE(c.find("typ host"), std::string::npos) << c;
    }
    EXPECT_EQ(p->ev->gathering, (std::vector<GatheringState>{GatheringState::kGathering, GatheringState::kComplete}));
    EXPECT_EQ(p->ev->states.front(), ConnectionState::kChecking);
    EXPECT_EQ(std::count(p->ev->states.begin(), p->ev->states.end(), ConnectionState::kCompleted), 0);
  }
  auto pair = a.agent->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->local.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(pair->remote.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(a.agent->GetRole(), GetParam().a);

  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_FALSE(a.agent->Send(Datagram(i)));
    ASSERT_FALSE(b.agent->Send(Datagram(1000 + i)));
  }
  ASSERT_TRUE(b.ev->Wait([](Events& e) { return e.received.size() >= 20; }));
  ASSERT_TRUE(a.ev->Wait([](Events& e) { return e.received.size() >= 20; }));
  {
    std::lock_guard l(b.ev->mu);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(SeqOf(b.ev->received[i]), i);
  }

  // Every callback came from one thread, never from the caller's.
  for (Peer* p : {&a, &b}) {
    std::lock_guard l(p->ev->mu);
    EXPECT_EQ(p->ev->threads.size(), 1u);
    EXPECT_EQ(p->ev->threads.count(std::this_thread::get_id()), 0u);
  }

  a.agent->Close();
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kClosed));
  EXPECT_TRUE(core::Is(a.agent->Send(Datagram(1)), ErrClosed));
  EXPECT_TRUE(core::Is(a.agent->Restart(), ErrClosed));
  EXPECT_EQ(a.agent->GetConnectionState(), ConnectionState::kClosed);
}

INSTANTIATE_TEST_SUITE_P(Roles, AgentConnect,
                         ::testing::Values(RoleCase{Role::kControlling, Role::kControlled, "AControls"},
                                           RoleCase{Role::kControlled, Role::kControlling, "BControls"},
                                           // Both claim control: the tie-breaker settles it.
                                           RoleCase{Role::kControlling, Role::kControlling, "Conflict"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentRestart, DataKeepsFlowingAcrossAnIceRestart) {
  Peer a(WithRole(Role::kControlling)), b(WithRole(Role::kControlled));
  ASSERT_TRUE(a.agent && b.agent);
  Wire(a, b);
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(b.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(a.ev->Wait([](Events& e) { return !e.pairs.empty(); }));
  const auto old_local = a.agent->LocalCredentials();
  const auto old_remote = b.agent->LocalCredentials();

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::thread sender([&] {
    while (!stop) {
      if (!a.agent->Send(Datagram(sent))) ++sent;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(100ms);

  auto start = Clock::now();
  ASSERT_FALSE(a.agent->Restart());
  const auto new_local = a.agent->LocalCredentials();
  EXPECT_NE(new_local, old_local);
  // The peer sees new credentials and restarts itself (the answerer's side of a restart).
  ASSERT_FALSE(b.agent->SetRemoteCredentials(new_local));
  const auto new_remote = b.agent->LocalCredentials();
  EXPECT_NE(new_remote, old_remote);
  ASSERT_FALSE(a.agent->SetRemoteCredentials(new_remote));

  const size_t pairs_before = 1;
  ASSERT_TRUE(a.ev->Wait([&](Events& e) { return e.pairs.size() > pairs_before; }));
  ASSERT_TRUE(b.ev->Wait([&](Events& e) { return e.pairs.size() > 1; }));
  std::printf("ICE restart to new pair: %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  std::this_thread::sleep_for(300ms);
  const uint32_t sent_at_switch = sent;
  std::this_thread::sleep_for(300ms);
  stop = true;
  sender.join();
  const uint32_t total = sent;
  // Whatever is still in flight arrives within the bound; the counts below judge the loss.
  (void)b.ev->Wait([&](Events& e) { return e.received.size() >= total; }, 3s);

  std::lock_guard l(b.ev->mu);
  std::set<uint32_t> got;
  for (const auto& d : b.ev->received) got.insert(SeqOf(d));
  // Nothing but the switch itself may lose a datagram on loopback.
  EXPECT_GE(got.size() * 100, size_t(total) * 95) << got.size() << " of " << total;
  size_t after_switch = std::count_if(got.begin(), got.end(), [&](uint32_t s) { return s >= sent_at_switch; });
  EXPECT_GE(after_switch * 100, size_t(total - sent_at_switch) * 95);
  // No state other than connected was reported across the restart.
  EXPECT_EQ(b.ev->states.back(), ConnectionState::kConnected);
  EXPECT_EQ(std::count(b.ev->states.begin(), b.ev->states.end(), ConnectionState::kDisconnected), 0);
  std::lock_guard la(a.ev->mu);
  EXPECT_EQ(a.ev->gathering.back(), GatheringState::kComplete);
  EXPECT_GE(a.ev->gathering.size(), 4u);
  EXPECT_EQ(a.ev->end_of_candidates, 2);
}

// The UDP ports of the host candidates among `candidates`.
std::vector<uint16_t> HostPorts(const std::vector<std::string>& candidates) {
  std::vector<uint16_t> ports;
  for (const auto& c : candidates) {
    std::istringstream in(c);
    std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
    if (f.size() >= 8 && f[2] == "UDP" && f[7] == "host") ports.push_back(uint16_t(std::stoi(f[5])));
  }
  return ports;
}

// Whether a socket of this process or another holds 127.0.0.1:port.
bool PortTaken(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

// libnice hands a datagram over from its stream's receive buffer after letting go of its lock,
// so a stream removed from another thread meanwhile is freed under it. A GLib dispatch that the
// test holds stands for such a hand-over: the old pair's stream, due to go once the restart's
// grace has passed, stays until the dispatch ends, and goes then.
// Each new remote description a peer sends restarts ICE, as many as it sends: the restart's
// lines are written a few times, and the connection keeps its pair throughout.
TEST(AgentRestart, AFloodOfRemoteRestartsIsLoggedAFewTimes) {
  auto logs = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  Config cfg = WithRole(Role::kControlling);
  cfg.log = core::Logger(logs);
  Peer a(cfg), b(WithRole(Role::kControlled));
  ASSERT_TRUE(a.agent && b.agent);
  Wire(a, b);
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(b.ev->WaitState(ConnectionState::kConnected));

  constexpr int kRestarts = 60;
  for (int i = 0; i < kRestarts; ++i) {
    char ufrag[16];
    std::snprintf(ufrag, sizeof ufrag, "flood%04d", i);
    ASSERT_FALSE(a.agent->SetRemoteCredentials({ufrag, std::string(24, 'p') + ufrag}));
  }
  for (const char* msg : {"remote ICE credentials changed; restarting", "ICE restart"}) {
    EXPECT_EQ(logs->Find(msg).size(), size_t(core::LogThrottle::kBurst)) << msg;
  }
  EXPECT_EQ(a.agent->GetConnectionState(), ConnectionState::kConnected);
  ASSERT_FALSE(a.agent->Send(Datagram(7)));
  EXPECT_TRUE(b.ev->Wait([](Events& e) { return !e.received.empty(); })) << "the old pair still carries data";
}

TEST(AgentRestart, TheOldStreamGoesOnlyBetweenGlibDispatches) {
  Config ca = WithRole(Role::kControlling);
  ca.restart_grace = 300ms;
  Peer a(ca), b(WithRole(Role::kControlled));
  ASSERT_TRUE(a.agent && b.agent);
  Wire(a, b);
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(b.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(a.ev->Wait([](Events& e) { return !e.pairs.empty() && e.end_of_candidates == 1; }));
  std::vector<uint16_t> old_ports;
  {
    std::lock_guard l(a.ev->mu);
    old_ports = HostPorts(a.ev->candidates);
  }
  ASSERT_EQ(old_ports.size(), 1u);
  const uint16_t old_port = old_ports[0];
  ASSERT_TRUE(PortTaken(old_port));

  ASSERT_FALSE(a.agent->Restart());
  ASSERT_FALSE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
  ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
  ASSERT_TRUE(a.ev->Wait([](Events& e) { return e.pairs.size() > 1; }));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread holder([&] {
    RunOnGlibThread([&] {
      holding.set_value();
      released.wait();
    });
  });
  holding.get_future().wait();
  std::this_thread::sleep_for(900ms);  // the grace ends 300 ms after the switch
  const bool kept = PortTaken(old_port);
  release.set_value();
  holder.join();
  EXPECT_TRUE(kept) << "the old stream was removed during a GLib dispatch";
  const auto until = Clock::now() + 5s;
  while (PortTaken(old_port) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(PortTaken(old_port)) << "the old stream stayed after the dispatch";
}

// A burst that arrives while the GLib thread is busy waits in the socket: the kernel's default
// receive buffer holds about ninety such datagrams, and each one it drops SCTP reads as congestion.
TEST(AgentReceive, ABurstSentWhileTheGlibThreadIsBusyWaitsInTheSocket) {
  constexpr uint32_t kBurst = 500;
  constexpr size_t kSize = 1200;
  long rmem_max = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &rmem_max) != 1) rmem_max = 0;
    std::fclose(f);
  }
  // The kernel grants twice the size asked, up to twice rmem_max; a datagram takes ~2.3 KiB.
  if (rmem_max < 1024 * 1024) GTEST_SKIP() << "net.core.rmem_max " << rmem_max << " caps the buffer";
  Peer a(WithRole(Role::kControlling)), b(WithRole(Role::kControlled));
  ASSERT_TRUE(a.agent && b.agent);
  Wire(a, b);
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(b.ev->WaitState(ConnectionState::kConnected));

  uint32_t sent = 0;
  // Sent from the GLib thread itself, so nothing is read until the whole burst is out.
  RunOnGlibThread([&] {
    for (uint32_t i = 0; i < kBurst; ++i) {
      auto d = Datagram(i);
      d.resize(kSize, 0x5a);
      if (!a.agent->Send(d)) ++sent;
    }
  });
  ASSERT_EQ(sent, kBurst);
  EXPECT_TRUE(b.ev->Wait([&](Events& e) { return e.received.size() >= kBurst; }, 5s));
  std::lock_guard l(b.ev->mu);
  ASSERT_EQ(b.ev->received.size(), kBurst);
  for (uint32_t i = 0; i < kBurst; ++i) EXPECT_EQ(SeqOf(b.ev->received[i]), i);
}


// A burst's datagrams wait for its end and then leave together: mixed sizes and more than an
// agent holds at once arrive whole and in order, on the first pair and on the pair of a restart
// once the old one is gone. What the burst cannot send is refused at once.
TEST(AgentBurst, HeldDatagramsArriveWholeAndInOrder) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "first pair");
    Config ca = WithRole(Role::kControlling), cb = WithRole(Role::kControlled);
    ca.restart_grace = cb.restart_grace = 50ms;
    Peer a(ca), b(cb), idle(ca);
    ASSERT_TRUE(a.agent && b.agent && idle.agent);
    Wire(a, b);
    ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected));
    ASSERT_TRUE(b.ev->WaitState(ConnectionState::kConnected));
    if (restart) {
      ASSERT_TRUE(a.ev->Wait([](Events& e) { return !e.pairs.empty(); }));
      ASSERT_FALSE(a.agent->Restart());
      ASSERT_FALSE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
      ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
      ASSERT_TRUE(a.ev->Wait([](Events& e) { return e.pairs.size() > 1; }));
      std::this_thread::sleep_for(200ms);  // the old stream and its sockets are gone
    }
    std::vector<std::vector<uint8_t>> sent;
    {
      core::SendBurst burst;
      for (uint32_t i = 0; i < 150; ++i) {
        auto d = Datagram(i);
        d.resize(i % 10 == 9 ? 300 : 1200, uint8_t(i));
        ASSERT_FALSE(a.agent->Send(d));
        sent.push_back(std::move(d));
      }
      EXPECT_TRUE(core::Is(idle.agent->Send(Datagram(1)), ErrNotConnected));
    }
    EXPECT_TRUE(b.ev->Wait([&](Events& e) { return e.received.size() >= sent.size(); }, 5s));
    {
      std::lock_guard l(b.ev->mu);
      EXPECT_EQ(b.ev->received, sent);
    }
    a.agent->Close();
    core::SendBurst burst;
    EXPECT_TRUE(core::Is(a.agent->Send(Datagram(1)), ErrClosed));
  }
}

// libnice emits a state change after releasing its lock, so a caller's thread that was
// preempted there reports "connecting" after the GLib thread has reported "ready". This holds
// back every "connecting" emitted on the armed thread until the same stream has emitted
// "ready" and the GLib thread has finished the dispatch that did (so what it posted about it is
// queued), which makes that order happen on purpose.
class LateConnecting {
 public:
  LateConnecting() {
    gpointer cls = g_type_class_ref(NICE_TYPE_AGENT);
    signal_ = g_signal_lookup("component-state-changed", NICE_TYPE_AGENT);
    hook_ = g_signal_add_emission_hook(signal_, 0, &Hook, this, nullptr);
    g_type_class_unref(cls);
  }
  ~LateConnecting() { g_signal_remove_emission_hook(signal_, hook_); }

  void Arm() {
    std::lock_guard l(mu_);
    armed_ = std::this_thread::get_id();
  }
  // Emissions held back until their stream was ready, and those that waited in vain.
  int Late() {
    std::lock_guard l(mu_);
    return late_;
  }
  int Missed() {
    std::lock_guard l(mu_);
    return missed_;
  }

 private:
  static gboolean Hook(GSignalInvocationHint*, guint n, const GValue* v, gpointer data) {
    auto* self = static_cast<LateConnecting*>(data);
    if (n < 4 || g_value_get_uint(&v[2]) != 1) return TRUE;
    const std::pair<gpointer, guint> key{g_value_get_object(&v[0]), g_value_get_uint(&v[1])};
    const guint st = g_value_get_uint(&v[3]);
    std::unique_lock l(self->mu_);
    if (st == NICE_COMPONENT_STATE_READY) {
      self->ready_.insert(key);
      self->cv_.notify_all();
    } else if (st == NICE_COMPONENT_STATE_CONNECTING && self->armed_ == std::this_thread::get_id() &&
               !g_main_context_is_owner(SharedContext())) {
      if (!self->cv_.wait_for(l, 10s, [&] { return self->ready_.count(key) > 0; })) {
        ++self->missed_;
        return TRUE;
      }
      ++self->late_;
      l.unlock();
      RunOnGlibThread([] {});
    }
    return TRUE;
  }

  guint signal_ = 0;
  gulong hook_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::thread::id> armed_;
  std::set<std::pair<gpointer, guint>> ready_;
  int late_ = 0;
  int missed_ = 0;
};

// A state that libnice reports late must not replace the newer one it already reported: the
// agent stays connected, on the first pair and on the pair of a restart. And a caller's thread
// held there, inside a call that itself reports a state, gets its report in before the newer
// one: the callbacks see the states in the order they were taken.
TEST(AgentState, ALateConnectingReportDoesNotUndoConnected) {
  struct Case {
    const char* name;
    bool restart;
    bool credentials_last;  // a holds b's candidate until it learns b's credentials, in the held call
  };
  for (const Case& c : {Case{"first connection", false, false}, Case{"restart", true, false},
                        Case{"credentials last", false, true}}) {
    SCOPED_TRACE(c.name);
    LateConnecting late;
    Peer a(WithRole(Role::kControlling)), b(WithRole(Role::kControlled));
    ASSERT_TRUE(a.agent && b.agent);
    if (c.restart) {
      Wire(a, b);
      ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected));
      ASSERT_TRUE(b.ev->WaitState(ConnectionState::kConnected));
    }
    // From here a learns b's candidates from this thread only, and b learns a's from checks.
    a.TrickleTo(nullptr);
    b.TrickleTo(nullptr);
    if (c.restart) {
      ASSERT_FALSE(a.agent->Restart());
      ASSERT_FALSE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
      ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
    } else {
      if (!c.credentials_last) {
        ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
      }
      ASSERT_FALSE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
      ASSERT_FALSE(a.agent->GatherCandidates());
      ASSERT_FALSE(b.agent->GatherCandidates());
    }
    const int gatherings = c.restart ? 2 : 1;
    ASSERT_TRUE(b.ev->Wait([&](Events& e) { return e.end_of_candidates == gatherings; }));
    std::string candidate;
    size_t states_before = 0;
    {
      std::lock_guard l(b.ev->mu);
      ASSERT_FALSE(b.ev->candidates.empty());
      candidate = b.ev->candidates.back();
    }
    {
      std::lock_guard l(a.ev->mu);
      states_before = a.ev->states.size();
    }
    if (c.credentials_last) {
      ASSERT_FALSE(a.agent->EndOfRemoteCandidates());
      ASSERT_FALSE(a.agent->AddRemoteCandidate(candidate));
      late.Arm();
      ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
    } else {
      late.Arm();
      ASSERT_FALSE(a.agent->EndOfRemoteCandidates());
      ASSERT_FALSE(a.agent->AddRemoteCandidate(candidate));
    }
    ASSERT_EQ(late.Missed(), 0) << "the stream never became ready";
    ASSERT_EQ(late.Late(), 1) << "no connecting report was held back";

    // A datagram from b is handled after the late report was.
    size_t received = 0;
    {
      std::lock_guard l(a.ev->mu);
      received = a.ev->received.size();
    }
    bool got = false;
    for (auto until = Clock::now() + 10s; !got && Clock::now() < until;) {
      (void)b.agent->Send(Datagram(7));
      got = a.ev->Wait([&](Events& e) { return e.received.size() > received; }, 20ms);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(ConnectionStateName(a.agent->GetConnectionState())), "connected");
    std::lock_guard l(a.ev->mu);
    std::vector<ConnectionState> after(a.ev->states.begin() + states_before, a.ev->states.end());
    EXPECT_EQ(std::count(after.begin(), after.end(), ConnectionState::kDisconnected), 0);
    // A restart keeps reporting the old pair's "connected"; a first connection reports it once.
    EXPECT_EQ(std::count(after.begin(), after.end(), ConnectionState::kConnected), c.restart ? 0 : 1);
    if (c.credentials_last) {
      std::vector<std::string> names;
      for (auto s : after) names.emplace_back(ConnectionStateName(s));
      EXPECT_EQ(names, (std::vector<std::string>{"checking", "connected"}));
    }
  }
}

TEST(AgentRemote, EarlyCandidatesWaitForCredentialsAndBadInputIsRefused) {
  Peer a(WithRole(Role::kControlling)), b(WithRole(Role::kControlled));
  ASSERT_TRUE(a.agent && b.agent);
  // a learns b's candidates before b's credentials.
  b.TrickleTo(a.agent);
  a.TrickleTo(nullptr);
  ASSERT_FALSE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_TRUE(b.ev->Wait([](Events& e) { return e.end_of_candidates == 1; }));
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_TRUE(a.ev->Wait([](Events& e) { return e.end_of_candidates == 1; }));
  EXPECT_EQ(a.agent->GetConnectionState(), ConnectionState::kNew);
  ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
  {
    std::lock_guard l(a.ev->mu);
    for (const auto& c : a.ev->candidates) ASSERT_FALSE(b.agent->AddRemoteCandidate("a=" + c + "\r\n"));
  }
  ASSERT_FALSE(b.agent->EndOfRemoteCandidates());
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(b.ev->WaitState(ConnectionState::kConnected));

  struct BadCandidate {
    const char* line;
  };
  for (auto c : {BadCandidate{"candidate:"}, BadCandidate{"candidate:1 1 UDP notanumber 127.0.0.1 9 typ host"},
                 BadCandidate{"foo"}, BadCandidate{"candidate:1 1 UDP 1 abcdef.local 9 typ host"}}) {
    EXPECT_TRUE(core::Is(a.agent->AddRemoteCandidate(c.line), ErrBadCandidate)) << c.line;
  }
  struct BadCreds {
    Credentials c;
  };
  for (auto c : {BadCreds{{"", "0123456789012345678901"}}, BadCreds{{"abcd", "short"}},
                 BadCreds{{"ab d", "0123456789012345678901"}}, BadCreds{{"abcd", std::string(300, 'x')}}}) {
    EXPECT_TRUE(core::Is(a.agent->SetRemoteCredentials(c.c), ErrBadCredentials)) << c.c.ufrag;
  }
  // Still connected: refused input changed nothing.
  EXPECT_EQ(a.agent->GetConnectionState(), ConnectionState::kConnected);
}

// Sends a datagram every 20 ms until destroyed.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Agent> a) : thread_([this, a] {
    for (uint32_t i = 0; !stop_; ++i) {
      (void)a->Send(Datagram(i));
      std::this_thread::sleep_for(20ms);
    }
  }) {}
  ~Sender() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A pair is judged by what it hears: keep-alives keep an idle one connected; a peer silent for
// the disconnected timeout makes it disconnected, a datagram brings it back, and silence for
// the failed timeout more fails it for good.
TEST(AgentLiveness, APairThatHearsNothingIsDisconnectedThenFailed) {
  Config fast = WithRole(Role::kControlling);
  fast.disconnected_timeout = 300ms;
  fast.failed_timeout = 300ms;
  fast.keepalive_interval = 100ms;
  Config quiet = fast;
  quiet.role = Role::kControlled;
  quiet.keepalive_interval = 1h;  // sends nothing of its own
  Config idle = fast;
  idle.role = Role::kControlled;
  Peer a(fast), b(quiet), c(fast), d(idle);
  ASSERT_TRUE(a.agent && b.agent && c.agent && d.agent);
  Wire(a, b);
  Wire(c, d);
  for (Peer* p : {&a, &b, &c, &d}) ASSERT_TRUE(p->ev->WaitState(ConnectionState::kConnected));

  auto start = Clock::now();
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kDisconnected, 5s));
  EXPECT_GE(Clock::now() - start, 300ms) << "only after the whole timeout";
  // Neither c nor d sends anything but keep-alives, which each hears from the other.
  for (Peer* p : {&c, &d}) {
    std::lock_guard l(p->ev->mu);
    EXPECT_EQ(p->ev->states, (std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kConnected}));
  }

  ASSERT_FALSE(b.agent->Send(Datagram(1)));
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kConnected, 3s));
  start = Clock::now();
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kDisconnected, 3s));
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kFailed, 3s));
  EXPECT_GE(Clock::now() - start, 250ms) << "failed only after the failed timeout";
  // Failed is final: the peer heard again changes nothing.
  ASSERT_FALSE(b.agent->Send(Datagram(2)));
  ASSERT_TRUE(a.ev->Wait([](Events& e) { return e.received.size() >= 2; }, 3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.agent->GetConnectionState(), ConnectionState::kFailed);

  // A peer that goes away is lost the same way, with or without sending to it.
  d.agent->Close();
  Sender sending(c.agent);
  ASSERT_TRUE(c.ev->WaitState(ConnectionState::kFailed, 5s));
  std::lock_guard l(c.ev->mu);
  auto it = std::find(c.ev->states.begin(), c.ev->states.end(), ConnectionState::kDisconnected);
  EXPECT_NE(it, c.ev->states.end()) << "failed without passing through disconnected";
}

TEST(AgentLiveness, ChecksThatFindNoPairFail) {
  Config c = WithRole(Role::kControlling);
  c.disconnected_timeout = 200ms;
  c.failed_timeout = 200ms;
  Peer a(c), b(WithRole(Role::kControlled));
  ASSERT_TRUE(a.agent && b.agent);
  a.TrickleTo(nullptr);
  ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
  ASSERT_FALSE(a.agent->GatherCandidates());
  // b never gathers, so nothing answers on this loopback port.
  ASSERT_FALSE(a.agent->AddRemoteCandidate("candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host"));
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kFailed, 5s));
  std::lock_guard l(a.ev->mu);
  EXPECT_EQ(a.ev->states.front(), ConnectionState::kChecking);
}

TEST(AgentClose, DroppingAnAgentWithPendingWorkIsSafe) {
  for (int i = 0; i < 5; ++i) {
    Peer a(WithRole(Role::kControlling)), b(WithRole(Role::kControlled));
    ASSERT_TRUE(a.agent && b.agent);
    Wire(a, b);
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
    a.agent.reset();
    b.agent->Close();
  }
}

TEST(AgentClose, ClosingFromInsideACallbackIsSafe) {
  Peer a(WithRole(Role::kControlling)), b(WithRole(Role::kControlled));
  ASSERT_TRUE(a.agent && b.agent);
  Wire(a, b);
  std::weak_ptr<Agent> wa = a.agent;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // Replaces the test's state callback: close on the first "connected".
  auto ev = a.ev;
  a.agent->OnConnectionStateChange([wa, ev, closed](ConnectionState s) {
    std::lock_guard l(ev->mu);
    ev->states.push_back(s);
    ev->cv.notify_all();
    if (s == ConnectionState::kConnected) {
      if (auto ag = wa.lock()) ag->Close();
      *closed = true;
    }
  });
  ASSERT_TRUE(a.ev->WaitState(ConnectionState::kClosed));
  EXPECT_TRUE(closed->load());
  EXPECT_EQ(a.agent->GetConnectionState(), ConnectionState::kClosed);
  // Dropping the last reference from inside a callback (the agent then dies on its own loop).
  Peer c(WithRole(Role::kControlling)), d(WithRole(Role::kControlled));
  ASSERT_TRUE(c.agent && d.agent);
  Wire(c, d);
  ASSERT_TRUE(d.ev->WaitState(ConnectionState::kConnected));
  ASSERT_TRUE(c.ev->WaitState(ConnectionState::kConnected));
  auto holder = std::make_shared<std::shared_ptr<Agent>>(std::move(d.agent));
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Agent> wd = *holder;
  (*holder)->OnReceive([holder, dropped](std::span<const uint8_t>) {
    holder->reset();
    *dropped = true;
  });
  // The callback now holds the only reference (through `holder`).
  ASSERT_FALSE(c.agent->Send(Datagram(1)));
  for (int i = 0; i < 200 && !dropped->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dropped->load());
  for (int i = 0; i < 200 && !wd.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(wd.expired());
}

TEST(AgentPolicy, RelayOnlyWithoutTurnGathersNothingAndCompletes) {
  Config c = WithRole(Role::kControlling);
  c.policy = TransportPolicy::kRelay;
  c.gathering_timeout = 3s;
  Peer a(c);
  ASSERT_TRUE(a.agent);
  a.TrickleTo(nullptr);
  ASSERT_FALSE(a.agent->GatherCandidates());
  // End of candidates and the complete state are two callbacks in a row: wait for both.
  EXPECT_TRUE(a.ev->Wait([](Events& e) {
    return e.end_of_candidates == 1 && !e.gathering.empty() && e.gathering.back() == GatheringState::kComplete;
  }, 5s));
  std::lock_guard l(a.ev->mu);
  EXPECT_TRUE(a.ev->candidates.empty()) << a.ev->candidates.front();
  EXPECT_EQ(a.ev->end_of_candidates, 1);
  ASSERT_FALSE(a.ev->gathering.empty());
  EXPECT_EQ(a.ev->gathering.back(), GatheringState::kComplete);
}

TEST(ServerURL, ParsesSchemesHostsPortsAndTransports) {
  struct Case {
    const char* url;
    bool ok;
    ServerURL::Scheme scheme;
    const char* host;
    uint16_t port;
    ServerURL::Transport transport;
  };
  using S = ServerURL::Scheme;
  using T = ServerURL::Transport;
  const Case cases[] = {
      {"stun:stun.example.org", true, S::kStun, "stun.example.org", 3478, T::kUdp},
      {"stun:192.0.2.1:19302", true, S::kStun, "192.0.2.1", 19302, T::kUdp},
      {"STUN:[2001:db8::1]:3479", true, S::kStun, "2001:db8::1", 3479, T::kUdp},
      {"turn:turn.example.org?transport=tcp", true, S::kTurn, "turn.example.org", 3478, T::kTcp},
      {"turn:turn.example.org:80?transport=udp", true, S::kTurn, "turn.example.org", 80, T::kUdp},
      {"turns:turn.example.org", true, S::kTurns, "turn.example.org", 5349, T::kTcp},
      {"TURNS:turn.example.org:443?transport=tcp", true, S::kTurns, "turn.example.org", 443, T::kTcp},
      {"turns:h?transport=udp", false, S::kTurns, "", 0, T::kUdp},
      {"stun:h?transport=tcp", false, S::kStun, "", 0, T::kUdp},
      {"http://x", false, S::kStun, "", 0, T::kUdp},
      {"stun:", false, S::kStun, "", 0, T::kUdp},
      {"stun://host", false, S::kStun, "", 0, T::kUdp},
      {"stun:host:0", false, S::kStun, "", 0, T::kUdp},
      {"stun:host:65536", false, S::kStun, "", 0, T::kUdp},
      {"stun:host:12a", false, S::kStun, "", 0, T::kUdp},
      {"stun:[::1", false, S::kStun, "", 0, T::kUdp},
      {"turn:h:1?transport=sctp", false, S::kTurn, "", 0, T::kUdp},
      {"nourl", false, S::kStun, "", 0, T::kUdp},
  };
  for (const auto& c : cases) {
    auto r = ParseServerURL(c.url);
    ASSERT_EQ(bool(r), c.ok) << c.url;
    if (!r) {
      EXPECT_TRUE(core::Is(r.error(), ErrBadServerURL));
      continue;
    }
    EXPECT_EQ(r->scheme, c.scheme) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->transport, c.transport) << c.url;
  }
}

TEST(AgentConfig, RefusesBadLocalAddressesAndServerURLs) {
  Config c;
  c.local_addresses = {"not-an-ip"};
  auto a = Agent::New(c);
  ASSERT_FALSE(a);
  EXPECT_TRUE(core::Is(a.error(), ErrBadLocalAddress));
  Peer p(Config{});
  ASSERT_TRUE(p.agent);
  EXPECT_TRUE(core::Is(p.agent->SetServers({Server{{"stun:ok.example", "bogus:x"}, "", ""}}, TransportPolicy::kAll),
                       ErrBadServerURL));
  EXPECT_FALSE(p.agent->SetServers({}, TransportPolicy::kRelay));
}

}  // namespace
}  // namespace webrtc::ice
