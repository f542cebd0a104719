// Two agents on a link that loses or cuts UDP for real: the program runs in a network namespace
// of its own, whose loopback an nftables rule makes lossy. Root and `nft` are needed (CI has
// both); without them the tests skip.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/ice/agent.h"

namespace webrtc::ice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set once, before any thread (and so any socket of libnice's) exists.
std::string netnsProblem = "not set up";

class Netns : public ::testing::Environment {
 public:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) {
      netnsProblem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) close(fd);
    if (!up) {
      netnsProblem = "cannot bring the namespace's loopback up";
      return;
    }
    if (std::system("nft 'add table inet loss; add chain inet loss out { type filter hook output priority 0 ; }'") != 0) {
      netnsProblem = "nft cannot make a table (is nftables installed?)";
      return;
    }
    netnsProblem.clear();
  }
};
[[maybe_unused]] const auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new Netns);

// Drops `percent` of the UDP datagrams each way (each passes the output hook once on loopback);
// 100 cuts the link, 0 mends it.
void SetLoss(int percent) {
  std::string cmd = "nft flush chain inet loss out";
  if (percent >= 100) cmd += " && nft add rule inet loss out meta l4proto udp drop";
  else if (percent > 0) {
    cmd += " && nft add rule inet loss out meta l4proto udp numgen random mod 100 lt " +
           std::to_string(percent) + " drop";
  }
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<ConnectionState, Clock::time_point>> states;
  uint64_t received = 0;
  std::vector<std::string> candidates;

  int Count(ConnectionState s) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& [st, at] : states) n += st == s;
    return n;
  }
  // When `s` was first reported at or after `since`.
  std::optional<Clock::time_point> WaitFor(ConnectionState s, Clock::time_point since, std::chrono::seconds d) {
    std::unique_lock l(mu);
    std::optional<Clock::time_point> at;
    cv.wait_for(l, d, [&] {
      for (auto& [st, t] : states) {
        if (st == s && t >= since) {
          at = t;
          return true;
        }
      }
      return false;
    });
    return at;
  }
};

// The timeouts the client runs with.
Config ClientConfig(Role role) {
  Config c;
  c.role = role;
  c.local_addresses = {"127.0.0.1"};
  c.disconnected_timeout = 10s;
  c.failed_timeout = 5s;
  c.keepalive_interval = 2s;
  return c;
}

struct End {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// Two connected agents; with `traffic`, each sends a datagram every 20 ms (media, RTCP), else
// the pair is idle (data channels with nothing to say: keep-alives only).
class Link {
 public:
  explicit Link(bool traffic) {
    for (auto role : {Role::kControlling, Role::kControlled}) {
      auto a = Agent::New(ClientConfig(role));
      EXPECT_TRUE(a) << (a ? "" : a.error().Text());
      if (!a) return;
      End& e = ends_[role == Role::kControlling ? 0 : 1];
      e.agent = *a;
      auto seen = e.seen;
      e.agent->OnConnectionStateChange([seen](ConnectionState s) {
        std::lock_guard l(seen->mu);
        seen->states.emplace_back(s, Clock::now());
        seen->cv.notify_all();
      });
      e.agent->OnReceive([seen](std::span<const uint8_t>) {
        std::lock_guard l(seen->mu);
        ++seen->received;
      });
    }
    for (int i = 0; i < 2; ++i) {
      std::weak_ptr<Agent> other = ends_[1 - i].agent;
      ends_[i].agent->OnCandidate([other](std::optional<std::string> c) {
        if (auto o = other.lock()) {
          if (c) (void)o->AddRemoteCandidate(*c);
          else (void)o->EndOfRemoteCandidates();
        }
      });
    }
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(ends_[i].agent->SetRemoteCredentials(ends_[1 - i].agent->LocalCredentials()));
    for (auto& e : ends_) EXPECT_FALSE(e.agent->GatherCandidates());
    for (auto& e : ends_) {
      ok_ = ok_ && e.seen->WaitFor(ConnectionState::kConnected, Clock::time_point{}, 10s).has_value();
    }
    if (ok_ && traffic) {
      sender_ = std::thread([this] {
        const uint8_t d[] = {23, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        while (!stop_) {
          for (auto& e : ends_) (void)e.agent->Send(d);
          std::this_thread::sleep_for(20ms);
        }
      });
    }
  }
  ~Link() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    for (auto& e : ends_) {
      if (e.agent) e.agent->Close();
    }
  }

  bool ok() const { return ok_; }
  End& end(int i) { return ends_[i]; }
  // "disconnected" and "failed" reports of both ends.
  int Lapses() {
    int n = 0;
    for (auto& e : ends_) n += e.seen->Count(ConnectionState::kDisconnected) + e.seen->Count(ConnectionState::kFailed);
    return n;
  }

 private:
  End ends_[2];
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

class LossyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netnsProblem.empty()) GTEST_SKIP() << netnsProblem;
    SetLoss(0);
  }
  void TearDown() override {
    if (netnsProblem.empty()) SetLoss(0);
  }
};

// Lost datagrams, keep-alives and their answers among them, are no lost pair while the peer is
// still heard: neither a pair carrying media nor an idle one lapses.
TEST_F(LossyLink, LossEachWayLapsesNoPair) {
  struct Case {
    int loss;
    std::chrono::seconds lasting;
  };
  for (const Case c : {Case{5, 20s}, Case{20, 50s}}) {
    SCOPED_TRACE(std::to_string(c.loss) + " % loss");
    Link busy(true), idle(false);
    ASSERT_TRUE(busy.ok() && idle.ok());
    SetLoss(c.loss);
    std::this_thread::sleep_for(c.lasting);
    SetLoss(0);
    std::printf("%d %% loss for %llds: %d lapses with traffic, %d idle\n", c.loss,
                static_cast<long long>(c.lasting.count()), busy.Lapses(), idle.Lapses());
    EXPECT_EQ(busy.Lapses(), 0);
    EXPECT_EQ(idle.Lapses(), 0);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(busy.end(i).agent->GetConnectionState(), ConnectionState::kConnected);
      EXPECT_EQ(idle.end(i).agent->GetConnectionState(), ConnectionState::kConnected);
    }
  }
}

// Cuts shorter than the disconnected timeout pass unseen, even one after another; a longer one
// is disconnected after that timeout and failed after the failed timeout more, with or without
// traffic, and a restart once the link is back connects again.
TEST_F(LossyLink, ACutIsDisconnectedAfterTenSecondsAndFailedAfterFifteen) {
  {
    Link busy(true), idle(false);
    ASSERT_TRUE(busy.ok() && idle.ok());
    for (int i = 0; i < 4; ++i) {
      SetLoss(100);
      std::this_thread::sleep_for(3s);
      SetLoss(0);
      std::this_thread::sleep_for(3s);
    }
    std::this_thread::sleep_for(6s);
    std::printf("four 3-s cuts: %d lapses with traffic, %d idle\n", busy.Lapses(), idle.Lapses());
    EXPECT_EQ(busy.Lapses(), 0);
    EXPECT_EQ(idle.Lapses(), 0);
  }
  Link busy(true), idle(false);
  ASSERT_TRUE(busy.ok() && idle.ok());
  const auto cut = Clock::now();
  SetLoss(100);
  for (Link* l : {&busy, &idle}) {
    const char* name = l == &busy ? "with traffic" : "idle";
    SCOPED_TRACE(name);
    for (int i = 0; i < 2; ++i) {
      auto& seen = *l->end(i).seen;
      auto disc = seen.WaitFor(ConnectionState::kDisconnected, cut, 25s);
      auto failed = seen.WaitFor(ConnectionState::kFailed, cut, disc ? 15s : 1s);
      auto after = [&](const std::optional<Clock::time_point>& t) {
        return t ? std::chrono::duration<double>(*t - cut).count() : -1.0;
      };
      std::printf("cut, %s, end %d: disconnected after %.1f s, failed after %.1f s (-1: not seen)\n", name, i,
                  after(disc), after(failed));
      ASSERT_TRUE(disc && failed);
      // Counted from the last datagram heard, just before the cut; judged every 0.5 s, on a
      // machine that may be busy.
      EXPECT_GE(after(disc), 8.0);
      EXPECT_LE(after(disc), 13.5);
      EXPECT_GE(after(failed), 13.0);
      EXPECT_LE(after(failed), 19.5);
    }
  }
  SetLoss(0);
  const auto mended = Clock::now();
  ASSERT_FALSE(busy.end(0).agent->Restart());
  ASSERT_FALSE(busy.end(1).agent->SetRemoteCredentials(busy.end(0).agent->LocalCredentials()));
  ASSERT_FALSE(busy.end(0).agent->SetRemoteCredentials(busy.end(1).agent->LocalCredentials()));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(busy.end(i).seen->WaitFor(ConnectionState::kConnected, mended, 10s)) << "end " << i;
  }
}

}  // namespace
}  // namespace webrtc::ice
