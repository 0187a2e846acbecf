#pragma once

#include <string>

namespace kestrel {

// The folder that holds the running executable (its resolved path without
// the last element); empty when the system cannot tell.
std::string GetExecutableDirectory();
// The resolved path of the running executable; empty when the system cannot
// tell.
std::string GetExecutablePath();

}  // namespace kestrel
