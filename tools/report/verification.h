// The report's check of an acquisition folder: the very check kestrel-verify
// makes (its folder check, run in this process with the same rules and no
// options), read back line by line as kestrel-verify prints it, so that the
// page says exactly what the command says and nothing it did not check.
//
// Memory stays bounded whatever the folder holds: the lines of files that
// match are only counted, and of every other kind of finding the first
// kFindingCap are kept and the rest counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrel::report {

struct Verification {
  // The list the check went by, as kestrel-verify chooses it.
  enum class List {
    kSums,      // SHA256SUMS: a finished run
    kJournal,   // SHA256SUMS.journal: a run that did not finish
    kHashList,  // hashes.csv alone (an earlier kestrel's folder, or SHA256SUMS removed)
  };
  List list = List::kHashList;
  // 0: verified, 1: the verification failed, 2: no check could be made (no
  // list at all, or an unreadable one); kestrel-verify's exit status.
  int status = 2;
  // kestrel-verify's closing line ("Verified: ...", "Verification FAILED:
  // ..."), or why no check could be made.
  std::string verdict;
  // "Custody digest (SHA-256 of SHA256SUMS): <hex>", when the check gave one.
  std::string custody;

  struct Finding {
    std::string kind;      // "changed", "missing", "unlisted", "note", ...
    std::string text;      // as kestrel-verify prints it (names already escaped as text)
    bool problem = false;  // it fails the verification
  };
  // Every line but those of files that match, in the order printed, up to
  // kFindingCap of each kind.
  std::vector<Finding> findings;
  // Findings past the cap, by kind.
  std::map<std::string, uint64_t> left_off;
  // Files whose digest matched ("ok" lines, "intact" for a journal).
  uint64_t matched = 0;
};

inline constexpr size_t kFindingCap = 500;

// Checks `folder` (an absolute path) as `kestrel-verify FOLDER` does.
Verification VerifyFolder(const std::string& folder);

// The kestrel-verify executable to advise: the one beside the running
// program, else the one found on PATH, as an absolute path; empty when there
// is none.
std::string VerifyExecutable();

}  // namespace kestrel::report
