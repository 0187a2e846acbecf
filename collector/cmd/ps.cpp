/*
 * Builds the "ps" command, which takes the process list from /proc as one JSON text and writes it
 * to standard output with a closing newline. Arguments are ignored.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/commands.h"
#include "process.h"
#include "walk.h"

namespace kestrel::collector {

std::unique_ptr<Command> NewPsCommand() {
  return std::make_unique<Command>("ps", "List processes running on the phone",
                                   "List processes running on the phone.",
                                   [](const std::vector<std::string>&) {
                                     auto list = ProcessListJson("/proc");
                                     // errno is read before anything else can change it. Fatal
                                     // does not return, so list holds a value below.
                                     if (!list)
                                       Fatal(std::string("open /proc: ") + std::strerror(errno));
                                     *list += '\n';
                                     LineWriter out(STDOUT_FILENO);
                                     out.Write(*list);
                                     return 0;
                                   });
}

}  // namespace kestrel::collector
