// Verifying an acquisition folder.
//
// A finished run leaves SHA256SUMS (every file the run created, with its
// SHA-256, names relative to the folder): each line's file is hashed again,
// the hash list hashes.csv must agree with it, and the run's records
// (acquisition.json, run.json, hashes.csv) must be among its files. Files
// the list does not name (the examiner's own, in a reused folder) are told,
// or fail the check with Others::kFail. The custody digest is the SHA-256 of
// SHA256SUMS; SHA256SUMS.sig is the examiner's signature over it.
//
// A run that did not finish leaves SHA256SUMS.journal instead: the files it
// names are proven intact or not, the others were still being written, and
// the check fails.
//
// A folder with neither (an earlier kestrel's) is checked against hashes.csv
// alone, and the closing line says that nothing vouches for that list.
//
// hashes.csv's paths begin with the acquisition's storage path (the key
// "storage_path" of acquisition.json, cleaned), which is stripped, whatever
// the folder is called now; a streaming run's list (acquisition.json's
// "streaming_mode" true) names the archive's entries as they are, so the
// folder an archive was unpacked into verifies as it stands. Symbolic links are reported and never followed;
// no line of any list can make the check open anything outside the folder.
#pragma once

#include <string>

#include "options.h"
#include "report.h"

namespace kestrel::verify {

enum class Outcome {
  kVerified = 0,  // every record holds and nothing is unlisted
  kFailed = 1,    // changed, missing, unlisted or unreadable evidence
  kUnusable = 2,  // the check could not be made (no readable hash list)
};

Outcome CheckFolder(const std::string& folder, const Options& options, Report& report);

}  // namespace kestrel::verify
