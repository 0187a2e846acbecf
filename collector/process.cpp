#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "json/json.h"

namespace kestrel::collector {
namespace {

// The whole content of a small kernel file, or nothing when it cannot be
// opened or read.
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Next blank-separated word of `s` from `pos`.
std::string_view NextWord(std::string_view s, size_t& pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  size_t start = pos;
  while (pos < s.size() && !IsSpace(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// A decimal integer, or nothing when `w` is not one (or does not fit 64 bits).
std::optional<int64_t> ParseInt(std::string_view w) {
  bool neg = !w.empty() && w[0] == '-';
  if (neg) w.remove_prefix(1);
  if (w.empty() || w.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

uint32_t ToU32(int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

StatFields ParseStat(std::string_view line, long clock_ticks) {
  StatFields f;
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == line.npos || close == line.npos || close < open) return f;
  f.filename = std::string(line.substr(open, close - open + 1));
  // After the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority.
  std::string_view words[16];
  size_t pos = close + 1;
  for (auto& w : words) w = NextWord(line, pos);
  if (words[0].size() == 1) f.state = std::string(words[0]);
  auto num = [&](int i) { return ParseInt(words[i]).value_or(0); };
  f.ppid = ToU32(num(1));
  f.pgroup = ToU32(num(2));
  f.psid = ToU32(num(3));
  if (clock_ticks > 0) {
    f.user_time = ToU32(num(11) / clock_ticks);
    f.kernel_time = ToU32(num(12) / clock_ticks);
  }
  f.priority = ToU32(num(15));
  return f;
}

std::string CleanContext(std::string_view raw) {
  auto trimmed = [](char c) { return c == '\0' || c == '\n'; };
  while (!raw.empty() && trimmed(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && trimmed(raw.back())) raw.remove_suffix(1);
  std::string out(raw);
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

std::optional<std::vector<std::string>> SplitNulList(std::string_view raw) {
  std::vector<std::string> out;
  while (!raw.empty()) {
    size_t end = raw.find('\0');
    std::string_view piece = raw.substr(0, end);
    raw.remove_prefix(end == raw.npos ? raw.size() : end + 1);
    while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void AppendProcessRecord(std::string& out, const std::string& dir, uint32_t pid, long clock_ticks) {
  // Each file is read independently: a process that ends meanwhile, or one
  // whose files this user may not read, still gives a record.
  StatFields stat;
  if (auto s = ReadFile(dir + "/stat")) stat = ParseStat(*s, clock_ticks);
  std::optional<std::vector<std::string>> cmdline, env;
  if (auto s = ReadFile(dir + "/cmdline")) cmdline = SplitNulList(*s);
  std::string context, previous;
  if (auto s = ReadFile(dir + "/attr/current")) context = CleanContext(*s);
  if (auto s = ReadFile(dir + "/attr/prev")) previous = CleanContext(*s);
  if (auto s = ReadFile(dir + "/environ")) env = SplitNulList(*s);
  std::string cwd;
  char buf[4096];
  ssize_t n = readlink((dir + "/cwd").c_str(), buf, sizeof buf);
  if (n > 0) cwd.assign(buf, static_cast<size_t>(n));

  json::Writer w(out);
  w.BeginObject()
      .Field("pid", pid)
      .Field("uid", uint32_t{0})
      .Field("ppid", stat.ppid)
      .Field("pgroup", stat.pgroup)
      .Field("psid", stat.psid)
      .Field("filename", stat.filename)
      .Field("priority", stat.priority)
      .Field("state", stat.state)
      .Field("user_time", stat.user_time)
      .Field("kernel_time", stat.kernel_time)
      .Field("path", "")
      .Field("context", context)
      .Field("previous_context", previous);
  w.Key("command_line")
      .StringList(cmdline.value_or(std::vector<std::string>{}), cmdline.has_value());
  w.Key("env").StringList(env.value_or(std::vector<std::string>{}), env.has_value());
  w.Field("cwd", cwd).EndObject();
}

std::optional<std::string> ProcessListJson(const std::string& proc) {
  DIR* dir = opendir(proc.c_str());
  if (dir == nullptr) return std::nullopt;
  const long ticks = sysconf(_SC_CLK_TCK);
  std::string out;
  size_t count = 0;
  bool listed = true;
  for (;;) {
    errno = 0;  // readdir reports an error only through errno
    dirent* e = readdir(dir);
    if (e == nullptr) {
      listed = errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    auto pid = ParseInt(name);
    if (!pid || name[0] == '-' || name[0] == '+' || *pid > std::numeric_limits<uint32_t>::max())
      continue;
    const std::string path = proc + "/" + std::string(name);
    if (e->d_type != DT_DIR) {
      struct stat st;
      if (e->d_type != DT_UNKNOWN || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    out += count++ == 0 ? '[' : ',';
    AppendProcessRecord(out, path, static_cast<uint32_t>(*pid), ticks);
  }
  closedir(dir);
  if (!listed) return std::nullopt;
  if (count == 0) return std::string("null");
  out += ']';
  return out;
}

}  // namespace kestrel::collector
