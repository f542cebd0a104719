// Short, human-readable random identifiers: a type prefix followed by 12 characters of a
// 57-character alphabet without look-alike characters (no 0, 1, I, O or l).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ruzodoz::guid {

inline constexpr std::string_view kAlphabet =
    "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
static_assert(kAlphabet.size() == 57);

// Number of random characters behind the prefix.
inline constexpr size_t kIDLength = 12;

inline constexpr std::string_view TrackPrefix = "TR_";
inline constexpr std::string_view StreamPrefix = "ST_";

// The prefix followed by 12 uniformly drawn alphabet characters. Safe from any thread; never
// fails (a broken system random source ends the process, since no ID could be trusted).
std::string New(std::string_view prefix);

// A random (version 4) UUID in its 36-character text form, from the same generators as New.
std::string NewUUID();

// Position of `c` in the alphabet, or -1 when it is not an alphabet character.
int AlphabetIndex(char c);

// True when `id` is `prefix` followed by exactly 12 alphabet characters.
bool IsValid(std::string_view id, std::string_view prefix);

// A ChaCha8 keystream read as 64-bit values. One owner at a time; not locked.
class Generator {
 public:
  // Seeds a generator with 32 bytes from the system's cryptographic random source.
  static core::Result<std::unique_ptr<Generator>> Make();
  explicit Generator(const std::array<uint8_t, 32>& seed);

  uint64_t Uint64();
  // One ID drawn from this generator.
  std::string New(std::string_view prefix);

 private:
  void Refill();

  std::array<uint32_t, 16> state_{};
  std::array<uint64_t, 8> block_{};
  size_t next_ = 8;  // next unread value of block_
};

// The system random source failed while seeding a generator.
extern const core::Error ErrRandomSource;

namespace detail {

// The ChaCha block function with `Rounds` rounds: out = rounds(in) + in, word by word.
template <int Rounds>
void ChaChaBlock(const std::array<uint32_t, 16>& in, std::array<uint32_t, 16>& out);

// Fills `out` with alphabet characters from 64-bit values drawn with `draw()`: each value gives
// its 6-bit groups from the lowest upward, at most 10 of them; a group of 57 or more is skipped,
// so every character is equally likely. Stops as soon as `out` is full.
template <typename Draw>
void ReadIDChars(std::span<char> out, Draw&& draw) {
  size_t filled = 0;
  while (filled < out.size()) {
    uint64_t v = draw();
    for (int group = 0; group < 10 && filled < out.size(); ++group) {
      auto idx = static_cast<size_t>(v & 0x3f);
      v >>= 6;
      if (idx < kAlphabet.size()) out[filled++] = kAlphabet[idx];
    }
  }
}

}  // namespace detail

}  // namespace ruzodoz::guid
