/*
 * Builds the shell script that asks the phone for the app operations of each user, and reads the
 * answer back as a stream. The same token has to go to AppOpsScript and AppOpsReader, since it
 * marks the lines that frame the user list and each user's part. Write passes the raw bytes on and
 * cuts them into lines, Line sorts these by the frame they stand in, and Finish has to follow the
 * last Write before the results are read.
 */
#include "modules/app_ops.h"


#include "util/strings.h"

namespace kestrel::modules {

// The token stands unquoted in the script, so it must be free of blanks and shell characters. A
// word "UserInfo{10:Work:30}" gives the id 10; when no id is found, user 0 is asked. For user 0 a
// failed package listing is tried again without --user.
std::string AppOpsScript(std::string_view token) {
  // set -f: the words of the phone's answers are never file name patterns.
  // The ids come from the "UserInfo{ID:" words, digits only, each once.
  std::string t(token);
  return "set -f; t=" + t +
         "; b='UserInfo{'; echo \"$t users\"; us=$(pm list users 2>&1); s=$?; echo \"$us\"; "
         "echo \"$t end users $s\"; ids=; for w in $us; do case $w in *\"$b\"*) i=${w#*\"$b\"}; "
         "i=${i%%:*}; case $i in ''|*[!0-9]*) ;; *) case \" $ids \" in *\" $i \"*) ;; *) "
         "ids=\"$ids $i\";; esac;; esac;; esac; done; [ -n \"$ids\" ] || ids=0; for u in $ids; "
         "do echo \"$t user $u\"; l=$(pm list packages --user $u 2>&1); s=$?; if [ $s != 0 ] "
         "&& [ $u = 0 ]; then l=$(pm list packages 2>&1); s=$?; fi; if [ $s != 0 ]; then echo "
         "\"$l\"; else for p in $l; do case $p in package:?*) p=${p#package:}; echo \"Package: "
         "$p\"; appops get --user $u \"$p\" 2>&1;; esac; done; fi; echo \"$t end $u $s\"; done";
}

namespace {

std::optional<int64_t> Number(std::string_view s) {
  auto v = ParseDecimal<int64_t>(s);
  if (v && *v < 0) return std::nullopt;
  return v;
}

bool SaysRefused(std::string_view line) {
  return line.find("SecurityException") != std::string_view::npos ||
         line.find("Permission Denial") != std::string_view::npos;
}

// The first line of an answer that is a failure, not operations.
bool BeginsFailure(std::string_view line) {
  return line.starts_with("Error") || line.starts_with("Exception occurred") ||
         line.starts_with("Security exception") || SaysRefused(line);
}

}  // namespace

AppOpsReader::AppOpsReader(Writer* next, std::string token)
    : next_(next),
      open_(token + " user "),
      end_(token + " end "),
      users_open_(token + " users"),
      users_end_(token + " end users ") {}

Status AppOpsReader::Write(std::string_view data) {
  for (std::string_view rest = data; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (!long_line_) {
      // An overlong line is dropped whole from the parsing, which bounds `line_`; its bytes still
      // go to `next_`.
      if (line_.size() + piece.size() > kMostLine) {
        long_line_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    // No line end yet: the piece waits in `line_` for the next Write.
    if (nl == std::string_view::npos) break;
    if (!long_line_) Line(line_);
    line_.clear();
    long_line_ = false;
    rest.remove_prefix(nl + 1);
  }
  return next_ ? next_->Write(data) : Status();
}

void AppOpsReader::Finish() {
  if (!long_line_ && !line_.empty()) Line(line_);
  line_.clear();
  long_line_ = false;
}

void AppOpsReader::Line(std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  if (line == users_open_) {
    current_ = nullptr;
    return;
  }
  // Tested before `end_`, which such a line also begins with.
  if (line.starts_with(users_end_)) {
    if (auto s = Number(line.substr(users_end_.size()))) users_status_ = static_cast<int>(*s);
    current_ = nullptr;
    return;
  }
  if (line.starts_with(open_)) {
    auto id = Number(line.substr(open_.size()));
    // A user asked twice keeps its first part.
    current_ = id && !users_.contains(*id) ? &users_[*id] : nullptr;
    first_answer_line_ = in_refusal_ = false;
    return;
  }
  if (line.starts_with(end_)) {
    std::string_view rest = line.substr(end_.size());
    size_t blank = rest.find(' ');
    auto id = Number(rest.substr(0, blank));
    auto status = blank == std::string_view::npos ? std::nullopt : Number(rest.substr(blank + 1));
    auto it = id ? users_.find(*id) : users_.end();
    // Only an end frame that names the open part and carries a status marks it as ended; "end 10"
    // without a status does not.
    if (current_ && status && it != users_.end() && &it->second == current_) {
      current_->ended = true;
      current_->list_status = static_cast<int>(*status);
    }
    current_ = nullptr;
    return;
  }
  if (!current_) return;
  if (line.starts_with("Package: ")) {
    ++current_->packages;
    first_answer_line_ = true;
    in_refusal_ = false;
    return;
  }
  // Keeps the first line that is not blank, until the first one with "Exception: " takes its
  // place.
  if (current_->packages == 0) {
    // Before any package: the phone's words about its package list.
    if (!line.empty() && (current_->list_words.empty() ||
                          (line.find("Exception: ") != std::string_view::npos &&
                           current_->list_words.find("Exception: ") == std::string::npos))) {
      current_->list_words = std::string(line);
    }
    return;
  }
  // The first line after "Package: " decides whether the answer is a failure. If it is, later
  // lines are searched too: "Error" followed by a SecurityException line counts as refused, while
  // the same words after an operation do not.
  if (first_answer_line_) {
    first_answer_line_ = false;
    if (!BeginsFailure(line)) return;
    in_refusal_ = true;
  } else if (!in_refusal_) {
    return;
  }
  if (SaysRefused(line)) {
    // Counted once per answer, with the words of the first.
    ++current_->refused;
    if (current_->refusal.empty()) current_->refusal = std::string(line);
    // Cleared so that a stack trace counts once and `refused` cannot exceed `packages`; the
    // app_activity module compares the two.
    in_refusal_ = false;
  }
}

}  // namespace kestrel::modules
