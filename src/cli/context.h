// What one run of the program holds from its start to its end: where its
// key lies, the runners of its adb commands and the examiner's signer. main makes one RunContext
// and passes it down to the steps that need it, instead of keeping these as
// process globals.
//
// Lifetime. main makes the context before anything that uses it, so it
// outlives every use: the adb handle (which points at `runner`) and the
// acquisition are gone before it is. Its members end in the reverse order
// of their declaration: the device shell session first (the run closes it
// before its final prompt; here it ends at the latest), then the signer's
// agent (stopped by the run before its final prompt, or here when the run
// ended before the acquisition). A fatal error ends the process at once,
// without destructors: the session's adb child and the agent end with the
// program by themselves.
#pragma once

#include <memory>
#include <optional>

#include "acquisition/signer.h"
#include "adb/runner.h"
#include "adb/session.h"
#include "console/prompt.h"
#include "crypto/key_text.h"

namespace kestrel::cli {

struct RunContext {
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // With -key: the named key file, the archive beside the acquisition
  // folder. None: key.txt beside the executable.
  std::optional<crypto::KeyLocation> key;
  // The answers given on the command line; the acquisition takes them.
  console::Answers answers;
  // Signs SHA256SUMS and the encrypted archive when -sign names a key;
  // null otherwise. Unlocked at the start, before any question.
  std::unique_ptr<acquisition::Signer> signer;
  // Every adb command that is not a small device command runs as an adb
  // process of its own.
  adb::ProcessRunner processes;
  // The small device commands share one device shell session; everything
  // else goes to `processes`. The runner of the run's adb handle.
  adb::SessionRunner runner{processes};
};

}  // namespace kestrel::cli
