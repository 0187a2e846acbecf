// The file transfer service ("sync:") of the device side: STAT, STA2, LST2,
// LIST, RECV, SEND, DONE, QUIT. Runs inside the sandbox, on one descriptor
// that carries the raw sync byte stream both ways.
#pragma once

#include <cstddef>

#include "sandbox.h"
#include "service.h"

namespace devsim {

// Reads or writes exactly n bytes, retrying on EINTR; false on end of
// stream or error.
bool ReadFull(int fd, void* buf, size_t n);
bool WriteFull(int fd, const void* buf, size_t n);

// Serves sync requests on fd until QUIT, end of stream or a protocol error.
// Returns the exit status for the serving process.
int ServeSync(int fd);

// Starts ServeSync in the sandbox on one end of a socket pair; the other end
// is both the output and the input of the returned process.
ServiceProcess StartSync(const Sandbox& sandbox);

}  // namespace devsim
