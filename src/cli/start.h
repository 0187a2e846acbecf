// Bringing up the device: the optional network connect, then the wait loop
// that retries every few seconds until exactly one device is selected and
// answers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "adb/adb.h"

namespace kestrel::cli {

// Runs `adb connect ADDRESS`; returns the serial in force afterwards: when
// none was requested and adb confirmed the connection, the serial adb named
// ("127.0.0.1" becomes "127.0.0.1:5555"); after a failure, the one given.
std::string Connect(adb::ADB& adb, const std::string& address, const std::string& serial);

// The serial in adb's answer to `connect` ("connected to S", "already
// connected to S"); any other answer ("failed to connect to ...", "unable
// to connect to ...") is the failure, with the answer as its text.
Result<std::string> ConnectedSerial(std::string_view answer);

// Repeats device selection until it succeeds, calling `sleep` between
// attempts. The requested serial stays in force after a failed attempt, so
// the run never falls back to another phone than the one that was named.
void WaitForDevice(adb::ADB& adb, const std::string& serial, const std::function<void()>& sleep);

}  // namespace kestrel::cli
