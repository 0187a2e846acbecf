// The file transfer service ("sync:") of the device side: STAT, STA2, LST2,
// LIST, RECV, SEND, DONE, QUIT. Runs inside the sandbox, on one descriptor
// that carries the raw sync byte stream both ways.
#pragma once

namespace devsim {

// Serves sync requests on fd until QUIT, end of stream or a protocol error.
// Returns the exit status for the serving process.
int ServeSync(int fd);

}  // namespace devsim
