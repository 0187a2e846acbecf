// Catching Ctrl+C for a while: from the construction of an InterruptCatch
// until its destruction, SIGINT no longer ends the program; the first one
// sets the catch's flag, later ones are absorbed. The handling in force
// before comes back when the catch ends.
#pragma once

#include <signal.h>

namespace kestrel::platform {

class InterruptCatch {
 public:
  InterruptCatch();
  ~InterruptCatch();
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

  // True once an interrupt arrived during the catch.
  bool Interrupted() const;

 private:
  struct sigaction previous_ {};
};

}  // namespace kestrel::platform
