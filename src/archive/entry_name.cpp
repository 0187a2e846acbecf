#include "archive/entry_name.h"

#include <string>

#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::archive {

Status validateZipEntryName(std::string_view name) {
  if (name.empty()) return Fail("file name cannot be empty");
  auto unsafe = [&] { return Failf("unsafe zip entry name: {}", Quote(name)); };
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return unsafe();
  }
  if (name.front() == '/') return unsafe();
  const std::string_view first = name.substr(0, name.find('/'));
  if (first.size() >= 2 && first[1] == ':') return unsafe();
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return unsafe();
    start = end + 1;
  }
  if (platform::CleanPath(name) == ".") return unsafe();
  return {};
}

}  // namespace kestrel::archive
