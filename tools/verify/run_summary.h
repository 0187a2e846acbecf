// What the run record (run.json) says about how the run ended: whether a
// signal interrupted it, and each module's status. The verification's
// closing line says it, so that a sound but incomplete acquisition is never
// taken for a whole one. The record is read as a stream of JSON events:
// only these few values are kept, whatever else it holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kestrel::verify {

inline constexpr std::string_view kRunRecord = "run.json";

struct RunSummary {
  struct Module {
    std::string name;
    std::string status;  // completed, failed, incomplete, skipped, interrupted
  };
  bool interrupted = false;
  std::string signal;  // "SIGINT", or empty when the record names none
  std::vector<Module> modules;
  bool has_modules = false;  // the record has a "modules" list
};

Result<RunSummary> ParseRunSummary(std::string_view json);

// How the run ended, as the closing line says it: "the run finished and
// every module completed", "the run finished, but not every module
// completed: bugreport failed, logs incomplete", "the run was interrupted
// (SIGINT): ...".
std::string Completeness(const RunSummary& run);

}  // namespace kestrel::verify
