// Colour markup: "{{text}}::style|style" shows `text` in the named colours
// and styles (red, green, yellow, blue, magenta, cyan, white, black, bold,
// italic, underline, ...) when colour is enabled, and as plain `text`
// otherwise. Text outside the markup is printed as it stands.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::console {

// Renders markup into plain text or ANSI escape sequences.
std::string RenderMarkup(std::string_view text, bool color);

// `text` taken literally (never read as markup) in the given styles ("red|bold")
// when `color` is true, and unchanged otherwise. Messages use this: only the
// program's own format strings carry markup.
std::string Styled(std::string_view text, std::string_view styles, bool color);

// Whether standard output gets colour: a terminal, TERM not "dumb", NO_COLOR unset.
bool StdoutSupportsColor();

// Renders with StdoutSupportsColor() and writes to standard output.
void Print(std::string_view text);

}  // namespace kestrel::console
