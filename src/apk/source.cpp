#include "apk/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel::apk {

Result<std::string> Source::Read(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  if (auto st = ReadAt(offset, out.data(), n); !st) return std::unexpected(st.error());
  return out;
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error::FromErrno("stat " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("{} is not a regular file", path);
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

Status FileSource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  if (offset > size_ || n > size_ - offset) return Fail("read past the end of the file");
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", errno));
    }
    if (got == 0) return Fail("unexpected end of file");
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return {};
}

Status MemorySource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  if (offset > data_.size() || n > data_.size() - offset)
    return Fail("read past the end of the data");
  std::memcpy(buf, data_.data() + offset, n);
  return {};
}

}  // namespace kestrel::apk
