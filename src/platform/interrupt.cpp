/*
 * Turns SIGINT into one process-wide flag, set by the handler and read through Interrupted.
 */
#include "platform/interrupt.h"

#include <atomic>

namespace kestrel::platform {
namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted.store(true); }

}  // namespace

InterruptCatch::InterruptCatch() {
  // Cleared before the handler goes in, so an interrupt from an earlier catch does not count.
  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &previous_);
}

InterruptCatch::~InterruptCatch() { ::sigaction(SIGINT, &previous_, nullptr); }

bool InterruptCatch::Interrupted() const { return g_interrupted.load(); }

}  // namespace kestrel::platform
