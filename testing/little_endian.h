// Appends the low `bytes` bytes of `v`, least significant first, as IVF and Ogg headers store
// their fields.
#pragma once

#include <cstdint>
#include <vector>

namespace ruzodoz::testmedia {

inline void PutLE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace ruzodoz::testmedia
