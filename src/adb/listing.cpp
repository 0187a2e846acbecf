#include "adb/listing.h"

#include "util/strings.h"

namespace kestrel::adb {

std::vector<std::string> ListFiles(ADB& adb, const std::string& folder, bool use_find) {
  auto out = adb.Shell({use_find ? "find" : "ls", shellQuote(folder), "2>", "/dev/null"});
  std::vector<std::string> paths;
  if (TrimSpace(out.text).empty()) return paths;
  for (auto& line : Split(out.text, '\n')) {
    if (line.starts_with("find:")) continue;
    paths.push_back(std::move(line));
  }
  return paths;
}

}  // namespace kestrel::adb
