#include "mode.h"

#include <sys/stat.h>

namespace kestrel::collector {

std::string ModeText(mode_t mode) {
  std::string out;
  bool irregular = false;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      out += 'd';
      break;
    case S_IFLNK:
      out += 'L';
      break;
    case S_IFBLK:
      out += 'D';
      break;
    case S_IFCHR:
      out += 'D';
      break;  // 'c' follows after u and g
    case S_IFIFO:
      out += 'p';
      break;
    case S_IFSOCK:
      out += 'S';
      break;
    case S_IFREG:
      break;
    default:
      irregular = true;
      break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (irregular) out += '?';
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return out;
}

}  // namespace kestrel::collector
