/*
 * Runs the folder check in this process and turns its printed report into a Verification. The
 * check writes to two stdio streams whose bytes come back as whole lines: one callback sorts
 * report lines into verdict, custody, findings and counts, the other joins error lines. Both
 * streams must be closed before the results are read. The tally then decides which kept findings
 * are problems. A separate lookup finds the executable to advise.
 */
#include "report/verification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>

#include "platform/executable.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/strings.h"
#include "verify/folder_check.h"
#include "verify/sums_list.h"

namespace kestrel::report {
namespace {

// A stdio stream that hands each whole line written to it to `line`, so
// that kestrel-verify's report is read as it is printed, never held whole.
class LineStream {
 public:
  explicit LineStream(std::function<void(std::string_view)> line) : line_(std::move(line)) {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
      static_cast<LineStream*>(self)->Write(std::string_view(data, size));
      return static_cast<ssize_t>(size);
    };
    file_ = fopencookie(this, "w", io);
  }
  ~LineStream() { Close(); }
  // The stream holds `this` as its cookie, so the object must stay at one address.
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  std::FILE* file() const { return file_; }
  // Flushes and closes the stream; a last line without a line feed counts.
  void Close() {
    // fclose pushes buffered bytes through Write, so partial_ is complete only afterwards.
    // Clearing both members makes the destructor's second call do nothing.
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!partial_.empty()) line_(partial_);
    partial_.clear();
  }

 private:
  void Write(std::string_view data) {
    // Chunks may break anywhere: "ok: a\nmis" then "sing: b\n" yields "ok: a" and "missing: b".
    for (size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
      partial_.append(data.substr(0, nl));
      line_(partial_);
      partial_.clear();
      data.remove_prefix(nl + 1);
    }
    partial_.append(data);
  }

  std::function<void(std::string_view)> line_;
  std::FILE* file_ = nullptr;
  std::string partial_;
};

// lstat does not follow links, so even a dangling symlink counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The kinds that failed the check, from the report's tally ("1 changed, 2
// missing").
std::set<std::string> ProblemKinds(const std::string& tally) {
  std::set<std::string> kinds;
  for (const std::string& part : Split(tally, ',')) {
    std::string_view p = part;
    while (p.starts_with(' ')) p.remove_prefix(1);
    const size_t space = p.find(' ');
    if (space != std::string_view::npos) kinds.emplace(p.substr(space + 1));
  }
  return kinds;
}

}  // namespace

Verification VerifyFolder(const std::string& folder) {
  Verification v;
  if (Exists(platform::JoinPath(folder, std::string(verify::kSums)))) {
    v.list = Verification::List::kSums;
  } else if (Exists(platform::JoinPath(folder, std::string(verify::kJournal)))) {
    v.list = Verification::List::kJournal;
  }

  std::map<std::string, uint64_t> kept;  // findings kept, by kind
  LineStream out([&](std::string_view line) {
    // Tested before the split below, which would otherwise make a finding of kind "Verified".
    if (line.starts_with("Verified: ") || line.starts_with("Verification FAILED: ")) {
      v.verdict = line;
      return;
    }
    if (line.starts_with("Custody digest (")) {
      v.custody = line;
      return;
    }
    Verification::Finding f;
    // Only the first ": " splits, so "changed: a: b" keeps "a: b" as its text.
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      f.text = line;
    } else {
      f.kind = line.substr(0, colon);
      f.text = line.substr(colon + 2);
    }
    if (f.kind == "ok" || f.kind == "intact") {
      // The old count is compared: 0 to 499 are kept, and the 501st of a kind goes to left_off.
      ++v.matched;
    } else if (kept[f.kind]++ < kFindingCap) {
      v.findings.push_back(std::move(f));
    } else {
      ++v.left_off[f.kind];
    }
  });
  std::string unusable;
  LineStream err([&](std::string_view line) {
    if (line.starts_with("kestrel-verify: ")) line.remove_prefix(16);
    if (!unusable.empty()) unusable += "; ";
    unusable += line;
  });

  verify::Report report(out.file(), err.file());
  const verify::Outcome outcome = verify::CheckFolder(folder, verify::Options{}, report);
  // Lines may still sit in the stdio buffers, so closing comes before v and unusable are read.
  out.Close();
  err.Close();
  v.status = static_cast<int>(outcome);
  if (outcome == verify::Outcome::kUnusable) {
    v.verdict = unusable.empty() ? "the folder could not be checked" : unusable;
  }
  const std::set<std::string> problems = ProblemKinds(report.Tally());
  // Set last, because the tally is complete only after the check; kinds must match its wording
  // exactly.
  for (auto& f : v.findings) f.problem = problems.contains(f.kind);
  return v;
}

std::string VerifyExecutable() {
  namespace fs = std::filesystem;
  const std::string dir = GetExecutableDirectory();
  if (!dir.empty()) {
    const std::string beside = platform::JoinPath(dir, "kestrel-verify");
    struct stat st;
    if (stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(beside.c_str(), X_OK) == 0) {
      return beside;
    }
  }
  const std::string found = platform::LookPath("kestrel-verify");
  if (found.empty()) return "";
  std::error_code ec;
  // A PATH entry may be relative, so the result is anchored to the current directory.
  const fs::path absolute = fs::absolute(found, ec);
  return ec ? "" : absolute.lexically_normal().string();
}

}  // namespace kestrel::report
