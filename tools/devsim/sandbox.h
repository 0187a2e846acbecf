// Processes of the simulated phone.
//
// Each device process is forked from the simulator and enters its own mount
// namespace (plus a user namespace when the simulator is not root), where the
// run folder becomes "/" with the host's /proc and /dev bound in. It then runs
// as the shell user (uid 2000) without capabilities, so the device's file
// modes apply as they would to adbd's shell. Device processes never see the
// host's file system beyond /proc and /dev, and can write only into the run
// folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "profile.h"

namespace devsim {

class Sandbox {
 public:
  explicit Sandbox(const RunFolder& run);

  // Runs "/system/bin/sh -c command" (an interactive shell when command is
  // empty) with the given descriptors as its standard streams. With a
  // terminal, in is the terminal's slave side and becomes the controlling
  // terminal of a new session. term is $TERM. Returns the child's pid, which
  // also leads its own process group; -1 on failure.
  enum class Terminal { kNone, kPty };
  pid_t Shell(const std::string& command, int in, int out, int err,
              Terminal terminal = Terminal::kNone, const std::string& term = "dumb") const;

  // Forks a child inside the sandbox that calls fn(fd) and exits with its
  // result; fd is the only descriptor the child keeps besides 0-2.
  pid_t Serve(int fd, const std::function<int(int)>& fn) const;

  // Kills every device process, also those left running in the background
  // (at exit). root is the run folder's root.
  static void KillAll(const std::string& root);

 private:
  // In the child: namespaces, mounts, chroot, shell user. Exits on failure.
  void Enter(int err_fd) const;

  std::string root_;
  std::vector<std::string> env_;
  uid_t outer_uid_;
  gid_t outer_gid_;
  bool privileged_;
};

// Waits for a child; returns its status as the shell reports it (128+signal
// for a killed one).
int WaitExit(pid_t pid);

}  // namespace devsim
