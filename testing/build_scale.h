// How far CPU-bound test loops (randomized rounds, fuzz iterations) shrink in this build. The
// sanitizers make every memory access many times dearer, and such loops exercise no threads,
// so the sanitizer runs take a share of the rounds and the normal build runs them all.
//
//   for (int round = 0; round < ruzodoz::testing::ScaledRounds(40); ++round) { ... }
//
// Lifetime: constants only. Threads: any.
#pragma once

namespace ruzodoz::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kRoundDivisor = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kRoundDivisor = 4;
#else
inline constexpr int kRoundDivisor = 1;
#endif

// `rounds` in the normal build, a share of them (at least one) under a sanitizer.
constexpr int ScaledRounds(int rounds) {
  return rounds / kRoundDivisor > 0 ? rounds / kRoundDivisor : 1;
}

}  // namespace ruzodoz::testing
