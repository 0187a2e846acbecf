/*
 * Starts a command in the sandbox's shell and hands the near ends of its descriptors back as a
 * ServiceProcess. A spec with pty set gets one terminal for all three standard streams; any other
 * gets pipes, with a separate one for standard error under kShellV2.
 */
#include "shell_service.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "protocol.h"

namespace devsim {
namespace {

ServiceProcess StartOnTerminal(const Sandbox& sandbox, const ServiceSpec& spec) {
  ServiceProcess proc;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return proc;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  proc.pid = sandbox.Shell(spec.command, slave, slave, slave, Sandbox::Terminal::kPty, spec.term);
  close(slave);
  proc.pty = master;
  proc.outs.push_back({master, kShellStdout});
  // A duplicate, so that input and output can be closed separately: closing in_fd leaves the
  // master readable through outs.
  proc.in_fd = dup(master);
  return proc;
}

ServiceProcess StartOnPipes(const Sandbox& sandbox, const ServiceSpec& spec) {
  ServiceProcess proc;
  int out[2], in[2], err[2] = {-1, -1};
  bool ok = pipe2(out, O_CLOEXEC) == 0 && pipe2(in, O_CLOEXEC) == 0;
  if (ok && spec.kind == Kind::kShellV2) ok = pipe2(err, O_CLOEXEC) == 0;
  if (!ok) return proc;
  fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  proc.pid = sandbox.Shell(spec.command, in[0], out[1], err[1] >= 0 ? err[1] : out[1]);
  // The child's ends are closed here; while a copy of out[1] stayed open in this process, reading
  // out[0] would never reach end of file.
  close(in[0]);
  close(out[1]);
  proc.outs.push_back({out[0], kShellStdout, true});
  if (err[1] >= 0) {
    close(err[1]);
    proc.outs.push_back({err[0], kShellStderr, true});
  }
  proc.in_fd = in[1];
  return proc;
}

}  // namespace

ServiceProcess StartShell(const Sandbox& sandbox, const ServiceSpec& spec) {
  return spec.pty ? StartOnTerminal(sandbox, spec) : StartOnPipes(sandbox, spec);
}

}  // namespace devsim
