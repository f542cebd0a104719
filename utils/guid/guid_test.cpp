#include "utils/guid/guid.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ruzodoz::guid {
namespace {

TEST(GuidTest, FormatAndAlphabet) {
  for (std::string_view prefix : {TrackPrefix, StreamPrefix, std::string_view(""), std::string_view()}) {
    for (int i = 0; i < 2000; ++i) {
      std::string id = New(prefix);
      ASSERT_EQ(id.size(), prefix.size() + 12) << id;
      ASSERT_TRUE(id.starts_with(prefix)) << id;
      ASSERT_TRUE(IsValid(id, prefix)) << id;
      ASSERT_EQ(id.substr(prefix.size()).find_first_of("01IOl_"), std::string::npos) << id;
    }
  }
  EXPECT_EQ(New("TR_").size(), 15u);
}

// Version 4 text form: 8-4-4-4-12 lower-case hex, the version nibble 4, the variant bits 10,
// and the other bits random: every hex digit of a random position turns up.
TEST(GuidTest, UUIDsAreVersion4) {
  std::set<std::string> seen;
  std::set<char> firstDigits;
  for (int i = 0; i < 2000; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t at : {8u, 13u, 18u, 23u}) ASSERT_EQ(u[at], '-') << u;
    ASSERT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    ASSERT_EQ(u[14], '4') << u;
    ASSERT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
    firstDigits.insert(u[0]);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(firstDigits.size(), 16u);
}

TEST(GuidTest, IsValidRejects) {
  struct Case {
    std::string id;
    std::string prefix;
    bool valid;
  };
  const Case cases[] = {
      {"TR_23456789ABCD", "TR_", true},
      {"TR_23456789ABCz", "TR_", true},
      {"TR_23456789ABC", "TR_", false},    // 11 characters
      {"TR_23456789ABCDE", "TR_", false},  // 13 characters
      {"ST_23456789ABCD", "TR_", false},   // other prefix
      {"TR_23456789ABC0", "TR_", false},
      {"TR_23456789ABC1", "TR_", false},
      {"TR_23456789ABCI", "TR_", false},
      {"TR_23456789ABCO", "TR_", false},
      {"TR_23456789ABCl", "TR_", false},
      {"TR_23456789ABC\xff", "TR_", false},
      {"23456789ABCD", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValid(c.id, c.prefix), c.valid) << c.id;
  EXPECT_EQ(AlphabetIndex('2'), 0);
  EXPECT_EQ(AlphabetIndex('z'), 56);
  EXPECT_EQ(AlphabetIndex('a'), 32);
  EXPECT_EQ(AlphabetIndex('l'), -1);
}

// Builds a 64-bit value from up to ten 6-bit groups, lowest first, and the top four bits.
uint64_t Groups(std::initializer_list<unsigned> groups, unsigned top = 0) {
  uint64_t v = 0;
  int shift = 0;
  for (unsigned g : groups) {
    v |= uint64_t(g & 0x3f) << shift;
    shift += 6;
  }
  return v | uint64_t(top & 0xf) << 60;
}

struct Scripted {
  std::vector<uint64_t> values;
  size_t draws = 0;
  uint64_t operator()() {
    EXPECT_LT(draws, values.size()) << "drew more values than needed";
    return draws < values.size() ? values[draws++] : 0;
  }
};

TEST(GuidTest, ReadIDCharsSkipsHighGroupsAndStopsWhenFull) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    std::string want;
    size_t draws;
  };
  const Case cases[] = {
      {"ten groups then two",
       {Groups({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), Groups({56, 32, 7, 7, 7})},
       "23456789ABza",
       2},
      {"groups of 57 to 63 are skipped",
       {Groups({57, 0, 63, 1, 58, 2, 59, 3, 60, 4}), Groups({61, 5, 62, 6, 7, 8, 9, 10, 11})},
       "23456789ABCD",
       2},
      // The four top bits are never read as an eleventh group, whatever they hold.
      {"top bits unused",
       {Groups({63, 63, 63, 63, 63, 63, 63, 63, 63, 63}, 0),
        Groups({63, 63, 63, 63, 63, 63, 63, 63, 63, 63}, 0xf),
        Groups({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), Groups({20, 21})},
       "CDEFGHJKLMNP",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted draw{c.values};
    std::array<char, 12> out{};
    detail::ReadIDChars(std::span<char>(out), draw);
    EXPECT_EQ(std::string(out.data(), out.size()), c.want);
    EXPECT_EQ(draw.draws, c.draws);
  }
}

// The block function checked against OpenSSL's ChaCha20 keystream, then the 8-round variant
// against the published all-zero key and nonce vector.
TEST(GuidTest, ChaChaBlockMatchesReference) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 3);
  std::array<uint8_t, 16> iv{};  // 32-bit counter = 5, 96-bit nonce 0
  iv[0] = 5;
  std::array<uint8_t, 64> zeros{}, want{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &len, zeros.data(), int(zeros.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_EQ(len, 64);

  std::array<uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (size_t i = 0; i < 8; ++i) std::memcpy(&in[4 + i], &key[4 * i], 4);
  in[12] = 5;
  std::array<uint32_t, 16> out{};
  detail::ChaChaBlock<20>(in, out);
  std::array<uint8_t, 64> got{};
  std::memcpy(got.data(), out.data(), 64);  // little-endian words
  EXPECT_EQ(got, want);

  std::array<uint32_t, 16> zin{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  detail::ChaChaBlock<8>(zin, out);
  EXPECT_EQ(out[0], 0x2fef003eu);
  EXPECT_EQ(out[1], 0xd6405f89u);
  EXPECT_EQ(out[15], 0x42fe0c0eu);
}

TEST(GuidTest, GeneratorsSeededApartDiffer) {
  auto a = Generator::Make();
  auto b = Generator::Make();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->Uint64(), (*b)->Uint64());
  std::array<uint8_t, 32> seed{};
  seed[3] = 1;
  Generator x(seed), y(seed);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(x.New("p"), y.New("p"));  // deterministic per seed
}

TEST(GuidTest, CharactersAreUniform) {
  constexpr int kIDs = 100000;
  std::array<std::array<int, 57>, kIDLength> perPos{};
  std::array<long, 57> total{};
  for (int i = 0; i < kIDs; ++i) {
    std::string id = New("");
    for (size_t p = 0; p < kIDLength; ++p) {
      int idx = AlphabetIndex(id[p]);
      ASSERT_GE(idx, 0);
      ++perPos[p][idx];
      ++total[idx];
    }
  }
  auto chi2 = [](auto& counts, double n) {
    double expected = n / 57.0, sum = 0;
    for (auto c : counts) sum += (c - expected) * (c - expected) / expected;
    return sum;
  };
  // 56 degrees of freedom: mean 56, sd ~10.6. A bound of 140 fails a fair draw with a
  // probability far below one in a million, while any modulo-style bias lands in the thousands.
  EXPECT_LT(chi2(total, double(kIDs) * kIDLength), 140.0);
  for (size_t p = 0; p < kIDLength; ++p) EXPECT_LT(chi2(perPos[p], kIDs), 140.0) << "position " << p;
}

TEST(GuidTest, NoDuplicates) {
  std::unordered_set<std::string> seen;
  seen.reserve(100000);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(seen.insert(New(TrackPrefix)).second);
}

TEST(GuidTest, ConcurrentCallersGetDistinctValidIDs) {
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      ids[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(New(StreamPrefix));
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::string> all;
  for (const auto& v : ids) {
    for (const auto& id : v) {
      ASSERT_TRUE(IsValid(id, StreamPrefix)) << id;
      ASSERT_TRUE(all.insert(id).second) << "duplicate " << id;
    }
  }
}

// Threads that come and go hand their generators back; IDs stay distinct across them.
TEST(GuidTest, ShortLivedThreads) {
  std::mutex mu;
  std::unordered_set<std::string> all;
  for (int round = 0; round < 16; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        std::vector<std::string> mine;
        for (int i = 0; i < 50; ++i) mine.push_back(New(TrackPrefix));
        std::lock_guard lock(mu);
        for (auto& id : mine) EXPECT_TRUE(all.insert(id).second) << id;
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(all.size(), 16u * 8 * 50);
}

// Code that runs at thread exit, after the thread's own generator has been handed back, can
// still make IDs.
struct MakesIDAtExit {
  std::string* out = nullptr;
  ~MakesIDAtExit() {
    if (out) *out = New(StreamPrefix);
  }
};

TEST(GuidTest, IDsFromThreadExitCode) {
  std::string atExit, during;
  std::thread([&] {
    thread_local MakesIDAtExit late;  // built before the thread's generator slot, so ends after it
    late.out = &atExit;
    during = New(StreamPrefix);
  }).join();
  EXPECT_TRUE(IsValid(during, StreamPrefix)) << during;
  EXPECT_TRUE(IsValid(atExit, StreamPrefix)) << atExit;
  EXPECT_NE(atExit, during);
}

// A forked child must not repeat the IDs its parent draws next from the same pooled state.
TEST(GuidTest, ForkedChildDrawsOtherIDs) {
  New("warm");  // leaves a seeded generator in the pool
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    for (int i = 0; i < 8; ++i) out += New("");
    ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == ssize_t(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < 8; ++i) parent.insert(New(""));
  std::string child(8 * kIDLength, '\0');
  size_t got = 0;
  while (got < child.size()) {
    ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, child.size());
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(parent.count(child.substr(i * kIDLength, kIDLength)), 0u);
  }
}

}  // namespace
}  // namespace ruzodoz::guid
