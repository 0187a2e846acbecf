// Runs the collector executables (the host build, and the ARM builds under
// qemu-user) on fixture trees and live processes, and checks every line of
// their output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

namespace {

using nlohmann::json;
using namespace std::string_literals;

struct RunResult {
  std::string out, err;
  int status = -1;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `argv` (under `timeout`, so a hang fails the test instead of stalling
// it), optionally as the user nobody.
RunResult Exec(std::vector<std::string> argv, bool as_nobody = false) {
  std::vector<std::string> full = {"/usr/bin/timeout", "60"};
  if (as_nobody) {
    for (const char* a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
      full.push_back(a);
  }
  full.insert(full.end(), argv.begin(), argv.end());
  char out_path[] = "/tmp/collector_out_XXXXXX", err_path[] = "/tmp/collector_err_XXXXXX";
  int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  close(out_fd);
  close(err_fd);
  RunResult r{Slurp(out_path), Slurp(err_path), WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1};
  unlink(out_path);
  unlink(err_path);
  return r;
}

// Every line must be one JSON object with the file record's keys in order.
std::vector<json> FileRecords(const std::string& out) {
  static const std::vector<std::string> kKeys = {
      "path",         "size",          "mode",        "user_id", "group_id",
      "changed_time", "modified_time", "access_time", "error",   "context",
      "md5",          "sha1",          "sha256",      "sha512",  "mime_type"};
  std::vector<json> records;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(j.is_object()) << line;
    if (!j.is_object()) continue;
    std::vector<std::string> keys;
    // nlohmann sorts keys; the order is checked on the text instead.
    size_t pos = 0;
    for (const auto& k : kKeys) {
      size_t at = line.find("\"" + k + "\":", pos);
      EXPECT_NE(at, std::string::npos) << k << " out of order in " << line;
      pos = at == std::string::npos ? pos : at;
    }
    // A name that is not UTF-8 also carries its bytes, right after the path.
    bool raw_name = j.contains("path_hex");
    if (raw_name) {
      EXPECT_NE(line.find("\"path_hex\":"), std::string::npos);
      EXPECT_LT(line.find("\"path_hex\":"), line.find("\"size\":")) << line;
    }
    EXPECT_EQ(j.size(), kKeys.size() + (raw_name ? 1 : 0)) << line;
    records.push_back(std::move(j));
  }
  if (!out.empty()) {
    EXPECT_EQ(out.back(), '\n');
  }
  return records;
}

std::map<std::string, json> ByPath(const std::vector<json>& records) {
  std::map<std::string, json> m;
  for (const auto& r : records) m[r["path"].get<std::string>()] = r;
  return m;
}

std::string ToolDigest(const std::string& tool, const std::string& path) {
  RunResult r = Exec({"/usr/bin/" + tool, path});
  return r.out.substr(0, r.out.find(' '));
}

class CollectorCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/collector_tree_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    auto write = [](const std::string& p, const std::string& data, mode_t mode = 0644) {
      std::ofstream(p, std::ios::binary) << data;
      chmod(p.c_str(), mode);
    };
    std::mt19937 rng(3);
    std::string binary(300000, '\0');
    for (char& c : binary) c = static_cast<char>(rng());
    mkdir((root_ + "/folder").c_str(), 0755);
    mkdir((root_ + "/folder/nested").c_str(), 0755);
    mkdir((root_ + "/locked").c_str(), 0700);
    write(root_ + "/file.txt", "hello\n");
    write(root_ + "/folder/nested/deep.bin", binary);
    write(root_ + "/setuid", "#!/bin/sh\n", 04755);
    write(root_ + "/empty", "");
    write(root_ + "/locked/secret", "x");
    write(root_ + "/new\nline \"quoted\" back\\slash", "n");
    write(root_ + "/ctl\x01\x1b<&>", "c");
    write(root_ + "/bad\xff\xfe", "b");
    symlink("file.txt", (root_ + "/link").c_str());
    symlink(".", (root_ + "/loop").c_str());
    symlink("folder", (root_ + "/dirlink").c_str());
    mkfifo((root_ + "/pipe").c_str(), 0644);
    // SELinux labels as the kernel stores them, with a trailing NUL; one
    // longer than the first buffer the reader tries.
    const std::string label = "u:object_r:app_data_file:s0:c512,c768"s + '\0';
    const std::string long_label = "u:object_r:" + std::string(300, 'x') + ":s0"s + '\0';
    labelled_ = setxattr((root_ + "/file.txt").c_str(), "security.selinux", label.data(),
                         label.size(), 0) == 0 &&
                setxattr((root_ + "/setuid").c_str(), "security.selinux", long_label.data(),
                         long_label.size(), 0) == 0;
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + root_ + "'").c_str()); }

  static std::string root_;
  static bool labelled_;  // the file system took the labels
};
std::string CollectorCli::root_;
bool CollectorCli::labelled_ = false;

TEST_F(CollectorCli, FindWithHashDescribesEveryKindOfEntry) {
  RunResult r = Exec({COLLECTOR_HOST, "find", "-H", root_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto recs = ByPath(FileRecords(r.out));

  // Folders are entered, not listed; links (to a file, to ".", to a folder)
  // are listed and never followed.
  std::set<std::string> paths;
  for (const auto& [p, _] : recs) paths.insert(p);
  const std::string bad = root_ + "/bad\xEF\xBF\xBD\xEF\xBF\xBD";  // invalid bytes as U+FFFD
  EXPECT_EQ(paths, (std::set<std::string>{
                       root_ + "/bad\xEF\xBF\xBD\xEF\xBF\xBD", root_ + "/ctl\x01\x1b<&>",
                       root_ + "/dirlink", root_ + "/empty", root_ + "/file.txt",
                       root_ + "/folder/nested/deep.bin", root_ + "/link", root_ + "/locked/secret",
                       root_ + "/loop", root_ + "/new\nline \"quoted\" back\\slash",
                       root_ + "/pipe", root_ + "/setuid"}));
  EXPECT_NE(r.out.find("ctl\\u0001\\u001b\\u003c\\u0026\\u003e"), std::string::npos);

  const json& link = recs[root_ + "/link"];
  EXPECT_EQ(link["mode"], "Lrwxrwxrwx");
  EXPECT_EQ(link["size"], 8);  // "file.txt"
  EXPECT_EQ(link["sha256"], "");
  EXPECT_EQ(recs[root_ + "/pipe"]["mode"], "prw-r--r--");
  EXPECT_EQ(recs[root_ + "/pipe"]["md5"], "");
  EXPECT_EQ(recs[root_ + "/setuid"]["mode"], "urwxr-xr-x");
  EXPECT_EQ(recs[root_ + "/file.txt"]["mime_type"], "text/plain; charset=utf-8");
  EXPECT_EQ(recs[root_ + "/folder/nested/deep.bin"]["mime_type"], "application/octet-stream");
  EXPECT_EQ(recs[root_ + "/empty"]["mime_type"], "");
  EXPECT_EQ(recs[root_ + "/empty"]["sha1"], "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  // The label without its NUL, read through the link too.
  if (labelled_) {
    EXPECT_EQ(recs[root_ + "/file.txt"]["context"], "u:object_r:app_data_file:s0:c512,c768");
    EXPECT_EQ(link["context"], "u:object_r:app_data_file:s0:c512,c768");
    EXPECT_EQ(recs[root_ + "/setuid"]["context"], "u:object_r:" + std::string(300, 'x') + ":s0");
  }
  EXPECT_EQ(recs[root_ + "/empty"]["context"], "");

  for (const char* name : {"/file.txt", "/folder/nested/deep.bin", "/setuid", "/empty"}) {
    const std::string p = root_ + name;
    const json& rec = recs[p];
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(rec["size"], st.st_size) << p;
    EXPECT_EQ(rec["user_id"], st.st_uid);
    EXPECT_EQ(rec["modified_time"], st.st_mtim.tv_sec);
    EXPECT_EQ(rec["error"], "");
    EXPECT_EQ(rec["md5"], ToolDigest("md5sum", p)) << p;
    EXPECT_EQ(rec["sha1"], ToolDigest("sha1sum", p)) << p;
    EXPECT_EQ(rec["sha256"], ToolDigest("sha256sum", p)) << p;
    EXPECT_EQ(rec["sha512"], ToolDigest("sha512sum", p)) << p;
  }
}

TEST_F(CollectorCli, FindWithoutHashReadsNoContent) {
  RunResult r = Exec({COLLECTOR_HOST, "find", root_, "ignored-extra-argument"});
  EXPECT_EQ(r.status, 0);
  auto recs = FileRecords(r.out);
  EXPECT_EQ(recs.size(), 12u);
  for (const auto& rec : recs)
    for (const char* key : {"md5", "sha1", "sha256", "sha512", "mime_type"})
      EXPECT_EQ(rec[key], "");
}

TEST_F(CollectorCli, StartPaths) {
  // A single file: one record with the path as given.
  const std::string file = root_ + "//file.txt";
  auto one = FileRecords(Exec({COLLECTOR_HOST, "find", file}).out);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["path"], file);

  // A link to a folder is listed; with a trailing slash it is entered.
  auto link = FileRecords(Exec({COLLECTOR_HOST, "find", root_ + "/dirlink"}).out);
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0]["mode"], "Lrwxrwxrwx");
  auto entered = FileRecords(Exec({COLLECTOR_HOST, "find", root_ + "/dirlink/"}).out);
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered[0]["path"], root_ + "/dirlink/nested/deep.bin");

  // A missing start path: nothing at all, status 0.
  RunResult missing = Exec({COLLECTOR_HOST, "find", "-H", root_ + "/no/such/path"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

TEST_F(CollectorCli, UnreadableFolderIsSkippedSilently) {
  RunResult r = Exec({COLLECTOR_HOST, "find", "-H", root_}, /*as_nobody=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto recs = ByPath(FileRecords(r.out));
  EXPECT_EQ(recs.count(root_ + "/locked/secret"), 0u);
  ASSERT_EQ(recs.count(root_ + "/file.txt"), 1u);
  EXPECT_EQ(recs[root_ + "/file.txt"]["md5"], "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(recs.size(), 11u);
}

// A folder mounted below itself is not walked a second time.
TEST_F(CollectorCli, BindMountCycleIsNotEntered) {
  const std::string loop = root_ + "/folder/nested/cycle";
  mkdir(loop.c_str(), 0755);
  const std::string script =
      "mount --bind '" + root_ + "' '" + loop + "' && exec " COLLECTOR_HOST " find '" + root_ + "'";
  RunResult r = Exec({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
  rmdir(loop.c_str());
  if (r.status != 0 && r.out.empty()) GTEST_SKIP() << "no mount namespace here: " << r.err;
  auto recs = ByPath(FileRecords(r.out));
  EXPECT_EQ(recs.size(), 12u);
  EXPECT_EQ(recs.count(loop + "/file.txt"), 0u);
}

// Start folders listed one after another, each told which ones went
// before: together they give what the plain listings give with the repeats
// dropped (the first listing that reaches a path keeps it), each path once.
TEST(CollectorListed, LaterStartFoldersGiveOnlyWhatTheEarlierOnesDidNot) {
  char tmpl[] = "/tmp/collector_listed_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto file = [&](const std::string& rel) { std::ofstream(root + "/" + rel) << rel; };
  for (const char* d : {"a", "a/sub", "a/sub/deeper", "c", "c/d", "c/d/e", "plain"})
    mkdir((root + "/" + d).c_str(), 0755);
  for (const char* f :
       {"a/x", "a/sub/y", "a/sub/deeper/z", "c/top", "c/d/in", "c/d/e/f", "plain/p", "loose"})
    file(f);
  symlink("a", (root + "/b").c_str());         // a folder link: entered only with a slash
  symlink("../c", (root + "/a/toc").c_str());  // a link inside a listed folder
  const std::vector<std::string> starts = {
      root + "/a/",     root + "/b/",       root + "/c/d/",         root + "/",
      root + "/c/",     root + "/b/sub/",   root + "/a/sub/",       root + "/a//sub/",
      root + "/plain/", root + "/missing/", root + "/a/sub/deeper/"};

  std::vector<std::string> want;  // the plain listings, repeats dropped
  size_t plain = 0;
  std::set<std::string> seen;
  std::vector<std::string> got;
  std::vector<std::string> listed;
  for (const auto& start : starts) {
    for (const auto& rec : FileRecords(Exec({COLLECTOR_HOST, "find", start}).out)) {
      ++plain;
      if (seen.insert(rec["path"].get<std::string>()).second) want.push_back(rec["path"]);
    }
    std::vector<std::string> argv = {COLLECTOR_HOST, "find", "--listed", start};
    argv.insert(argv.end(), listed.begin(), listed.end());
    RunResult r = Exec(argv);
    EXPECT_EQ(r.status, 0) << start;
    for (const auto& rec : FileRecords(r.out)) got.push_back(rec["path"]);
    listed.push_back(start);
  }
  std::system(("rm -rf '" + root + "'").c_str());

  // Records of one listing arrive in the workers' order: compared as sets,
  // with no path twice.
  std::multiset<std::string> got_set(got.begin(), got.end());
  EXPECT_EQ(got_set.size(), std::set<std::string>(got.begin(), got.end()).size());
  EXPECT_EQ(got_set, std::multiset<std::string>(want.begin(), want.end()));
  // The plain listings repeat themselves (a folder below a listed one, a
  // listed folder below a later start, one folder spelled two ways), so
  // the listed ones had something to leave out.
  EXPECT_GT(plain, want.size());
  EXPECT_EQ(std::count(want.begin(), want.end(), root + "/loose"), 1);
  EXPECT_EQ(std::count(want.begin(), want.end(), root + "/b"), 1);  // the link itself
  EXPECT_EQ(std::count(want.begin(), want.end(), root + "/b/sub/y"), 1);
}

TEST(CollectorCommandLine, HelpAndRejectedCommandLines) {
  RunResult help = Exec({COLLECTOR_HOST});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Extract information from an Android device.\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("List processes running on the phone"), std::string::npos);

  RunResult find_help = Exec({COLLECTOR_HOST, "find", "--help"});
  EXPECT_EQ(find_help.status, 0);
  EXPECT_NE(find_help.out.find("-H, --hash"), std::string::npos);
  EXPECT_NE(find_help.out.find("Check the file hash"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"kestrel-collector\""},
      {{"find", "--nope", "/"}, "unknown flag: --nope"},
      {{"find", "-x", "/"}, "unknown shorthand flag: 'x' in -x"},
      {{"ps", "-H"}, "unknown shorthand flag: 'H' in -H"},
      {{"find", "--hash=maybe", "/"},
       "invalid argument \"maybe\" for \"-H, --hash\" flag: not a boolean"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {COLLECTOR_HOST};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = Exec(argv);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    // Reported by the framework, then once more on a line of its own.
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\n", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
  }
}

// A process started for the test: a copy of sleep under an odd name, so that
// its command name holds blanks and a parenthesis.
class LiveProcess {
 public:
  LiveProcess() {
    char tmpl[] = "/tmp/collector_proc_XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);
    exe_ = dir_ + "/a b) c";
    std::system(("cp /bin/sleep '" + exe_ + "'").c_str());
    // The child's end of this pipe closes on exec: end of file on ours says
    // that exec has replaced the command name (or that the child is gone).
    int exec_done[2];
    if (pipe2(exec_done, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      char* argv[] = {exe_.data(), const_cast<char*>("300"), nullptr};
      char* envp[] = {const_cast<char*>("COLLECTOR_SECRET=1"), nullptr};
      execve(exe_.c_str(), argv, envp);
      _exit(127);
    }
    close(exec_done[1]);
    char byte;
    while (read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(exec_done[0]);
  }
  ~LiveProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }

 private:
  std::string dir_, exe_;
  pid_t pid_;
};

std::map<uint32_t, json> Processes(const std::string& out) {
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  json list = json::parse(out, nullptr, false);
  EXPECT_TRUE(list.is_array());
  std::map<uint32_t, json> m;
  if (!list.is_array()) return m;
  for (auto& p : list) {
    EXPECT_EQ(p.size(), 16u);
    EXPECT_GE(p["priority"].get<int64_t>(), 0);
    m[p["pid"].get<uint32_t>()] = p;
  }
  return m;
}

TEST_F(CollectorCli, PsListsLiveProcesses) {
  LiveProcess sleeper;
  // As root every file of the process is readable.
  auto mine = Processes(Exec({COLLECTOR_HOST, "ps"}).out);
  ASSERT_EQ(mine.count(sleeper.pid()), 1u);
  const json& p = mine[sleeper.pid()];
  EXPECT_EQ(p["filename"], "(a b) c)");
  EXPECT_EQ(p["state"], "S");
  EXPECT_EQ(p["ppid"], static_cast<uint32_t>(getpid()));
  EXPECT_EQ(p["command_line"], json::array({sleeper.exe(), "300"}));
  EXPECT_EQ(p["env"], json::array({"COLLECTOR_SECRET=1"}));
  EXPECT_EQ(p["cwd"], sleeper.dir());

  // As another user: the command line stays visible, the environment and
  // working directory do not.
  RunResult other = Exec({COLLECTOR_HOST, "ps"}, /*as_nobody=*/true);
  EXPECT_EQ(other.status, 0);
  auto theirs = Processes(other.out);
  ASSERT_EQ(theirs.count(sleeper.pid()), 1u);
  const json& q = theirs[sleeper.pid()];
  EXPECT_EQ(q["command_line"], json::array({sleeper.exe(), "300"}));
  EXPECT_TRUE(q["env"].is_null());
  EXPECT_EQ(q["cwd"], "");

  // Kernel threads (children of kthreadd, PID 2) have no command line.
  int kernel_threads = 0;
  for (const auto& [pid, rec] : mine) {
    if (pid == 2 || rec["ppid"] == 2) {
      ++kernel_threads;
      EXPECT_TRUE(rec["command_line"].is_null()) << rec.dump();
    }
  }
  if (kernel_threads == 0) GTEST_SKIP() << "no kernel threads visible here";
}

// The ARM builds: static executables that behave like the host build.
TEST_F(CollectorCli, ArmBuildsMatchTheHostBuild) {
  // Every file and link is read once first: the first read after it was
  // written (for a link, readlink) may move its access time (relatime), and
  // when that read falls in a later second than the writing, the listings
  // taken before and after it differ.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
    if (e.is_symlink()) {
      std::error_code ec;
      (void)std::filesystem::read_symlink(e.path(), ec);
      continue;
    }
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
  }
  const auto host = ByPath(FileRecords(Exec({COLLECTOR_HOST, "find", "-H", root_}).out));
  LiveProcess sleeper;
  const std::pair<std::string, std::string> builds[] = {
      {COLLECTOR_ARM, "/usr/bin/qemu-arm-static"},
      {COLLECTOR_ARM64, "/usr/bin/qemu-aarch64-static"}};
  for (const auto& [exe, qemu] : builds) {
    SCOPED_TRACE(exe);
    EXPECT_NE(Exec({"/usr/bin/file", "-L", exe}).out.find("statically linked"), std::string::npos);
    RunResult find = Exec({qemu, exe, "find", "-H", root_});
    EXPECT_EQ(find.status, 0);
    EXPECT_EQ(ByPath(FileRecords(find.out)), host);

    RunResult ps = Exec({qemu, exe, "ps"});
    EXPECT_EQ(ps.status, 0);
    auto procs = Processes(ps.out);
    ASSERT_EQ(procs.count(sleeper.pid()), 1u);
    EXPECT_EQ(procs[sleeper.pid()]["command_line"], json::array({sleeper.exe(), "300"}));

    RunResult bad = Exec({qemu, exe, "bogus"});
    EXPECT_EQ(bad.status, 1);
  }
}

// The 32-bit build looks at files past 4 GiB and dates past 2038 like any
// other (a sparse file: nothing is written).
TEST(CollectorArm, LargeFilesAndLateDates) {
  char tmpl[] = "/tmp/collector_large_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, file = dir + "/sparse";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
  const struct timespec times[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100-01-01
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
  for (const auto& [exe, qemu] : {std::pair{COLLECTOR_ARM, "/usr/bin/qemu-arm-static"},
                                  std::pair{COLLECTOR_ARM64, "/usr/bin/qemu-aarch64-static"}}) {
    auto recs = FileRecords(Exec({qemu, exe, "find", dir}).out);
    ASSERT_EQ(recs.size(), 1u) << exe;
    EXPECT_EQ(recs[0]["size"], 5LL << 30) << exe;
    EXPECT_EQ(recs[0]["modified_time"], 4102444800LL) << exe;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
