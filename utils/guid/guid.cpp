#include "utils/guid/guid.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/log.h"

namespace ruzodoz::guid {

const core::Error ErrRandomSource = core::Error::New("system random source failed");

namespace detail {

namespace {
constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void QuarterRound(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = Rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = Rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = Rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = Rotl(x[b], 7);
}
}  // namespace

template <int Rounds>
void ChaChaBlock(const std::array<uint32_t, 16>& in, std::array<uint32_t, 16>& out) {
  static_assert(Rounds % 2 == 0);
  std::array<uint32_t, 16> x = in;
  for (int i = 0; i < Rounds; i += 2) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  for (size_t i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

template void ChaChaBlock<8>(const std::array<uint32_t, 16>&, std::array<uint32_t, 16>&);
template void ChaChaBlock<20>(const std::array<uint32_t, 16>&, std::array<uint32_t, 16>&);

}  // namespace detail

Generator::Generator(const std::array<uint8_t, 32>& seed) {
  // "expand 32-byte k", the key, a 64-bit block counter and a zero nonce.
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (size_t i = 0; i < 8; ++i) {
    state_[4 + i] = uint32_t(seed[4 * i]) | uint32_t(seed[4 * i + 1]) << 8 |
                    uint32_t(seed[4 * i + 2]) << 16 | uint32_t(seed[4 * i + 3]) << 24;
  }
}

core::Result<std::unique_ptr<Generator>> Generator::Make() {
  std::array<uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    return core::Fail(core::Error::Wrapping(ErrRandomSource.Text() + ": " + buf, ErrRandomSource));
  }
  auto gen = std::make_unique<Generator>(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return gen;
}

void Generator::Refill() {
  std::array<uint32_t, 16> out;
  detail::ChaChaBlock<8>(state_, out);
  if (++state_[12] == 0) ++state_[13];
  for (size_t i = 0; i < 8; ++i) block_[i] = uint64_t(out[2 * i]) | uint64_t(out[2 * i + 1]) << 32;
  next_ = 0;
}

uint64_t Generator::Uint64() {
  if (next_ == block_.size()) Refill();
  return block_[next_++];
}

std::string Generator::New(std::string_view prefix) {
  std::string id(prefix);
  id.resize(prefix.size() + kIDLength);
  detail::ReadIDChars(std::span<char>(id.data() + prefix.size(), kIDLength),
                      [this] { return Uint64(); });
  return id;
}

namespace {

// Idle generators. Each thread keeps one generator of its own while it makes IDs and hands it
// back when it ends, so IDs are drawn without any lock; the pool's lock is taken only when a
// thread makes its first ID or ends. The pool is never destroyed, so IDs can still be made
// while the process exits.
struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Generator>> idle;
};

std::atomic<Pool*> g_pool{nullptr};
// Bumped in a forked child: generators made before the fork would repeat the parent's IDs.
std::atomic<uint64_t> g_forkGeneration{0};

// The child also starts over with a new pool, since the old pool's lock may be held by a
// thread that does not exist in it.
void AfterForkInChild() {
  g_pool.store(new Pool, std::memory_order_release);
  g_forkGeneration.fetch_add(1, std::memory_order_acq_rel);
}

Pool& CurrentPool() {
  static const bool once = [] {
    g_pool.store(new Pool, std::memory_order_release);
    pthread_atfork(nullptr, nullptr, AfterForkInChild);
    return true;
  }();
  (void)once;
  return *g_pool.load(std::memory_order_acquire);
}

std::unique_ptr<Generator> Take() {
  {
    Pool& pool = CurrentPool();
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      auto gen = std::move(pool.idle.back());
      pool.idle.pop_back();
      return gen;
    }
  }
  auto made = Generator::Make();
  if (!made) {
    // No caller could handle an ID that is not random; stop before handing one out.
    core::Logger().Errorw("cannot make short IDs", made.error());
    std::abort();
  }
  return std::move(*made);
}

void Return(std::unique_ptr<Generator> gen) {
  Pool& pool = CurrentPool();
  std::lock_guard lock(pool.mu);
  pool.idle.push_back(std::move(gen));
}

// Set once a thread's slot is gone, for IDs made by other thread-exit code after it.
thread_local bool t_slotGone = false;

struct Slot {
  std::unique_ptr<Generator> gen;
  uint64_t generation = 0;
  ~Slot() {
    t_slotGone = true;
    if (gen && generation == g_forkGeneration.load(std::memory_order_acquire)) Return(std::move(gen));
  }
};

thread_local Slot t_slot;

}  // namespace

namespace {

// Runs `fn` with this thread's generator (a leased one once the thread's slot is gone).
template <typename Fn>
auto WithGenerator(Fn&& fn) {
  if (t_slotGone) {
    struct Lease {
      std::unique_ptr<Generator> gen = Take();
      ~Lease() { Return(std::move(gen)); }
    } lease;
    return fn(*lease.gen);
  }
  Slot& slot = t_slot;
  const uint64_t generation = g_forkGeneration.load(std::memory_order_acquire);
  if (!slot.gen || slot.generation != generation) {
    slot.gen = Take();
    slot.generation = generation;
  }
  return fn(*slot.gen);
}

}  // namespace

std::string New(std::string_view prefix) {
  return WithGenerator([&](Generator& gen) { return gen.New(prefix); });
}

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  WithGenerator([&](Generator& gen) {
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = gen.Uint64();
      for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  });
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

int AlphabetIndex(char c) {
  static constexpr auto kIndex = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
    return t;
  }();
  return kIndex[static_cast<uint8_t>(c)];
}

bool IsValid(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + kIDLength || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size())) {
    if (AlphabetIndex(c) < 0) return false;
  }
  return true;
}

}  // namespace ruzodoz::guid
