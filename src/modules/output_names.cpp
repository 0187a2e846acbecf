#include "modules/output_names.h"

#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {

namespace {

bool Unsafe(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\' || c == '%'; }

}  // namespace

std::string SafeName(std::string_view relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(relative.size());
  for (unsigned char c : relative) {
    if (Unsafe(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> NameBelow(std::string_view folder, std::string_view relative) {
  std::string name = platform::CleanPath(std::string(folder) + "/" + SafeName(relative));
  if (!name.starts_with(std::string(folder) + "/")) return std::nullopt;
  return name;
}

std::string Printable(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return Quote(path);
  }
  return std::string(path);
}

Status MakeFolders(acquisition::Store& store, const std::string& name) {
  size_t at = 0;
  while (true) {
    at = name.find('/', at + 1);
    if (auto s = store.MakeFolder(name.substr(0, at)); !s) return s;
    if (at == std::string::npos) return {};
  }
}

bool StoredAsIs(std::string_view folder, std::string_view relative, std::string_view name) {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return name == std::string(folder) + "/" + std::string(relative);
}

}  // namespace kestrel::modules
