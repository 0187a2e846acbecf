// kestrel-report over an acquisition folder an opponent may have handed
// over: run.json, acquisition.json, packages.json, processes.json,
// files.json, hashes.csv and getprop.txt come from the fuzz input (split as
// in device.h, in that order; an empty part leaves the file out). Besides
// crashes: the page stays one page without script, whatever the folder's
// texts hold.
#include "report/report.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "device.h"
#include "report/acquisition_data.h"

using namespace kestrel;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The acquisition folder, made once in memory where possible; removed when
// the process ends.
const std::string& Folder() {
  struct Made {
    std::string path;
    Made()
        : path((std::filesystem::is_directory("/dev/shm")
                    ? std::filesystem::path("/dev/shm")
                    : std::filesystem::temp_directory_path()) /
               "kestrel-fuzz-report-XXXXXX") {
      if (mkdtemp(path.data()) == nullptr) __builtin_trap();
    }
    ~Made() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Made made;
  return made.path;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::SplitAnswers(input);
  static const char* const names[] = {"run.json",       "acquisition.json", "packages.json",
                                      "processes.json", "files.json",       "hashes.csv",
                                      "getprop.txt"};
  const std::string& folder = Folder();
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string path = folder + "/" + names[i];
    if (i < parts.size() && !parts[i].empty()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(parts[i].data(), parts[i].size());
    } else {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
  const std::string page = report::BuildReport(folder, 1700000000);
  Check(!page.empty());
  const std::string lower = Lower(page);
  Check(lower.find("<script") == std::string::npos);
  Check(lower.find("</html>") != std::string::npos &&
        lower.find("</html>") == lower.rfind("</html>"));
  // The folder's texts as times.
  for (const auto& p : parts) (void)report::ParseTime(std::string(p.substr(0, 64)));
  return 0;
}
