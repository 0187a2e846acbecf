#pragma once

#include <string>

namespace kestrel {

// The folder that holds the running executable (its resolved path without
// the last element); empty when the system cannot tell.
std::string GetExecutableDirectory();

}  // namespace kestrel
