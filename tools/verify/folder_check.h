// Verifying an acquisition folder against its hashes.csv.
//
// The records' paths begin with the acquisition's storage path (the key
// "storage_path" of acquisition.json, cleaned), which is stripped to find
// each file below the folder, whatever the folder is called now. Every
// record's file is hashed again; every regular file below the folder must be
// listed (hashes.csv itself excepted). Symbolic links are reported and never
// followed; no record can make the check open anything outside the folder.
#pragma once

#include <string>

#include "report.h"

namespace kestrel::verify {

enum class Outcome {
  kVerified = 0,  // every record holds and nothing is unlisted
  kFailed = 1,    // changed, missing, unlisted or unreadable evidence
  kUnusable = 2,  // the check could not be made (no readable hash list)
};

Outcome CheckFolder(const std::string& folder, Report& report);

}  // namespace kestrel::verify
