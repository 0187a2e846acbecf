// Bringing up the device: the optional network connect, then the wait loop
// that retries every few seconds until exactly one device is selected and
// answers. A phone that the examiner named (with a serial or a network
// address) is the phone acquired, or none: the loop never falls back to
// another attached phone.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "adb/adb.h"
#include "platform/lock.h"

namespace kestrel::cli {

// The pause between two tries of the wait (the sleep that main gives it).
inline constexpr std::chrono::seconds kRetryInterval{5};

// Runs `adb connect ADDRESS` and returns the serial adb attached
// ("127.0.0.1" becomes "127.0.0.1:5555"), also when the phone still asks for
// authorization (which it says); adb's answer is the failure otherwise.
Result<std::string> Connect(adb::ADB& adb, const std::string& address);

// The serial in adb's answer to `connect` ("connected to S", "already
// connected to S", "failed to authenticate to S"); any other answer
// ("failed to connect to ...", "unable to connect to ...") is the failure,
// with the answer as its text.
Result<std::string> ConnectedSerial(std::string_view answer);

// Repeats device selection until it succeeds, calling `sleep` between
// attempts. With `connect`, `adb connect` runs first and is repeated until
// it succeeds (and again when the phone drops out of the device list); its
// serial is the one in force unless `serial` names one. The requested serial
// stays in force after a failed attempt.
//
// Each failure is said once, when it comes (and again when it comes back
// after another one); no phone at all is said with what to check. Its
// repeats are quiet: a count on the terminal's status line, and one
// reminder line every sixty tries.
void WaitForDevice(adb::ADB& adb, const std::string& serial, const std::string& connect,
                   const std::function<void()>& sleep);

// Holds the phone `serial` for this run alone among the runs of this user on
// this workstation (a lock file named after the serial's bytes in hex, in the
// runtime folder): two runs against one phone would share its scratch names
// and the one would remove what the other still reads. Fails with a message
// for the examiner when another run holds the phone.
Result<platform::SharedLock> HoldDevice(const std::string& serial);

}  // namespace kestrel::cli
