// The services a host may OPEN on this phone, by name, and the device process
// that serves one: "shell:", "shell,v2,...:", "exec:", "sync:", "backup:".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace devsim {

enum class Kind { kShellRaw, kShellV2, kExec, kSync, kBackup };

struct ServiceSpec {
  Kind kind;
  std::string command;
  bool pty = false;           // a terminal instead of pipes
  std::string term = "dumb";  // $TERM of the shell
};

// Maps a service name to what serves it; false for services this phone lacks.
bool ParseService(const std::string& name, ServiceSpec& spec);

// Appends "KIND<tab>NAME" to the service log (--services), one line per
// stream the host opens, refused ones included (kind "other", spec null).
void NoteService(const Config& config, const ServiceSpec* spec, const std::string& name);

// A started device process as a stream sees it: the descriptors it reads
// output from (each with the shell-protocol id its bytes carry), the one it
// writes the host's input to, and the terminal's master side when there is
// one (also among `outs`). `pid` is negative when the start failed; the
// descriptors that were opened are still listed, for the caller to close.
struct ServiceProcess {
  struct Out {
    int fd;
    uint8_t id;
    bool pipe = false;  // a pipe: its bytes can be spliced into the link
  };
  pid_t pid = -1;
  std::vector<Out> outs;
  int in_fd = -1;
  int pty = -1;
};

}  // namespace devsim
