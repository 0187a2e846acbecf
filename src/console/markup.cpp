#include "console/markup.h"

#include <map>

#include "platform/files.h"
#include "platform/terminal.h"
#include "util/strings.h"

namespace kestrel::console {
namespace {

const std::map<std::string_view, std::string_view>& StyleCodes() {
  static const std::map<std::string_view, std::string_view> codes = {
      {"black", "30"},     {"red", "31"},          {"green", "32"},      {"yellow", "33"},
      {"blue", "34"},      {"magenta", "35"},      {"cyan", "36"},       {"white", "37"},
      {"gray", "90"},      {"lightRed", "91"},     {"lightGreen", "92"}, {"lightYellow", "93"},
      {"lightBlue", "94"}, {"lightMagenta", "95"}, {"lightCyan", "96"},  {"bold", "1"},
      {"faint", "2"},      {"italic", "3"},        {"underline", "4"},   {"blink", "5"},
      {"reverse", "7"},    {"concealed", "8"},
  };
  return codes;
}

bool IsStyleChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '|' ||
         c == '_';
}

}  // namespace

std::string RenderMarkup(std::string_view text, bool color) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}::", open + 2);
    if (close == std::string_view::npos) break;
    size_t style_start = close + 4;
    size_t style_end = style_start;
    while (style_end < text.size() && IsStyleChar(text[style_end])) ++style_end;
    if (style_end == style_start) {
      // Not markup: keep the braces and go on after them.
      out.append(text.substr(i, open + 2 - i));
      i = open + 2;
      continue;
    }
    out.append(text.substr(i, open - i));
    std::string_view inner = text.substr(open + 2, close - open - 2);
    out += Styled(inner, text.substr(style_start, style_end - style_start), color);
    i = style_end;
  }
  out.append(text.substr(i));
  return out;
}

std::string Styled(std::string_view text, std::string_view styles, bool color) {
  std::string codes;
  if (color) {
    for (const auto& name : Split(styles, '|')) {
      auto it = StyleCodes().find(name);
      if (it == StyleCodes().end()) continue;
      if (!codes.empty()) codes += ';';
      codes += it->second;
    }
  }
  if (codes.empty()) return std::string(text);
  return "\x1b[" + codes + "m" + std::string(text) + "\x1b[0m";
}

bool StdoutSupportsColor() {
  if (platform::GetEnv("NO_COLOR")) return false;
  if (platform::GetEnv("TERM") == "dumb") return false;
  return platform::IsTerminal(platform::kStdout);
}

void Print(std::string_view text) {
  // Console failures are ignored.
  (void)platform::WriteAll(platform::kStdout, RenderMarkup(text, StdoutSupportsColor()), "stdout");
}

}  // namespace kestrel::console
