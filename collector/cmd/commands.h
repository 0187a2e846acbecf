// The commands of kestrel-collector: the root and its "find" and "ps".
#pragma once

#include <memory>
#include <string_view>

#include "command.h"

namespace kestrel::collector {

std::unique_ptr<Command> NewRootCommand();
std::unique_ptr<Command> NewFindCommand();
std::unique_ptr<Command> NewPsCommand();

// Ends the program after a fatal error: one line on standard error, the
// local date and time (year/month/day hour:minute:second), a blank and
// `message`; exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kestrel::collector
