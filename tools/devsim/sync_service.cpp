/*
 * Answers file requests over one socket. StartSync creates a socket pair and has the sandbox run
 * ServeSync on one end. ServeSync reads an eight-byte header and a path, then hands over to the
 * function for that id, which writes its whole reply before the next request is read. True from
 * such a function means that the byte stream stands at the start of a new request, even if the
 * file operation failed; false ends the session.
 */
#include "sync_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol.h"

namespace devsim {
namespace {

// Packs the characters so that they come out in reading order when stored with the low byte first:
// "STAT" becomes 0x54415453. The array size of 5 includes the terminating null and rejects names
// of any other length at compile time.
constexpr uint32_t Id(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t kStat = Id("STAT"), kSta2 = Id("STA2"), kLst2 = Id("LST2"), kList = Id("LIST"),
                   kRecv = Id("RECV"), kSend = Id("SEND"), kDent = Id("DENT"), kDone = Id("DONE"),
                   kData = Id("DATA"), kOkay = Id("OKAY"), kFail = Id("FAIL"), kQuit = Id("QUIT");
constexpr size_t kSyncDataMax = 64 * 1024;
constexpr size_t kMaxPath = 1024;

}  // namespace

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteFull(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

namespace {

// Gathers a reply in memory so that it leaves in one write, with a fixed byte order and no struct
// padding.
class Buf {
 public:
  Buf& U32(uint32_t v) {
    unsigned char b[4];
    StoreLe32(b, v);
    data_.append(reinterpret_cast<char*>(b), 4);
    return *this;
  }
  Buf& U64(uint64_t v) {
    U32(uint32_t(v));
    return U32(uint32_t(v >> 32));
  }
  Buf& Str(const std::string& s) {
    data_ += s;
    return *this;
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

bool SendFail(int fd, const std::string& why) {
  Buf b;
  b.U32(kFail).U32(uint32_t(why.size())).Str(why);
  return WriteFull(fd, b.data().data(), b.data().size());
}

// This reply has no error field: a failed lstat is sent as mode, size and time all zero. Size and
// time are cut to 32 bits; DoStat2 sends 64.
bool DoStat(int fd, const std::string& path) {
  struct stat st {};
  Buf b;
  b.U32(kStat);
  if (lstat(path.c_str(), &st) != 0) {
    b.U32(0).U32(0).U32(0);
  } else {
    b.U32(st.st_mode).U32(uint32_t(st.st_size)).U32(uint32_t(st.st_mtime));
  }
  return WriteFull(fd, b.data().data(), b.data().size());
}

bool DoStat2(int fd, uint32_t id, const std::string& path) {
  struct stat st {};
  // LST2 describes a symbolic link itself, STA2 the file it points to.
  int rc = id == kLst2 ? lstat(path.c_str(), &st) : stat(path.c_str(), &st);
  Buf b;
  b.U32(id).U32(rc == 0 ? 0 : uint32_t(errno));
  if (rc != 0) st = {};
  b.U64(st.st_dev).U64(st.st_ino).U32(st.st_mode).U32(uint32_t(st.st_nlink));
  b.U32(st.st_uid).U32(st.st_gid).U64(uint64_t(st.st_size));
  b.U64(uint64_t(st.st_atime)).U64(uint64_t(st.st_mtime)).U64(uint64_t(st.st_ctime));
  return WriteFull(fd, b.data().data(), b.data().size());
}

bool DoList(int fd, const std::string& path) {
  DIR* d = opendir(path.c_str());
  // A directory that cannot be opened is answered with DONE alone, not with FAIL.
  if (d) {
    Buf b;
    while (dirent* de = readdir(d)) {
      std::string full = path + "/" + de->d_name;
      struct stat st;
      // An entry can vanish between readdir and lstat; it is left out and the listing goes on.
      if (lstat(full.c_str(), &st) != 0) continue;
      std::string name = de->d_name;
      b.U32(kDent).U32(st.st_mode).U32(uint32_t(st.st_size)).U32(uint32_t(st.st_mtime));
      b.U32(uint32_t(name.size())).Str(name);
      // Sending in batches bounds the memory a large directory takes. If the last batch is empty,
      // the WriteFull after the loop writes nothing and succeeds.
      if (b.data().size() > kSyncDataMax) {
        if (!WriteFull(fd, b.data().data(), b.data().size())) {
          closedir(d);
          return false;
        }
        b = Buf();
      }
    }
    closedir(d);
    if (!WriteFull(fd, b.data().data(), b.data().size())) return false;
  }
  Buf done;
  // DONE is as long as a DENT without its name, five words, because the host reads a header of
  // that fixed size before it looks at the id.
  done.U32(kDone).U32(0).U32(0).U32(0).U32(0);
  return WriteFull(fd, done.data().data(), done.data().size());
}

// The file as DATA chunks, then DONE. The last chunk and DONE leave in one
// write, so that a small file costs the link one round trip, not two.
bool DoRecv(int fd, const std::string& path) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return SendFail(fd, std::strerror(errno));
  // Each buffer has eight bytes in front for the chunk's header and eight behind for a DONE.
  std::vector<char> cur(8 + kSyncDataMax + 8), next(8 + kSyncDataMax + 8);
  auto fill = [&](std::vector<char>& buf) -> ssize_t {
    for (;;) {
      ssize_t n = read(file, buf.data() + 8, kSyncDataMax);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        StoreLe32(reinterpret_cast<unsigned char*>(buf.data()), kData);
        StoreLe32(reinterpret_cast<unsigned char*>(buf.data()) + 4, uint32_t(n));
      }
      return n;
    }
  };
  auto fail = [&] {
    // Saved first, since close may change errno.
    int err = errno;
    close(file);
    return SendFail(fd, std::strerror(err));
  };
  ssize_t n = fill(cur);
  if (n < 0) return fail();
  while (n > 0) {
    // Reading one chunk ahead shows whether the current one is the last. With full reads, a file
    // of 70000 bytes goes out as 65536 bytes plus a header, then 4464 bytes with header and DONE
    // in one write of 4480.
    ssize_t m = fill(next);
    if (m < 0) return fail();
    size_t len = 8 + size_t(n);
    if (m == 0) {
      StoreLe32(reinterpret_cast<unsigned char*>(cur.data()) + len, kDone);
      StoreLe32(reinterpret_cast<unsigned char*>(cur.data()) + len + 4, 0);
      len += 8;
    }
    if (!WriteFull(fd, cur.data(), len)) {
      close(file);
      return false;
    }
    if (m == 0) {
      close(file);
      return true;
    }
    std::swap(cur, next);
    n = m;
  }
  // An empty file: DONE alone.
  close(file);
  Buf done;
  done.U32(kDone).U32(0);
  return WriteFull(fd, done.data().data(), done.data().size());
}

// For "/data/a/b.txt" this makes "/data" and "/data/a"; the search starts at 1 to skip the root.
// Results are ignored because the directories usually exist, and a real problem shows when the
// file itself is created.
void MakeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    mkdir(path.substr(0, pos).c_str(), 0771);
  }
}

// SEND "path,mode": the file's bytes follow as DATA chunks, closed by DONE
// with the modification time. The answer comes after DONE.
bool DoSend(int fd, const std::string& spec) {
  std::string path = spec;
  mode_t mode = 0644;
  // The last comma separates the mode, so a path may contain commas: "/a,b,33188" gives the path
  // "/a,b" and the decimal mode 33188, which is octal 100644.
  auto comma = spec.rfind(',');
  if (comma != std::string::npos) {
    path = spec.substr(0, comma);
    mode = mode_t(std::strtoul(spec.c_str() + comma + 1, nullptr, 10));
  }
  const bool link = S_ISLNK(mode);
  std::string error, link_target;
  int file = -1;
  if (!link) {
    MakeParents(path);
    // Removing the old entry first makes a new file, where open alone would write through an
    // existing symbolic link. The umask limits the mode given to open, so fchmod sets it again
    // afterwards.
    unlink(path.c_str());
    file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (file < 0)
      error = std::string("couldn't create file: ") + std::strerror(errno);
    else
      fchmod(file, mode & 07777);
  }
  std::vector<char> buf(kSyncDataMax);
  // After a create or write error the loop still consumes the chunks up to DONE. The host is still
  // sending them, and bytes left unread would be taken for the next request.
  for (;;) {
    unsigned char hdr[8];
    if (!ReadFull(fd, hdr, 8)) return false;
    uint32_t id = LoadLe32(hdr), len = LoadLe32(hdr + 4);
    if (id == kData) {
      // The oversized chunk stays unread, so the session has to end after FAIL: the next bytes
      // would not be a header.
      if (len > kSyncDataMax) return SendFail(fd, "data chunk too large") && false;
      if (!ReadFull(fd, buf.data(), len)) return false;
      if (link) {
        link_target.append(buf.data(), len);
      } else if (file >= 0 && error.empty() && !WriteFull(file, buf.data(), len)) {
        error = std::string("write failed: ") + std::strerror(errno);
      }
    } else if (id == kDone) {
      if (link) {
        MakeParents(path);
        unlink(path.c_str());
        if (!link_target.empty() && link_target.back() == '\0') link_target.pop_back();
        if (symlink(link_target.c_str(), path.c_str()) != 0) {
          error = std::string("symlink failed: ") + std::strerror(errno);
        }
      } else if (file >= 0) {
        // In DONE the length field holds the modification time. It is set after the last write,
        // which would otherwise move it again.
        struct timespec times[2] = {{time_t(len), 0}, {time_t(len), 0}};
        futimens(file, times);
        close(file);
        file = -1;
      }
      if (!error.empty()) return SendFail(fd, error);
      Buf ok;
      ok.U32(kOkay).U32(0);
      return WriteFull(fd, ok.data().data(), ok.data().size());
    } else {
      if (file >= 0) close(file);
      SendFail(fd, "invalid data message");
      return false;
    }
  }
}

}  // namespace

int ServeSync(int fd) {
  for (;;) {
    unsigned char hdr[8];
    // End of stream in place of a new request is a normal end, hence 0; one in the middle of a
    // path returns 1.
    if (!ReadFull(fd, hdr, 8)) return 0;
    uint32_t id = LoadLe32(hdr), len = LoadLe32(hdr + 4);
    if (id == kQuit) return 0;
    if (len > kMaxPath) {
      SendFail(fd, "path too long");
      return 1;
    }
    std::string path(len, '\0');
    if (!ReadFull(fd, path.data(), len)) return 1;
    bool ok;
    if (id == kStat)
      ok = DoStat(fd, path);
    else if (id == kSta2 || id == kLst2)
      ok = DoStat2(fd, id, path);
    else if (id == kList)
      ok = DoList(fd, path);
    else if (id == kRecv)
      ok = DoRecv(fd, path);
    else if (id == kSend)
      ok = DoSend(fd, path);
    else {
      SendFail(fd, "unknown sync command");
      return 1;
    }
    if (!ok) return 1;
  }
}

ServiceProcess StartSync(const Sandbox& sandbox) {
  ServiceProcess proc;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return proc;
  int size = 4 << 20;
  // These two sizes enlarge the direction from the device to the host, the one RECV data takes.
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  proc.pid = sandbox.Serve(sv[1], ServeSync);
  // With this copy closed, sv[0] reads end of file as soon as the serving process is gone.
  close(sv[1]);
  proc.outs.push_back({sv[0], kShellStdout});
  proc.in_fd = dup(sv[0]);
  return proc;
}

}  // namespace devsim
