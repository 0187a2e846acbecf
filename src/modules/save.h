// Storing results through the acquisition's store. A result name is a file
// name relative to the acquisition folder (or an archive entry name). Text is stored byte for byte;
// structured results as JSON with four blanks of indentation per level and no newline after the
// last bracket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "json/json.h"
#include "util/error.h"

namespace kestrel::modules {

// A structured value: writes itself into the JSON writer. Large values may
// call `flush` between records so the encoded text never piles up in memory.
using JsonValue = std::function<Status(json::Writer& w, const std::function<Status()>& flush)>;

// A list of strings; `null` when the list was never started.
JsonValue StringList(const std::optional<std::vector<std::string>>& list);

Status saveDataToAcquisition(acquisition::Acquisition& acq, const std::string& name,
                             const JsonValue& value);
Status saveStringToAcquisition(acquisition::Acquisition& acq, const std::string& name,
                               std::string_view text);

// For a device command that failed: when its output was cut short, what
// arrived is kept under `name` (it is evidence; the failure says it is
// incomplete). A command that ran and failed, or a cut before any output,
// leaves nothing.
void keepIncomplete(acquisition::Acquisition& acq, const std::string& name, const Error& error,
                    std::string_view text);

}  // namespace kestrel::modules
