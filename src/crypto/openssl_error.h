// Turns OpenSSL's thread-local error queue into an Error value.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kestrel::crypto {

// "<what>: <OpenSSL's reason>" (or just `what` when the queue is empty); the
// queue is emptied so that a later failure does not report a stale reason.
Error OpenSSLError(std::string_view what);

}  // namespace kestrel::crypto
