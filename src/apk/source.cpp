#include "apk/source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace kestrel::apk {

Result<std::string> Source::Read(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  if (auto st = ReadAt(offset, out.data(), n); !st) return std::unexpected(st.error());
  return out;
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  auto file = platform::File::Open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  auto st = file->Stat();
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return Failf("{} is not a regular file", path);
  const auto size = static_cast<uint64_t>(st->st_size);
  return std::unique_ptr<FileSource>(new FileSource(std::move(*file), size));
}

Status FileSource::ReadAt(uint64_t offset, void* buf, size_t n) const {
  if (offset > size_ || n > size_ - offset) return Fail("read past the end of the file");
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto got = file_.ReadAt(p, n, offset);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return Fail("unexpected end of file");
    p += *got;
    n -= *got;
    offset += *got;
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
