// The report of one acquisition folder: one self-contained HTML page (inline
// CSS, inline SVG, no script, nothing fetched).
#pragma once

#include <cstdint>
#include <string>

namespace kestrel::report {

// Reads the folder and returns the page. `now` (seconds since the epoch)
// stands in for the acquisition's start when no record gives it, and is
// shown as the time the report was made.
std::string BuildReport(const std::string& folder, int64_t now);

}  // namespace kestrel::report
