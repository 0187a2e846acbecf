// What the examiner asked kestrel-verify for, beyond the acquisition itself.
#pragma once

#include <optional>
#include <string>

#include "ssh_signature.h"

namespace kestrel::verify {

// Files in a folder that are not part of the acquisition (the examiner's own
// notes in a reused folder): told, or held against the folder with -strict.
enum class Others { kNote, kFail };

struct Options {
  std::string identity;                // -i: the age identity of an archive
  std::optional<SshPublicKey> signer;  // -signer: whose signature must hold
  std::string expect;                  // -expect: the custody digest, lower-case hex
  Others others = Others::kNote;       // -strict
};

}  // namespace kestrel::verify
