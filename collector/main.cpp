// kestrel-collector: lists files and processes of the phone it runs on, as JSON
// on standard output, for the workstation program that pushed it there.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/commands.h"

namespace {

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = kestrel::collector::NewRootCommand();
  std::string out, err;
  auto result = root->Execute(args, out, err);
  WriteAll(STDOUT_FILENO, out);
  WriteAll(STDERR_FILENO, err);
  if (!result.error.empty()) {
    // The framework's report above, then the error once more on its own line.
    WriteAll(STDERR_FILENO, result.error + "\n");
    return 1;
  }
  return result.status;
}
