// Protecting a finished folder acquisition: the hash list (hashes.csv, the
// SHA-256 of every file, each file made read-only).
#pragma once

#include <string>

#include "acquisition/acquisition.h"
#include "util/error.h"

namespace kestrel::acquisition {

// Lower-case hexadecimal SHA-256 of a file's content, streamed.
Result<std::string> FileSHA256(const std::string& path);

// Writes hashes.csv: one "path,sha256" record per entry below the folder
// that is not a folder, in lexical walk order. A file that cannot be hashed
// is logged and skipped; only a failure to create hashes.csv is returned.
Status HashFiles(Acquisition& acq);

// A CSV field, quoted when it holds a comma, a quote, CR or LF, or begins
// with white space.
std::string CsvField(std::string_view field);

}  // namespace kestrel::acquisition
