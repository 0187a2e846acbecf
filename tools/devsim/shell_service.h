// The services that run a command in the device's shell: "shell:" and
// "exec:" (raw; standard error merged into the output, as adbd does),
// "shell,v2,...:" (standard error apart, for the shell protocol) and
// "backup:" (`bu backup ...`).
#pragma once

#include "sandbox.h"
#include "service.h"

namespace devsim {

// Starts spec.command in the sandbox: on a terminal when spec.pty, otherwise
// on pipes (a pipe of its own for standard error under shell,v2).
ServiceProcess StartShell(const Sandbox& sandbox, const ServiceSpec& spec);

}  // namespace devsim
