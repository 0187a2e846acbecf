// Protecting a finished folder acquisition: the hash list (hashes.csv, the
// SHA-256 of every file the run made, each made read-only), and, when
// key.txt lies beside the executable, secure storage: what the run made in
// the folder packed into a ZIP archive that is encrypted with age for that
// key as it is written ("<uuid>.zip.age", with its SHA-256 beside it in
// "<uuid>.zip.age.sha256"), then the run's files removed. No plaintext
// archive ever reaches the disk, and nothing is removed before the
// encrypted file is complete and on disk.
#pragma once

#include <string>

#include "acquisition/acquisition.h"
#include "crypto/key_text.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::acquisition {

// Lower-case hexadecimal SHA-256 of a file's content, streamed.
Result<std::string> FileSHA256(const std::string& path);

// Writes the hash list through the store: hashes.csv with one
// "path,sha256" record per file the run made, written last.
Status HashFiles(Acquisition& acq);

// Packs and encrypts the folder when the key file of the acquisition's key
// location lies there (key.txt beside the executable when it has none);
// does nothing without it or in streaming mode.
Status StoreSecurely(Acquisition& acq);
// The same with key.txt and the output files in `folder` (for tests).
Status StoreSecurelyIn(Acquisition& acq, const std::string& folder);
// The same with the key file and the output folder of `key`.
Status StoreSecurelyIn(Acquisition& acq, const crypto::KeyLocation& key);

// True when a key file lies where secure storage looks for one (its content
// unchecked).
bool SecureStorageAsked(const Acquisition& acq);

// Secure storage was asked for (a key file lies where the run looks for
// one) and the folder stays unencrypted: says so in the folder itself, in
// "secure-storage.txt" (`what` says why), which a second pass of the hash
// list covers. Failures are logged at ERROR.
void RecordUnencrypted(Acquisition& acq, std::string_view what);

// Writes a ZIP archive of what `ledger` records below `folder` into `out`:
// a "name/" entry per recorded folder, Deflate-compressed files with their
// modification times and mode bits, in walk order. An entry that is no
// longer a regular file (a link put in its place) is skipped with an ERROR.
Status WriteZip(const std::string& folder, const Ledger& ledger, Writer& out);

}  // namespace kestrel::acquisition
