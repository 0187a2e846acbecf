// Verifying an encrypted archive (<uuid>.zip.age) in one read, with nothing
// written to disk: the age layer is decrypted as a stream, the ZIP entries
// are read front to back (CRC-32 and sizes against each data descriptor),
// each entry's SHA-256 is checked against the manifest inside the archive
// (its last file entry, hashes.csv, whose paths are the entry names), the
// central directory against the entries read, and the whole file's SHA-256
// against the sidecar "<archive>.sha256" when there is one.
//
// A damaged or cut archive is reported entry by entry: every entry read
// before the damage is named as intact, then the damaged one.
#pragma once

#include <string>

#include "folder_check.h"
#include "report.h"

namespace kestrel::verify {

Outcome CheckArchive(const std::string& archive, const std::string& identity_file, Report& report);

}  // namespace kestrel::verify
