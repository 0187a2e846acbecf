#include "file_record.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "json/json.h"
#include "mime.h"
#include "mode.h"
#include "util/utf8.h"

namespace kestrel::collector {

bool IsHashExcluded(std::string_view path) {
  return path.starts_with("/proc/") || path.starts_with("/sys/") || path.starts_with("/system/");
}

namespace {

// Opens without following a final link, without waiting for a writer (a
// file swapped for a pipe after the walk looked at it) and, when the caller
// owns the file or is privileged, without touching its access time.
int OpenForReading(const std::string& path) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), flags);
  return fd;
}

// The digests and MIME type of the whole content, read from the start to
// the end in chunks of `scratch`'s size; nothing when a read fails.
std::optional<ContentInfo> ReadOnce(int fd, std::vector<char>& scratch) {
  MultiDigest digest;
  std::string head;
  for (off_t offset = 0;;) {
    ssize_t n = pread(fd, scratch.data(), scratch.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    offset += n;
    if (head.size() < kMimeHeadSize)
      head.append(scratch.data(), std::min(static_cast<size_t>(n), kMimeHeadSize - head.size()));
    digest.Update(scratch.data(), static_cast<size_t>(n));
  }
  return ContentInfo{digest.Finish(), MimeType(head)};
}

}  // namespace

std::optional<ContentInfo> ReadContent(const std::string& path, const struct stat& expected,
                                       std::vector<char>& scratch) {
  if (!S_ISREG(expected.st_mode)) return std::nullopt;
  const int fd = OpenForReading(path);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != expected.st_dev ||
      st.st_ino != expected.st_ino) {
    close(fd);
    return std::nullopt;
  }
  // A regular file after all: back to ordinary blocking reads, so that no
  // file system can answer "try again" in the middle of the content.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (scratch.empty()) scratch.resize(64 * 1024);
  // A file written to while it is read gives digests of no state it was
  // ever in: such a read is tried once more, and when the file changes
  // again its digests are left out rather than reported.
  std::optional<ContentInfo> result;
  for (int attempt = 0; attempt < 2; ++attempt) {
    result = ReadOnce(fd, scratch);
    struct stat after;
    if (!result || fstat(fd, &after) != 0) {
      result.reset();
      break;
    }
    if (after.st_size == st.st_size && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        after.st_mtim.tv_nsec == st.st_mtim.tv_nsec)
      break;
    result.reset();
    st = after;
  }
  close(fd);
  return result;
}

std::string SelinuxContext(const std::string& path) {
  std::string value(256, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t n = getxattr(path.c_str(), "security.selinux", value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      while (!value.empty() && value.back() == '\0') value.pop_back();
      return value;
    }
    if (errno != ERANGE) break;
    // Larger than the buffer: ask for the size and try again (it may change
    // in between, hence the bounded retries).
    n = getxattr(path.c_str(), "security.selinux", nullptr, 0);
    if (n <= 0) break;
    value.assign(static_cast<size_t>(n), '\0');
  }
  return {};
}

namespace {

// The name's bytes in hex when JSON text cannot carry them (bytes that are
// not UTF-8 are written as U+FFFD); empty otherwise.
std::string PathHex(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    uint32_t rune = 0;
    size_t n = DecodeUtf8(path, i, rune);
    if (n == 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char c : path) {
        hex += kHex[c >> 4];
        hex += kHex[c & 0x0F];
      }
      return hex;
    }
    i += n;
  }
  return {};
}

}  // namespace

std::string FileRecordLine(const FileJob& job, std::vector<char>& scratch) {
  std::optional<ContentInfo> content;
  if (job.hash && !IsHashExcluded(job.path)) content = ReadContent(job.path, job.st, scratch);
  const Digests empty;
  const Digests& d = content ? content->digests : empty;

  std::string out;
  json::Writer w(out);
  w.BeginObject().Field("path", job.path);
  if (std::string hex = PathHex(job.path); !hex.empty()) w.Field("path_hex", hex);
  w.Field("size", static_cast<int64_t>(job.st.st_size))
      .Field("mode", ModeText(job.st.st_mode))
      .Field("user_id", static_cast<uint64_t>(job.st.st_uid))
      .Field("group_id", static_cast<uint64_t>(job.st.st_gid))
      .Field("changed_time", static_cast<int64_t>(job.st.st_ctim.tv_sec))
      .Field("modified_time", static_cast<int64_t>(job.st.st_mtim.tv_sec))
      .Field("access_time", static_cast<int64_t>(job.st.st_atim.tv_sec))
      .Field("error", "")
      .Field("context", SelinuxContext(job.path))
      .Field("md5", d.md5)
      .Field("sha1", d.sha1)
      .Field("sha256", d.sha256)
      .Field("sha512", d.sha512)
      .Field("mime_type", content ? content->mime_type : std::string())
      .EndObject();
  out += '\n';
  return out;
}

}  // namespace kestrel::collector
