// Protecting a finished folder acquisition: the hash list (hashes.csv, the
// SHA-256 of every file, each file made read-only), and, when key.txt lies
// beside the executable, secure storage: the folder packed into a ZIP
// archive, encrypted with age for that key as "<uuid>.zip.age", then the ZIP
// archive and the folder deleted. Nothing is deleted before the encrypted
// file is complete.
#pragma once

#include <string>

#include "acquisition/acquisition.h"
#include "crypto/key_text.h"
#include "util/error.h"

namespace kestrel::acquisition {

// Lower-case hexadecimal SHA-256 of a file's content, streamed.
Result<std::string> FileSHA256(const std::string& path);

// Writes hashes.csv: one "path,sha256" record per entry below the folder
// that is not a folder, in lexical walk order. A file that cannot be hashed
// is logged and skipped; only a failure to create hashes.csv is returned.
Status HashFiles(Acquisition& acq);

// Packs and encrypts the folder when key.txt lies beside the executable;
// does nothing without it or in streaming mode.
Status StoreSecurely(Acquisition& acq);
// The same with key.txt and the output files in `folder` (for tests).
Status StoreSecurelyIn(Acquisition& acq, const std::string& folder);
// The same with the key file and the output folder of `key`.
Status StoreSecurelyIn(Acquisition& acq, const crypto::KeyLocation& key);

// A ZIP archive of everything below `folder` (not the folder itself): a
// "name/" entry per sub-folder, Deflate-compressed files with their
// modification times and mode bits. Anything else than a folder or a regular
// file is an error.
Status createZipFile(const std::string& folder, const std::string& zip_path);

// A CSV field, quoted when it holds a comma, a quote, CR or LF, or begins
// with white space.
std::string CsvField(std::string_view field);

}  // namespace kestrel::acquisition
