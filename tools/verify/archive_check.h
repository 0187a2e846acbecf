// Verifying an encrypted archive (<uuid>.zip.age) in one read, with nothing
// written to disk: the age layer is decrypted as a stream, the ZIP entries
// are read front to back (CRC-32 and sizes against each data descriptor),
// each entry's SHA-256 is checked against SHA256SUMS inside the archive (its
// last file entry but for SHA256SUMS.sig; an earlier kestrel's archive has
// only hashes.csv, its last file entry), hashes.csv against the entries, the
// central directory against the entries read, and the whole file's SHA-256
// against the sidecar "<archive>.sha256" when there is one. The custody
// digest is the SHA-256 of the archive file; "<archive>.sig" is the
// examiner's signature over its bytes, and the entry SHA256SUMS.sig over the
// entry SHA256SUMS.
//
// A damaged or cut archive is reported entry by entry: every entry read
// before the damage is named as intact, then the damaged one.
#pragma once

#include <string>

#include "folder_check.h"
#include "options.h"
#include "report.h"

namespace kestrel::verify {

Outcome CheckArchive(const std::string& archive, const Options& options, Report& report);

}  // namespace kestrel::verify
