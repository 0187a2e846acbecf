// case.jsonld: the acquisition as a CASE 1.4 / UCO 1.4 JSON-LD graph, for
// the tools that read investigations in that standard. One investigative
// action, with the run's start and end, whose instrument is kestrel as
// configured for the run (its version and options), whose performer is the
// examiner, whose object is the phone (its manufacturer, model, serial and
// Android version), and whose results are the files of the acquisition as
// they stand when the graph is written: name, path, size, time and SHA-256
// of each. With a case identifier the action is part of an investigation of
// that name; with an evidence identifier a provenance record names the
// phone as that exhibit.
//
// Files written after the graph (the hash list, and the log when it is
// stored at its end) cannot be among its results.
#pragma once

#include <string>

#include "acquisition/acquisition.h"

namespace kestrel::acquisition {

inline constexpr const char* kCaseExportName = "case.jsonld";

// The graph of `acq` as it stands, the action ending at `ended`.
std::string EncodeCaseExport(const Acquisition& acq, const Timestamp& ended);

// Stores case.jsonld (both stores).
Status StoreCaseExport(Acquisition& acq);

}  // namespace kestrel::acquisition
