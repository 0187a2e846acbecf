#include "cli/banner.h"

#include <array>
#include <string_view>

namespace kestrel::cli {

std::string Banner() {
  static constexpr std::array<std::string_view, 6> kArt = {
      R"( _             _             _)",
      R"(| |           | |           | |)",
      R"(| | _____  ___| |_ _ __ ___ | |)",
      R"(| |/ / _ \/ __| __| '__/ _ \| |)",
      R"(|   <  __/\__ \ |_| | |  __/| |)",
      R"(|_|\_\___||___/\__|_|  \___||_|)",
  };
  static constexpr std::array<std::string_view, 6> kColors = {"green", "yellow", "red",
                                                              "magenta", "blue", "cyan"};
  std::string text = "\n";
  for (size_t i = 0; i < kArt.size(); ++i) {
    text += "\t{{";
    text += kArt[i];
    text += "}}::";
    text += kColors[i];
    text += "\n";
  }
  text += "\t";
  text += "\tkestrel - Kestrel\n";
  text += "\n";
  return text;
}

}  // namespace kestrel::cli
