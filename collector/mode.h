// The text form of a file's type and permission bits.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrel::collector {

// Type and special letters in the fixed order "dalTLDpSugct?" (each only when
// it applies, a single "-" when none does), then nine permission characters
// rwx for owner, group and others. On Linux the letters that occur are d
// (folder), L (symbolic link), D (device; a character device adds c),
// p (named pipe), S (socket), u (set-user-ID), g (set-group-ID) and t
// (sticky). Examples: 0100644 -> "-rw-r--r--", 0104755 -> "urwxr-xr-x",
// 020666 -> "Dcrw-rw-rw-".
std::string ModeText(mode_t mode);

}  // namespace kestrel::collector
