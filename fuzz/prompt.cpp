// The examiner's answers to a question, as keys on a terminal and as lines
// from a pipe. The result is one of the items or an error; the input is
// never read past its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/prompt.h"
#include "util/io.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const console::Question questions[] = {
      {"Download", {"All", "Only non-system packages", "Do not download any"}, 0},
      {"Remove", {"Yes", "No"}, 1},
      {"One", {"Only"}, 0},
  };
  for (const auto& q : questions) {
    for (bool keys : {true, false}) {
      size_t at = 0;
      bool past_end = false;
      console::ByteSource in = [&]() -> Result<int> {
        if (at > input.size()) past_end = true;
        if (at >= input.size()) {
          ++at;
          return -1;
        }
        return static_cast<unsigned char>(input[at++]);
      };
      StringWriter screen;
      auto chosen = keys ? console::ChooseByKeys(q, in, screen)
                         : console::ChooseByLines(q, in, screen);
      if (chosen && *chosen >= q.items.size()) __builtin_trap();
      if (past_end) __builtin_trap();  // asked again after the end of input
    }
  }
  return 0;
}
