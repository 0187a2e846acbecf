// What vouches for an acquisition's list from outside it: the custody
// digest the examiner writes on the custody form (SHA-256 of SHA256SUMS, or
// of the archive file), and the examiner's OpenSSH signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "options.h"
#include "report.h"
#include "ssh_signature.h"

namespace kestrel::verify {

// Says "Custody digest (SHA-256 of <what>): <hex>" and, with -expect,
// compares it.
void ReportCustody(std::string_view what, const std::string& hex, const Options& options,
                   Report& report);

// When there is no custody digest to give (`why`): a failure with -expect.
void ReportNoCustody(std::string_view why, const Options& options, Report& report);

// A detached signature as found beside a file or in an entry.
struct FoundSignature {
  std::string where;  // the file or entry, as shown
  bool present = false;
  std::optional<SshSignature> sig;  // parsed, when present and well formed
  std::string problem;              // why it could not be read or parsed
};

// Reads the signature file at `path`; absent is not a problem here.
FoundSignature ReadSignatureFile(const std::string& path);
FoundSignature ParseSignatureText(std::string where, std::string_view text);

// Reports the signature over `what` (the message whose digest with
// found.sig->hash is `digest`): without -signer a present one is told as
// not checked; with -signer it must be present and hold.
void ReportSignature(const FoundSignature& found, std::string_view what, std::string_view digest,
                     const Options& options, Report& report);

}  // namespace kestrel::verify
