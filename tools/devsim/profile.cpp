#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace devsim {
namespace {

std::string ExeDir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "." : p.parent_path().string();
}

std::string ProfilesDir() { return ExeDir() + "/devsim-profiles"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  ::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

// Runs argv and waits; true on exit status 0.
bool RunTool(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Removes a tree even where its modes forbid it (unreadable test folders).
void ForceRemove(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    std::error_code ec;
    std::vector<std::string> children;
    for (auto& e : fs::directory_iterator(path, ec)) children.push_back(e.path().string());
    for (auto& c : children) ForceRemove(c);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

std::vector<std::string> ListProfiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(ProfilesDir(), ec)) {
    if (e.is_directory() && fs::exists(e.path() / "system")) names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

RunFolder::RunFolder(const Config& config) : keep_(config.keep) {
  std::string source = config.profile;
  if (source.find('/') == std::string::npos) source = ProfilesDir() + "/" + source;
  if (!fs::exists(fs::path(source) / "system" / "bin" / "sh")) {
    throw std::runtime_error("no such profile: " + config.profile + " (looked in " + source +
                             "; build it with scripts/build)");
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-devsim.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary folder");
  base_ = buf.data();
  ::chmod(base_.c_str(), 0755);
  root_ = base_ + "/root";
  // cp -a keeps modes, times and symbolic links as the profile has them.
  if (!RunTool({"cp", "-a", "--", source, root_})) {
    Remove();
    throw std::runtime_error("cannot copy profile " + source);
  }
  try {
    // The exec shim (built beside the executable) goes where the sandbox
    // preloads it from.
    std::error_code ec;
    fs::create_directories(root_ + "/lib/x86_64-linux-gnu", ec);
    fs::copy_file(ExeDir() + "/libdevsim-exec.so",
                  root_ + "/lib/x86_64-linux-gnu/libdevsim-exec.so",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("cannot install the exec shim: " + ec.message());
    ApplySwitches(config);
    if (geteuid() == 0) ApplyOwners();
  } catch (...) {
    Remove();
    throw;
  }
}

RunFolder::~RunFolder() { Remove(); }

void RunFolder::Remove() {
  if (base_.empty() || keep_) return;
  ForceRemove(base_);
  base_.clear();
}

std::string RunFolder::Property(const std::string& key) const {
  std::ifstream in(root_ + "/system/etc/devsim/props");
  std::string line, prefix = "[" + key + "]: [";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix) && line.ends_with("]")) {
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
  }
  return "";
}

namespace {

// Switches the profile's scripts read.
void WriteScriptSwitches(const std::string& etc, const Config& config) {
  std::string vars;
  for (auto& [k, v] : config.switches) {
    if (k.starts_with("env.") || k.starts_with("fault.")) continue;
    std::string name = "DEVSIM_";
    for (char c : k)
      name += std::isalnum(static_cast<unsigned char>(c)) ? char(std::toupper(c)) : '_';
    vars += name + "=" + ShellQuote(v) + "\n";
  }
  WriteFile(etc + "/switches", vars, 0644);
}

// The shell's environment: the profile's, with the env.NAME switches applied.
std::vector<std::string> ShellEnvironment(const std::string& etc, const Config& config) {
  std::istringstream env(ReadFile(etc + "/environ"));
  std::string line;
  std::vector<std::pair<std::string, std::string>> vars_list;
  while (std::getline(env, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    vars_list.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  for (auto& [k, v] : config.switches) {
    if (!k.starts_with("env.")) continue;
    std::string name = k.substr(4);
    auto it =
        std::find_if(vars_list.begin(), vars_list.end(), [&](auto& p) { return p.first == name; });
    if (v == "absent") {
      if (it != vars_list.end()) vars_list.erase(it);
    } else if (it != vars_list.end()) {
      it->second = v;
    } else {
      vars_list.emplace_back(name, v);
    }
  }
  std::vector<std::string> environment;
  for (auto& [k, v] : vars_list) environment.push_back(k + "=" + v);
  return environment;
}

// Tools whose behaviour a switch replaces.
void ReplaceTools(const std::string& bin, const Config& config) {
  if (config.Get("find.printf", "1") == "0") {
    WriteFile(bin + "/find",
              "#!/system/bin/sh\n"
              "# This device's find knows no -printf.\n"
              "for a in \"$@\"; do\n"
              "  case $a in -printf|-fprintf) echo \"find: Unknown option '$a'\" >&2; exit 1;; "
              "esac\n"
              "done\n"
              "exec toybox find \"$@\"\n",
              0755);
  }
  if (config.Get("which", "normal") == "stdout") {
    WriteFile(bin + "/which",
              "#!/system/bin/sh\n"
              "# This device's which reports a miss on stdout and succeeds.\n"
              "out=$(toybox which \"$@\") && { echo \"$out\"; exit 0; }\n"
              "echo \"which: not found\"\n",
              0755);
  }

  if (config.Get("which", "normal") == "absent") {
    std::error_code ec;
    fs::remove(bin + "/which", ec);
  }
  if (config.Get("tar", "normal") == "absent") {
    std::error_code ec;
    fs::remove(bin + "/tar", ec);
  }
}

// Hostile names: a line feed, a backslash, a byte that is not UTF-8.
void AddHostileNames(const std::string& root, const Config& config) {
  if (config.Get("files.hostile", "0") == "1") {
    for (const char* dir :
         {"/data/local/tmp/", "/data/log/", "/storage/emulated/0/Download/Intrusion Logging/"}) {
      if (!fs::is_directory(root + dir)) continue;
      WriteFile(root + dir + "lines\ntwo.txt", "a name with a line feed\n", 0644);
      WriteFile(root + dir + "back\\slash.txt", "a name with a backslash\n", 0644);
      WriteFile(root + dir + "latin\xe9.txt", "a name that is not UTF-8\n", 0644);
    }
  }
}

// More packages: copies of the profile's last APK under new names, and one
// large APK of deterministic noise (the device's own digests check it).
void AddPackages(const std::string& root, const std::string& etc, const Config& config) {
  std::string table = ReadFile(etc + "/packages.txt");
  const std::string table_before = table;
  if (int extra = std::stoi(config.Get("packages.extra", "0")); extra > 0) {
    std::string last = table.substr(0, table.find_last_not_of('\n') + 1);
    last = last.substr(last.rfind('\n') + 1);
    std::istringstream f(last);
    std::string name, installer, uid, flags, paths;
    f >> name >> installer >> uid >> flags >> paths;
    std::string source = root + paths.substr(0, paths.find(';'));
    for (int i = 1; i <= extra; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%04d", i);
      std::string pkg = std::string("org.example.bulk") + id;
      std::string dir = "/data/app/~~bulk" + std::string(id) + "==/" + pkg + "-b" + id + "==";
      fs::create_directories(root + dir);
      std::error_code ec;
      // A copy of its own, as on a phone: hard links would make a tar stream
      // send one file and links to it.
      fs::copy_file(source, root + dir + "/base.apk", ec);
      if (ec) throw std::runtime_error("packages.extra: cannot copy " + source);
      table +=
          pkg + " com.android.vending " + std::to_string(20000 + i) + " 3 " + dir + "/base.apk\n";
    }
  }
  if (std::string large = config.Get("apk.large"); !large.empty()) {
    uint64_t size = std::stoull(large);
    if (large.back() == 'k') size <<= 10;
    if (large.back() == 'm') size <<= 20;
    std::string dir = "/data/app/~~large==/org.example.large-L==";
    fs::create_directories(root + dir);
    std::ofstream out(root + dir + "/base.apk", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint64_t done = 0; done < size;) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&chunk[i], &x, 8);
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    if (!out) throw std::runtime_error("apk.large: cannot write the APK");
    table += "org.example.large com.android.vending 19999 3 " + dir + "/base.apk\n";
  }
  if (table != table_before) WriteFile(etc + "/packages.txt", table, 0644);
}

// Bulk files for benchmarks: N empty files in folders of 1,000 below
// /data/bulk/, reachable only through a listing of "/".
void AddBulkFiles(const std::string& root, const Config& config) {
  if (std::string bulk = config.Get("files.bulk"); !bulk.empty()) {
    unsigned long n = std::stoul(bulk);
    std::string dir;
    for (unsigned long i = 0; i < n; ++i) {
      if (i % 1000 == 0) {
        dir = root + "/data/bulk/d" + std::to_string(i / 1000);
        fs::create_directories(dir);
      }
      std::string file = dir + "/file-" + std::to_string(i) + ".dat";
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("files.bulk: cannot create " + file);
      ::close(fd);
    }
  }
}

// Small log and temporary files for benchmarks: N files of 200 to 700
// bytes of log-like lines, alternately /data/log/bulk-NNNNN.log and
// /data/local/tmp/bulk-NNNNN.tmp; no two files hold the same text.
void AddLogFiles(const std::string& root, const Config& config) {
  if (std::string logs = config.Get("files.logs"); !logs.empty()) {
    unsigned long n = std::stoul(logs);
    uint64_t x = 0x2545f4914f6cdd1dull;
    auto next = [&x] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
    for (unsigned long i = 0; i < n; ++i) {
      const bool log = i % 2 == 0;
      char name[64];
      std::snprintf(name, sizeof name,
                    log ? "/data/log/bulk-%05lu.log" : "/data/local/tmp/bulk-%05lu.tmp", i);
      const size_t size = 200 + next() % 500;
      std::string text;
      while (text.size() < size) {
        uint64_t r = next();
        char line[128];
        std::snprintf(line, sizeof line,
                      "12-16 21:%02u:%02u.%03u %5u %5u %c bulk: event %lu %016llx\n",
                      unsigned(r % 60), unsigned(r / 60 % 60), unsigned(r / 3600 % 1000),
                      unsigned(r / 7 % 32768), unsigned(r / 11 % 32768), "VDIWE"[r % 5], i,
                      static_cast<unsigned long long>(next()));
        text += line;
      }
      fs::create_directories(fs::path(root + name).parent_path());
      WriteFile(root + name, text, 0644);
    }
  }
}

// A size with an optional suffix k, m or g (powers of 1024).
uint64_t BinarySize(const std::string& key, const std::string& value) {
  size_t digits = 0;
  uint64_t size = 0;
  try {
    size = std::stoull(value, &digits);
  } catch (...) {
    throw std::runtime_error(key + ": not a number: " + value);
  }
  std::string suffix = value.substr(digits);
  int shift = suffix == "k" ? 10 : suffix == "m" ? 20 : suffix == "g" ? 30 : 0;
  if (!suffix.empty() && shift == 0) throw std::runtime_error(key + ": bad suffix: " + value);
  return size << shift;
}

// A camera's photos of a chosen total size for the shared storage
// (sdcard.size, sdcard.files): /storage/emulated/0/DCIM/Camera/
// PXL_YYYYMMDD_HHMMSS.jpg, one photo every few minutes from 2024-11-01, each
// dated by its name. A file is a JPEG start and Exif header, noise (photos
// do not compress) and the JPEG end; the sizes vary by up to a quarter
// around the mean and add up to the total exactly. Everything follows from
// fixed seeds, and each file is written in pieces of 1 MiB, so a large
// total never sits in memory.
void AddPhotos(const std::string& root, const Config& config) {
  std::string size_text = config.Get("sdcard.size");
  std::string files_text = config.Get("sdcard.files");
  if (size_text.empty()) {
    if (!files_text.empty()) throw std::runtime_error("sdcard.files needs sdcard.size");
    return;
  }
  const uint64_t total = BinarySize("sdcard.size", size_text);
  uint64_t count = files_text.empty() ? std::max<uint64_t>(1, total / (3 << 20))
                                      : BinarySize("sdcard.files", files_text);
  if (count == 0 || count > 10'000'000) throw std::runtime_error("sdcard.files: 1 to 10000000");

  uint64_t x = 0x853c49e6748fea9bull;
  auto next = [&x] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
  // Weights from 3/4 to 5/4 of the mean, in 1/4096 steps.
  std::vector<uint32_t> weight(count);
  uint64_t weights = 0;
  for (auto& w : weight) weights += w = 3072 + next() % 2049;
  std::vector<uint64_t> sizes(count);
  uint64_t given = 0;
  for (uint64_t i = 0; i < count; ++i) {
    sizes[i] = static_cast<uint64_t>(static_cast<unsigned __int128>(total) * weight[i] / weights);
    given += sizes[i];
  }
  sizes.back() += total - given;

  static constexpr unsigned char kHead[] = {
      0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x16, 'E',  'x',  'i',  'f',  0x00, 0x00, 'M',
      'M',  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::string dir = root + "/storage/emulated/0/DCIM/Camera";
  fs::create_directories(dir);
  std::string chunk(1 << 20, '\0');
  const time_t first = 1730448000;  // 2024-11-01 08:00:00 UTC
  for (uint64_t i = 0; i < count; ++i) {
    const time_t taken = first + static_cast<time_t>(i * 173 + next() % 60);
    struct tm t;
    gmtime_r(&taken, &t);
    char name[64];
    std::strftime(name, sizeof name, "/PXL_%Y%m%d_%H%M%S.jpg", &t);
    // At least two minutes apart: no two names meet.
    const std::string path = dir + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("sdcard.size: cannot create " + path);
    for (uint64_t done = 0; done < sizes[i];) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), sizes[i] - done));
      for (size_t k = 0; k < n; k += 8) {
        uint64_t r = next();
        std::memcpy(&chunk[k], &r, std::min<size_t>(8, n - k));
      }
      if (done == 0) std::memcpy(chunk.data(), kHead, std::min(n, sizeof kHead));
      if (done + n == sizes[i] && sizes[i] >= sizeof kHead + 2) {
        chunk[n - 2] = '\xFF';
        chunk[n - 1] = '\xD9';
      }
      for (size_t off = 0; off < n;) {
        ssize_t w = ::write(fd, chunk.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::close(fd);
          throw std::runtime_error("sdcard.size: cannot write " + path);
        }
        off += static_cast<size_t>(w);
      }
      done += n;
    }
    const struct timespec times[2] = {{taken, 0}, {taken, 0}};
    ::futimens(fd, times);
    ::close(fd);
  }
}

// Outputs of any size: with TOOL.bytes=N, the tool without arguments
// prints the N bytes of etc/devsim/TOOL.filler instead of the profile's
// data: lines of 64 bytes ("TOOL filler", dots, a line feed), the last one
// cut at N.
void WriteFillers(const std::string& etc, const Config& config) {
  for (const char* tool : {"dumpsys", "getprop", "mount"}) {
    std::string value = config.Get(std::string(tool) + ".bytes");
    if (value.empty()) continue;
    const uint64_t size = BinarySize(std::string(tool) + ".bytes", value);
    std::string line = std::string(tool) + " filler";
    line.resize(63, '.');
    line += '\n';
    std::string chunk;
    while (chunk.size() < (size_t{1} << 20)) chunk += line;
    std::ofstream out(etc + "/" + tool + ".filler", std::ios::binary);
    for (uint64_t done = 0; done < size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    if (!out) throw std::runtime_error(std::string(tool) + ".bytes: cannot write the output");
  }
}

// Unreadable files: mode 000, so the shell user gets "Permission denied".
void MakeUnreadable(const std::string& root, const std::string& etc, const Config& config) {
  std::string line;
  std::string unreadable = config.Get("unreadable");
  if (!unreadable.empty()) {
    std::vector<std::string> paths;
    if (unreadable == "1") {
      std::istringstream in(ReadFile(etc + "/unreadable"));
      while (std::getline(in, line)) {
        if (!line.empty()) paths.push_back(line);
      }
    } else {
      std::string item;
      std::istringstream in(unreadable);
      while (std::getline(in, item, ',')) paths.push_back(item);
    }
    for (auto& p : paths) {
      std::string host = root + (p.starts_with("/") ? "" : "/") + p;
      if (::chmod(host.c_str(), 0) != 0) {
        throw std::runtime_error("unreadable: no such file in the profile: " + p);
      }
    }
  }
}

}  // namespace

void RunFolder::ApplySwitches(const Config& config) {
  const std::string etc = root_ + "/system/etc/devsim";
  WriteScriptSwitches(etc, config);
  // Read by the exec shim when a program named collector is started.
  if (std::string code = config.Get("collector.exit"); !code.empty()) {
    if (code != "126" && code != "132") throw std::runtime_error("collector.exit: 126 or 132");
    WriteFile(etc + "/collector.exit", code + "\n", 0644);
  }
  for (std::string& v : ShellEnvironment(etc, config)) environment_.push_back(std::move(v));
  ReplaceTools(root_ + "/system/bin", config);
  AddHostileNames(root_, config);
  AddPackages(root_, etc, config);
  AddBulkFiles(root_, config);
  AddLogFiles(root_, config);
  AddPhotos(root_, config);
  WriteFillers(etc, config);
  MakeUnreadable(root_, etc, config);
}

// As root the shell runs as uid 2000 and files carry the owners the profile
// gives them; unprivileged, every file appears owned by the shell user.
void RunFolder::ApplyOwners() {
  std::istringstream in(ReadFile(root_ + "/system/etc/devsim/owners"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    unsigned uid, gid;
    std::string path;
    if (!(f >> uid >> gid) || !std::getline(f >> std::ws, path)) continue;
    std::string host = root_ + "/" + path;
    std::error_code ec;
    ::lchown(host.c_str(), uid, gid);
    if (fs::is_directory(fs::symlink_status(host, ec))) {
      for (auto it = fs::recursive_directory_iterator(
               host, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        ::lchown(it->path().c_str(), uid, gid);
      }
    }
  }
}

}  // namespace devsim
