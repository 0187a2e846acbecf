/*
 * Passes each write to platform::WriteAll with the stored descriptor and name.
 */
#include "crypto/fd_writer.h"

#include "platform/files.h"

namespace kestrel::crypto {

Status FdWriter::Write(std::string_view data) { return platform::WriteAll(fd_, data, name_); }

}  // namespace kestrel::crypto
