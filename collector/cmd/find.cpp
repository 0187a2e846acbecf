#include <unistd.h>

#include "cmd/commands.h"
#include "walk.h"

namespace kestrel::collector {

std::unique_ptr<Command> NewFindCommand() {
  // The flag's storage lives as long as the program: the command tree is
  // built once.
  static bool hash = false;
  auto find = std::make_unique<Command>("find", "List files in a given folder",
                                        "List files in a given folder",
                                        [](const std::vector<std::string>& args) {
                                          // Only the first argument counts; further ones are
                                          // ignored.
                                          const std::string start = args.empty() ? "/" : args[0];
                                          LineWriter out(STDOUT_FILENO);
                                          RunFind(start, hash, WorkerCount(), out);
                                          return 0;
                                        });
  find->BoolFlag(&hash, "hash", 'H', "Check the file hash", /*persistent=*/true);
  return find;
}

}  // namespace kestrel::collector
