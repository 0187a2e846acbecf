// Generated entry contents for the archive tests.
#pragma once

#include <cstdint>
#include <string>

#include "test_support.h"

namespace kestrel::testing {

// A mix like a phone's files: log-like text, runs of zeros as in database
// pages, and random bytes as in compressed media.
inline std::string PhoneLikeData(size_t size, uint32_t seed) {
  std::string out;
  out.reserve(size);
  std::mt19937 gen(seed);
  uint64_t line = 0;
  while (out.size() < size) {
    switch (gen() % 3) {
      case 0:
        for (int i = 0; i < 200; ++i) {
          out += "12-17 10:42:" + std::to_string(line % 60) +
                 " I ActivityManager: pid=" + std::to_string(gen() % 30000) + " line " +
                 std::to_string(line) + "\n";
          ++line;
        }
        break;
      case 1:
        out.append(4096 - 64, '\0');
        out += RandomBytes(64, gen());
        break;
      default:
        out += RandomBytes(20000, gen());
    }
  }
  out.resize(size);
  return out;
}

}  // namespace kestrel::testing
