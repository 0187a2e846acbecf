// How kestrel-verify reads what it is given: only regular files, opened
// without waiting on a FIFO, and only up to a stated size or line length, so
// that a FIFO, a device or a giant line can neither stall the check nor grow
// its memory. Every limit is far above what kestrel writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::verify {

// Whether a symbolic link in the last component is followed: the files of an
// acquisition never are; a key file the examiner names may be a link.
enum class Links { kFollow, kRefuse };

// Opens `path` for reading; anything but a regular file is refused with
// "<path> is not a regular file".
Result<platform::File> OpenRegular(const std::string& path, Links links);

// The whole content of a regular file, refused when it is larger than
// `limit` bytes ("<path> is larger than <limit>").
Result<std::string> ReadRegular(const std::string& path, size_t limit, Links links);

// "16 MiB", "64 KiB": a limit as the messages name it.
std::string SizeText(size_t bytes);

// Splits a stream into lines of at most `limit` bytes (the line feed not
// counted), reading in blocks: memory stays within one block and one line.
class LineReader {
 public:
  LineReader(Reader& src, size_t limit) : src_(src), limit_(limit) {}
  // The next line, without its line feed; nullopt at the end. A last line
  // without a line feed is returned with terminated() false. A line longer
  // than the limit is an error "line N is longer than <limit>".
  Result<std::optional<std::string_view>> Next();
  // Whether the line returned last ended with a line feed.
  bool terminated() const { return terminated_; }
  // The number of the line returned last, from 1.
  size_t line() const { return line_; }

 private:
  Reader& src_;
  size_t limit_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool terminated_ = true;
  size_t line_ = 0;
  std::string current_;
};

}  // namespace kestrel::verify
