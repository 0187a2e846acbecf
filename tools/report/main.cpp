// kestrel-report: one self-contained HTML page about an acquisition folder.
//
// Exit status: 0 when the page was written (whatever it found), 1 when the
// folder cannot be read or the page cannot be written, 2 on a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.h"
#include "report/report.h"

namespace {

namespace fs = std::filesystem;

// Runs the command line tool: it parses the arguments, settles where the page goes, builds the
// whole page in memory and writes it in one step. The folder is resolved to its real path first,
// because both the default name and the check against writing into the acquisition depend on that
// path. Nothing is written until the page is complete, and a failure to write leaves an earlier
// page of the same name as it was.
constexpr std::string_view kUsage =
    "Usage: kestrel-report [-o FILE] ACQUISITION\n"
    "\n"
    "Writes one self-contained HTML page about an acquisition folder (or the folder\n"
    "of a decrypted archive): the phone, the run, the verification made again now\n"
    "as kestrel-verify FOLDER makes it, the packages with their signature verdicts,\n"
    "the processes and a summary of the file listing. The page needs no network and\n"
    "runs no script.\n"
    "\n"
    "The page is written beside the folder as ACQUISITION.report.html, never into\n"
    "it: a file added to the acquisition would no longer match its hash list.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE  write the page to FILE instead (not inside the folder)\n"
    "  -h, --help         show this text and exit\n"
    "\n"
    "Exit status: 0 when the page was written, 1 when the folder cannot be read or\n"
    "the page cannot be written, 2 on a usage error.\n";

// Returns the exit status, so that main can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "kestrel-report: %s\n", message.c_str());
  return 1;
}

// Writes `data` to `path` through a temporary file in the same folder that
// is renamed over it, so that no half-written page is ever left.
bool WriteAtomically(const std::string& path, const std::string& data, std::string& error) {
  // The same folder means the same file system, which rename needs to replace the target in one
  // step.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp fills in the X's in place, so tmp holds the real name from here on.
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + tmp + ": " + std::strerror(errno);
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    // write may take only part of the data; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  // The data is forced to disk before the rename, so that after a crash the final name does not
  // stand for an empty or partial page.
  if (fsync(fd) != 0 || close(fd) != 0) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const kestrel::tools::CommandLine command_line("kestrel-report", kUsage);
  std::string output;
  const kestrel::tools::ValueOption options[] = {{"o", "output", "a file name", &output}};
  std::vector<std::string> folders;
  // A value here means that the run ends now with that exit status.
  if (auto done = command_line.Parse(argc, argv, options, folders)) return *done;
  if (folders.empty()) return command_line.UsageError("no acquisition folder named");
  if (folders.size() > 1)
    return command_line.UsageError("only one acquisition folder may be named");
  const std::string& folder = folders[0];

  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return Fail(folder + ": " + (ec ? ec.message() : "not a folder"));
  }
  // Resolves links, "." and a trailing slash: "/cases/a1/" becomes "/cases/a1", and the page
  // "/cases/a1.report.html".
  fs::path root = fs::canonical(folder, ec);
  if (ec) return Fail(folder + ": " + ec.message());
  if (output.empty()) {
    // The root folder has neither a name to build on nor a place beside it.
    if (root == root.root_path()) return Fail("name the page with -o for the folder /");
    output = (root.parent_path() / (root.filename().string() + ".report.html")).string();
  } else {
    // The page must not become part of the evidence it describes.
    fs::path target = fs::weakly_canonical(fs::absolute(output), ec);
    // The slash keeps a sibling such as "/cases/a1.report.html" from passing for something inside
    // "/cases/a1".
    std::string inside = root.string() + "/";
    if (!ec && (target == root || target.string().starts_with(inside))) {
      return Fail(output +
                  " lies inside the acquisition folder; a file added there would no "
                  "longer match its hash list: write the page elsewhere");
    }
  }

  std::string page = kestrel::report::BuildReport(folder, std::time(nullptr));
  std::string error;
  if (!WriteAtomically(output, page, error)) return Fail(error);
  std::printf("Report written to %s\n", output.c_str());
  return 0;
}
