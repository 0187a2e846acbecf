// Text for the terminal. What the phone sends (environment values, file
// names, command output) may hold escape sequences that would retitle the
// window, clear the screen or hide a line; on the console such bytes are
// shown as visible escapes, never passed through. Files keep the bytes as
// they came.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::console {

// `text` with every control character but line feed and tab (C0, DEL, C1),
// the bidirectional formatting characters and every byte that is not valid
// UTF-8 replaced by an escape in the style of a quoted literal ("\x1b",
// "\r", "\u009b", "\u202e", "\xff"). Everything else is kept as it is.
std::string Escape(std::string_view text);

}  // namespace kestrel::console
