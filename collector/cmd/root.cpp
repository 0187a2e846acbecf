/*
 * Assembles the command tree and holds the shared exit for fatal errors. The root gets no action
 * of its own, so running it without a subcommand prints its help.
 */
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "cmd/commands.h"

namespace kestrel::collector {

std::unique_ptr<Command> NewRootCommand() {
  auto root =
      std::make_unique<Command>("kestrel-collector", "Extract information from an Android device",
                                "Extract information from an Android device.");
  root->Add(NewFindCommand());
  root->Add(NewPsCommand());
  return root;
}

void Fatal(std::string_view message) {
  char stamp[32] = "";
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr)
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // The line is built whole and sent with one write, bypassing stdio buffers.
  std::string line = std::string(stamp) + " " + std::string(message) + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  // Ends the process at once, without running exit handlers or flushing stdio.
  _exit(1);
}

}  // namespace kestrel::collector
