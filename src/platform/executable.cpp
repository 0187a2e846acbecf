/*
 * Reads the /proc/self/exe link to tell where the running program lies, as the whole path or cut
 * at its last slash.
 */
#include "platform/executable.h"

#include <unistd.h>

#include <climits>

namespace kestrel {

std::string GetExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  // readlink adds no terminating null, so the length comes from `n`.
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string GetExecutableDirectory() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace kestrel
