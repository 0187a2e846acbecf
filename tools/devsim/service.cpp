#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace devsim {

bool ParseService(const std::string& name, ServiceSpec& spec) {
  if (name.starts_with("shell:") || name.starts_with("shell,")) {
    // shell[,ARG...]:COMMAND with ARG one of v2, raw, pty, TERM=...; as adbd,
    // an empty command gets a terminal unless raw is asked for.
    auto colon = name.find(':');
    if (colon == std::string::npos) return false;
    std::string args = name.substr(5, colon - 5);
    spec.command = name.substr(colon + 1);
    spec.kind = Kind::kShellRaw;
    spec.pty = spec.command.empty();
    size_t start = 0;
    while (start < args.size()) {
      size_t comma = args.find(',', start);
      if (comma == std::string::npos) comma = args.size();
      std::string arg = args.substr(start, comma - start);
      if (arg == "v2")
        spec.kind = Kind::kShellV2;
      else if (arg == "raw")
        spec.pty = false;
      else if (arg == "pty")
        spec.pty = true;
      else if (arg.starts_with("TERM="))
        spec.term = arg.substr(5);
      start = comma + 1;
    }
    return true;
  }
  if (name.starts_with("exec:")) {
    spec.kind = Kind::kExec;
    spec.command = name.substr(5);
    return true;
  }
  if (name == "sync:") {
    spec.kind = Kind::kSync;
    return true;
  }
  if (name.starts_with("backup:")) {
    // adb sends each argument quoted and preceded by a blank.
    spec.kind = Kind::kBackup;
    spec.command = "bu backup" + name.substr(7);
    return true;
  }
  return false;
}

// The name is cut at 160 bytes and its control bytes become '?', so that
// every open is exactly one line. One write per line on an O_APPEND
// descriptor: lines of concurrent connections never mix.
void NoteService(const Config& config, const ServiceSpec* spec, const std::string& name) {
  if (config.services_log.empty()) return;
  static const int fd =
      ::open(config.services_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* kind = "other";
  if (spec) {
    switch (spec->kind) {
      case Kind::kShellRaw:
        kind = "shell";
        break;
      case Kind::kShellV2:
        kind = "shell-v2";
        break;
      case Kind::kExec:
        kind = "exec";
        break;
      case Kind::kSync:
        kind = "sync";
        break;
      case Kind::kBackup:
        kind = "backup";
        break;
    }
  }
  std::string line = std::string(kind) + "\t" + name.substr(0, 160);
  for (size_t i = std::strlen(kind) + 1; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) line[i] = '?';
  }
  line += '\n';
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
}

}  // namespace devsim
