#include "archive/entry_name.h"

#include <string>
#include <vector>

#include "util/strings.h"

namespace kestrel::archive {

std::string CleanSlashPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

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
  if (CleanSlashPath(name) == ".") return unsafe();
  return {};
}

}  // namespace kestrel::archive
