#include "util/io.h"

#include <vector>

namespace kestrel {

Result<uint64_t> Copy(Writer& dst, Reader& src) {
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    if (auto s = dst.Write(std::string_view(buf.data(), *n)); !s) return std::unexpected(s.error());
    total += *n;
  }
}

}  // namespace kestrel
