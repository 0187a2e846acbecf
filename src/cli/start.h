// Bringing up the device: the optional network connect, then the wait loop
// that retries every few seconds until exactly one device is selected and
// answers.
#pragma once

#include <functional>
#include <string>

#include "adb/adb.h"

namespace kestrel::cli {

// Runs `adb connect ADDRESS`; returns the serial in force afterwards (the
// address when none was requested and the connect succeeded).
std::string Connect(adb::ADB& adb, const std::string& address, const std::string& serial);

// Repeats device selection until it succeeds, calling `sleep` between
// attempts. The requested serial stays in force after a failed attempt, so
// the run never falls back to another phone than the one that was named.
void WaitForDevice(adb::ADB& adb, const std::string& serial,
                   const std::function<void()>& sleep);

}  // namespace kestrel::cli
