// Wireless debugging pairing: before a phone with Android 11 or later lets a
// workstation connect over the network for the first time, the two are
// paired with the six-digit code that the phone shows ("Pair device with
// pairing code"). The phone shows the pairing address (HOST:PORT) beside the
// code, and the address to connect to afterwards ("IP address & Port") on
// the Wireless debugging screen itself: the two ports differ.
//
// The code is a secret for as long as the phone's dialog is open: it is
// never logged, never written to the record, never shown, and reaches adb on
// its standard input (adb asks for it there when its command line holds
// none), not on a command line that every user of the workstation can read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adb/adb.h"
#include "cli/options.h"
#include "util/error.h"

namespace kestrel::cli {

// The complaint about the pairing options (an option error), or nothing when
// they fit together: -pair needs HOST:PORT and the connect address (-c, which
// may be ":PORT" for the pairing host); -pair-code is six digits, and it and
// -pair-code-file come only with -pair, one of them at most.
std::optional<std::string> PairingComplaint(const Options& options);

// The address for `adb connect`: -c as given, or, when it is ":PORT", the
// host of -pair with that port.
std::string ConnectAddress(const Options& options);

// True for six ASCII digits.
bool IsPairingCode(std::string_view code);

// Where a pairing code that the options do not give is asked for.
struct CodeSource {
  bool terminal = false;  // standard input is a terminal
  // Asks for one line with the echo off (nothing: the input ended).
  std::function<Result<std::optional<std::string>>()> read_hidden;
  std::function<void(std::string_view)> show;  // the prompt and complaints
};

// The real source: standard input, when it is a terminal; the prompt on
// standard output.
CodeSource TerminalCodeSource();

// The pairing code: -pair-code, the first line of -pair-code-file, or asked
// without echo on the terminal (again after an entry that is not six
// digits). Fails (an option error) when it cannot be had: no terminal, a
// file that cannot be read or holds no code, the input ended. No failure
// holds the code or what was typed.
Result<std::string> PairingCode(const Options& options, const CodeSource& source);

// The host and port adb paired with, from its answer to `pair`
// ("Successfully paired to HOST:PORT [guid=...]"); any other answer is the
// failure, with adb's words (the prompt it printed taken off).
Result<std::string> PairedAddress(std::string_view answer);

// Runs `adb pair ADDRESS` with `code` on adb's standard input and reads its
// answer: adb exits 0 also when the pairing failed, so the answer decides.
// The code never appears in what it logs or returns.
Status Pair(adb::ADB& adb, const std::string& address, const std::string& code);

// How the phone was reached, for the record: "tls-paired" after -pair (or a
// serial of adb's paired-service form), "tcp" for a HOST:PORT serial (-c),
// adb's other network forms and the emulator, "usb" otherwise. Taken from
// the serial in force, so -s naming a USB phone beside -c is "usb".
std::string Transport(const Options& options, std::string_view serial);

}  // namespace kestrel::cli
