// The command line: the input's NUL-separated pieces are the arguments.
// Parsing ends in options or in an exit status with something to print.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  auto r = cli::ParseOptions("kestrel", args);
  if (r.exit_status) {
    if (*r.exit_status != 0 && *r.exit_status != 2) __builtin_trap();
    if (*r.exit_status == 2 && r.stderr_text.empty()) __builtin_trap();
  }
  return 0;
}
