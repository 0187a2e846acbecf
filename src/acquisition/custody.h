// The end of a run's proof: SHA256SUMS over everything the run made, the
// examiner's signature over it, and the custody digest, which the examiner
// writes on the custody form (it cannot be inside the files it covers, so it
// reaches the console only).
#pragma once

#include <string>

#include "acquisition/acquisition.h"
#include "acquisition/signer.h"
#include "util/error.h"

namespace kestrel::acquisition {

// Writes SHA256SUMS (folder: in the folder, then the journal goes; archive:
// as its last entry) and, with `signer`, SHA256SUMS.sig after it. Sets the
// acquisition's checksumsSha256.
Status WriteCustody(Acquisition& acq, Signer* signer);

// Signs the file at `path` (the encrypted archive) into "<path>.sig" beside
// it, and notes that file in the acquisition.
Status SignBeside(Acquisition& acq, Signer& signer, const std::string& path);

}  // namespace kestrel::acquisition
