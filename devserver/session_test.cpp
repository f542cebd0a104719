// Joins against the server's bookkeeping: two joins of one identity at once leave one
// participant, and what the server keeps of past joins stays bounded however many come.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>

#include "devserver/server.h"
#include "devserver/server_fixture.h"
#include "devserver/test_client.h"
#include "testing/build_scale.h"

namespace ruzodoz::devserver {
namespace {

using namespace std::chrono_literals;
using testing::MakeToken;

constexpr const char* kSessionKey = "session-key";
constexpr const char* kSessionSecret = "session-secret-of-the-server-tests";

class SessionTest : public testing::ServerFixture {
 protected:
  SessionTest() : ServerFixture(kSessionKey, kSessionSecret) {}
};

// Two joins of one identity upgraded at the same moment, pair after pair, each pair in a room
// of its own: every time exactly one participant stays, the other, the one the server took
// first, gets a leave with DUPLICATE_IDENTITY, and a resume of it does not bring it back.
TEST_F(SessionTest, TwoJoinsOfOneIdentityAtOnceLeaveOneParticipant) {
  const int pairs = ruzodoz::testing::ScaledRounds(400);
  int bothStayed = 0;
  for (int i = 0; i < pairs; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    const std::string room = "pair-" + std::to_string(i);
    const std::string token = Token("twin", room);
    testing::RawSignal conns[2];
    std::optional<pb::SignalResponse> first[2];
    std::latch go(2);
    std::thread others[2];
    for (int k = 0; k < 2; ++k) {
      others[k] = std::thread([&, k] {
        go.arrive_and_wait();
        if (conns[k].Open(server_->Port(), token, testing::kJoinQuery)) first[k] = conns[k].Read();
      });
    }
    for (auto& t : others) t.join();
    ASSERT_TRUE(first[0] && first[0]->has_join() && first[1] && first[1]->has_join());
    // Both joins have been answered, so both have been taken in: what is listed now is final.
    const auto listed = server_->Participants(room);
    if (listed.size() != 1) {
      ++bothStayed;
      for (auto& c : conns) c.Leave();
      continue;
    }
    const int kept = first[0]->join().participant().sid() == listed[0].sid() ? 0 : 1;
    ASSERT_EQ(first[kept]->join().participant().sid(), listed[0].sid());
    const auto& replaced = first[1 - kept]->join().participant();
    auto leave = conns[1 - kept].ReadLeave();
    ASSERT_TRUE(leave) << "the replaced join got no leave";
    EXPECT_EQ(leave->reason(), pb::DUPLICATE_IDENTITY);

    testing::RawSignal resume;
    ASSERT_TRUE(resume.Open(server_->Port(), token,
                            std::string(testing::kJoinQuery) + "&reconnect=1&sid=" + replaced.sid()));
    auto refused = resume.ReadLeave();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->action(), pb::LeaveRequest::RECONNECT);
    ASSERT_EQ(server_->Participants(room).size(), 1u);
    EXPECT_EQ(server_->Participants(room)[0].sid(), listed[0].sid());
    conns[kept].Leave();
  }
  EXPECT_EQ(bothStayed, 0) << "pairs of which both joins stayed, of " << pairs;
}

// Heap in use, of every arena.
size_t HeapInUse() { return mallinfo2().uordblks; }

// Many joins, one after the other, each leaving at once: the server keeps what it shows of them
// only with the control interface, and then the newest ControlRecords; its heap ends within a
// few MB of where it was before them (measured in the build without sanitizers, whose
// allocators mallinfo2 does not see).
TEST_F(SessionTest, WhatIsKeptOfPastJoinsIsBounded) {
  struct Case {
    std::string name;
    bool control;
    size_t cap;
    int joins;
    size_t heapGrowthLimit;
  };
  // Under a sanitizer the heap is not measured and only the counts are judged, which a few hundred
  // joins show; each join costs a sanitizer run a hundred times what it costs here.
  const int many = ruzodoz::testing::kRoundDivisor == 1 ? 10000 : 400;
  // A token as a client's may be, with metadata: what a kept join costs is mostly its token.
  const std::string metadata(2048, 'm');
  const Case cases[] = {
      {"control off", false, 4096, many, 4 << 20},
      // 4096 joins of 3 KB tokens, and the requests of 1024 participants.
      {"control on", true, 4096, many, 24 << 20},
      {"control on, 16 kept", true, 16, ruzodoz::testing::ScaledRounds(400), 4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<core::MemoryLogSink>(core::LogLevel::kWarn);  // quiet: its lines add up
    StartServer([&](Options& o) {
      o.Control = c.control;
      o.ControlRecords = c.cap;
      o.DepartureTimeout = 300ms;
    });
    // A leave the server has not read when the connection ends is no matter: the participant
    // goes at the departure timeout then. The last one waits for the server to end it, so its
    // leave is in.
    auto joinAndLeave = [&](const std::string& identity, bool wait) {
      testing::RawSignal s;
      testing::TokenSpec spec{kSessionKey, kSessionSecret, "many", identity};
      spec.metadata = metadata;
      if (!s.Open(server_->Port(), MakeToken(spec), testing::kJoinQuery)) return false;
      auto first = s.Read();
      if (!first || !first->has_join() || !s.Leave()) return false;
      while (wait && s.Read()) {
      }
      return true;
    };
    auto settled = [&] {
      return testing::Eventually([&] { return server_->Participants("many").empty(); }, 20s);
    };
    // Four at a time, not faster than the server sets up and ends their peer connections; each
    // thread's joins in order, the last one last.
    auto joinAll = [&](const std::string& prefix, int n) {
      std::atomic<int> failed{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          for (int i = t; i < n - 1; i += 4) {
            while (server_->Participants("many").size() > 32) std::this_thread::sleep_for(1ms);
            failed += !joinAndLeave(prefix + std::to_string(i), false);
          }
        });
      }
      for (auto& t : threads) t.join();
      failed += !joinAndLeave(prefix + std::to_string(n - 1), true);
      return failed.load() == 0 && settled();
    };
    // The allocator's and the server's first growth is not what joins keep.
    ASSERT_TRUE(joinAll("warm-", 200));
    const size_t before = HeapInUse();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(joinAll("p", c.joins));
    const auto took = std::chrono::steady_clock::now() - start;
    // Stopped, its tasks have ended, and what it keeps is still there. The peer connections'
    // teardown goes on for seconds after (timers of their transports), so the heap is judged
    // once that has had the time.
    server_->Stop();
    size_t after = HeapInUse();
    const bool measured = ruzodoz::testing::kRoundDivisor == 1;
    const bool back = !measured || testing::Eventually([&] { return (after = HeapInUse()) < before + c.heapGrowthLimit; }, 40s);
    std::cout << c.name << ": " << c.joins << " joins in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, heap in use "
              << before / 1024 << " KiB before, " << after / 1024 << " KiB after\n";

    const auto history = server_->History();
    const std::string last = "p" + std::to_string(c.joins - 1);
    if (!c.control) {
      EXPECT_TRUE(history.empty());
      EXPECT_TRUE(server_->Leaves(last).empty());
    } else {
      ASSERT_EQ(history.size(), std::min<size_t>(c.cap, c.joins + 200));
      EXPECT_EQ(history.back().Identity, last) << "the newest are kept";
      ASSERT_EQ(history.back().Leaves.size(), 1u) << "the newest participant's leave is kept";
      EXPECT_EQ(history.back().Leaves[0].reason(), pb::CLIENT_INITIATED);
    }
    if (measured) {
      EXPECT_TRUE(back) << "heap in use grew by " << (static_cast<long>(after) - static_cast<long>(before)) / 1024 << " KiB";
    }
  }
}

}  // namespace
}  // namespace ruzodoz::devserver
