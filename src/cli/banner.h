#pragma once

#include <string>

namespace kestrel::cli {

// The start banner in colour markup: the name in figure-font art, one colour
// per line, then the program's title line and an empty line.
std::string Banner();

}  // namespace kestrel::cli
