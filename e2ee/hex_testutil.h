// Test helpers: bytes from hex text, as test vectors are written, and bytes as a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruzodoz::e2ee::testutil {

inline std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace ruzodoz::e2ee::testutil
