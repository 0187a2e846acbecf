// The app operations of every user's packages, asked for in one device
// command.
//
// The command lists the users (`pm list users`), reads their ids from the
// "UserInfo{ID:" words on the phone, and asks `appops get --user ID PKG` for
// each package that `pm list packages --user ID` names (the owner falls back
// to `pm list packages` when the phone refuses the --user form). Its answer is
// stored as it comes and reads, line by line:
//
//   TOKEN users                 the answer of `pm list users` follows
//   TOKEN end users STATUS      its exit status
//   TOKEN user ID               one user's part begins
//   Package: NAME               the answer of `appops get --user ID NAME`
//   TOKEN end ID STATUS         the exit status of the user's package list
//
// TOKEN is new for each call, so no line the phone prints can pass for a
// frame. Where the package list failed, the user's part holds the phone's
// words instead of packages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/io.h"

namespace kestrel::modules {

// The device command's script for frames opened by `token`.
std::string AppOpsScript(std::string_view token);

// What one user's part of the answer said.
struct UserAppOps {
  bool ended = false;      // the part's end frame arrived
  int list_status = -1;    // exit status of the package list, once ended
  std::string list_words;  // the phone's first words when the list failed
  uint64_t packages = 0;   // "Package:" answers
  uint64_t refused = 0;    // answers that are a refusal (SecurityException, Permission Denial)
  std::string refusal;     // the first refusal, in the phone's words
};

// Reads the answer as it passes to `next` (which gets every byte
// unchanged), holding only the current line (at most `kMostLine` bytes of
// it: a longer line is no frame and is read no further).
class AppOpsReader : public Writer {
 public:
  static constexpr size_t kMostLine = 4096;

  AppOpsReader(Writer* next, std::string token);
  Status Write(std::string_view data) override;
  // Reads a last line that has no line feed.
  void Finish();

  // The users' parts in order of their ids.
  const std::map<int64_t, UserAppOps>& users() const { return users_; }
  // The exit status of `pm list users`, once its end frame arrived.
  std::optional<int> users_status() const { return users_status_; }

 private:
  void Line(std::string_view line);

  Writer* next_;
  std::string open_, end_;  // "TOKEN user ", "TOKEN end "
  std::string users_open_, users_end_;
  std::string line_;
  bool long_line_ = false;
  std::map<int64_t, UserAppOps> users_;
  UserAppOps* current_ = nullptr;
  bool first_answer_line_ = false;  // the line after "Package:"
  bool in_refusal_ = false;         // an answer that began as a failure
  std::optional<int> users_status_;
};

}  // namespace kestrel::modules
