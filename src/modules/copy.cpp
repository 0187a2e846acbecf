#include "modules/copy.h"

#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {

bool ContainsNoCase(std::string_view text, std::string_view pattern) {
  std::string wanted = ToLower(pattern);
  for (const auto& line : Split(text, '\n')) {
    if (ToLower(line).find(wanted) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> NameBelow(std::string_view folder, std::string_view relative) {
  if (relative.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string name = platform::CleanPath(std::string(folder) + "/" + std::string(relative));
  if (!name.starts_with(std::string(folder) + "/")) return std::nullopt;
  return name;
}

Status MakeFolders(acquisition::Store& store, const std::string& name) {
  size_t at = 0;
  while (true) {
    at = name.find('/', at + 1);
    if (auto s = store.MakeFolder(name.substr(0, at)); !s) return s;
    if (at == std::string::npos) return {};
  }
}

std::set<std::string> DeviceFolders(adb::ADB& adb, const std::string& folder) {
  auto out = adb.Shell({"find", adb::shellQuote(folder), "-type", "d", "2>", "/dev/null"});
  std::set<std::string> folders;
  for (auto& line : Split(out.text, '\n')) folders.insert(std::move(line));
  return folders;
}

bool Unreadable(adb::ADB& adb, const std::string& path) {
  auto out = adb.Shell({"[", "-r", adb::shellQuote(path), "] || echo denied"});
  return out && out.text == "denied";
}

}  // namespace kestrel::modules
