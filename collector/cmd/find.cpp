/*
 * Builds the "find" command, whose action hands a start folder, the flag values and a writer on
 * standard output to RunFind. Flag parsing stores into function statics that the action reads
 * later, so the flags must be parsed before the action runs.
 */
#include <unistd.h>

#include "cmd/commands.h"
#include "walk.h"

namespace kestrel::collector {

std::unique_ptr<Command> NewFindCommand() {
  // The flag's storage lives as long as the program: the command tree is
  // built once.
  static bool hash = false;
  static bool listed = false;
  auto find = std::make_unique<Command>("find", "List files in a given folder",
                                        "List files in a given folder",
                                        [](const std::vector<std::string>& args) {
                                          // With no argument the walk starts at the root of the
                                          // file system.
                                          const std::string start = args.empty() ? "/" : args[0];
                                          // Without --listed, further arguments are ignored.
                                          std::vector<std::string> before;
                                          // With --listed, the arguments "/sdcard /sdcard/A" give
                                          // the start "/sdcard" and one folder in before,
                                          // "/sdcard/A".
                                          if (listed && args.size() > 1)
                                            before.assign(args.begin() + 1, args.end());
                                          LineWriter out(STDOUT_FILENO);
                                          RunFind(start, hash, WorkerCount(), out, before);
                                          return 0;
                                        });
  find->BoolFlag(&hash, "hash", 'H', "Check the file hash", /*persistent=*/true);
  // A shorthand of 0 means the flag has only its long form.
  find->BoolFlag(&listed, "listed", 0,
                 "The arguments after the start path are start folders listed already: "
                 "their files are not listed again");
  return find;
}

}  // namespace kestrel::collector
