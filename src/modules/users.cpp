/*
 * Works out which users and profiles of the phone have each package and writes their ids into the
 * caller's package list. The answer to `pm list users` is stored and parsed first; its ids then go
 * into one shell script that lists every user's packages between marker lines, and that answer is
 * stored and parsed in turn. The package list is touched only once each user's part is known to be
 * complete, so an early return leaves it as it came.
 */
#include "modules/users.h"

#include <algorithm>
#include <set>

#include "log/logger.h"
#include "modules/save.h"
#include "util/io.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// The user list and the package names of a few users stay far below this.
constexpr size_t kMostUserBytes = size_t{16} << 20;

// Negative ids are refused as well, which keeps -1 free to mean "no user" in ParseUserPackages.
std::optional<int64_t> Id(std::string_view s) {
  auto v = ParseDecimal<int64_t>(s);
  if (v && *v < 0) return std::nullopt;
  return v;
}

bool IsHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Runs `command` and stores its answer as `name`, untrimmed; returns the
// answer, or nothing when the command failed or sent too much.
std::optional<std::string> RunAndStore(acquisition::Acquisition& acq, const std::string& command,
                                       const std::string& name) {
  LimitedStringWriter sink(kMostUserBytes);
  Status s = acq.Adb->ShellTo({command}, &sink);
  // Tested before the status: an answer over 16 MiB is neither stored nor parsed, even if the
  // command succeeded.
  if (sink.over()) {
    log::Warning(fmt::format("WARNING: the answer of `{}` exceeds {}; not read", command,
                             adb::ShownSize(kMostUserBytes)));
    return std::nullopt;
  }
  // A command that failed without a word leaves nothing behind.
  if (s || !sink.str().empty()) {
    // A failed save is only logged; the answer is still returned and used.
    if (auto saved = acq.store->SaveString(name, sink.str()); !saved) {
      log::Errorf("Impossible to save {}: {}", name, saved.error());
    }
  }
  // What a failed command did print is stored by now, but it is not handed on for parsing.
  if (!s) {
    log::Infof("Failed to list the phone's users (`{}`): {}", command, s.error());
    return std::nullopt;
  }
  return std::move(sink.str());
}

}  // namespace

// From `UserInfo{10:A:B:30} running` comes id 10, name `A:B` and flags `30`. Lines that do not fit
// this shape are skipped.
std::vector<DeviceUser> ParseUsers(std::string_view text) {
  std::vector<DeviceUser> users;
  for (const auto& raw : Split(text, '\n')) {
    std::string_view line = raw;
    size_t open = line.find("UserInfo{");
    if (open == std::string_view::npos) continue;
    std::string_view rest = line.substr(open + 9);
    size_t colon = rest.find(':');
    // The last brace is taken, since the name before it may hold a `}` too.
    size_t close = rest.rfind('}');
    if (colon == std::string_view::npos || close == std::string_view::npos || close < colon) {
      continue;
    }
    auto id = Id(rest.substr(0, colon));
    // The name is the user's own choice: the flags are after its last colon.
    std::string_view inner = rest.substr(colon + 1, close - colon - 1);
    size_t last = inner.rfind(':');
    if (!id || last == std::string_view::npos || !IsHex(inner.substr(last + 1))) continue;
    // The first line for an id wins, so the ids are unique and no user is listed twice by the
    // script.
    if (std::any_of(users.begin(), users.end(), [&](const auto& u) { return u.id == *id; })) {
      continue;
    }
    users.push_back({*id, std::string(inner.substr(0, last)), std::string(inner.substr(last + 1))});
  }
  return users;
}

// Reads the script's answer: a part opens with `<token> user 10` and closes with `<token> end 0`,
// where the last number is the exit status of `pm`. A part with another status, or cut off before
// its end line, gets no entry; a user with no packages but status 0 gets an empty one.
std::map<int64_t, std::vector<std::string>> ParseUserPackages(std::string_view text,
                                                              std::string_view token) {
  std::map<int64_t, std::vector<std::string>> out;
  std::string open = std::string(token) + " user ", close = std::string(token) + " end ";
  // The user whose part is open; ids are never negative, so -1 is none.
  int64_t current = -1;
  std::vector<std::string> names;
  for (const auto& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with(open)) {
      // An unreadable id gives -1, so the package lines after it are passed over until the next
      // part opens.
      current = Id(line.substr(open.size())).value_or(-1);
      names.clear();
    } else if (line.starts_with(close)) {
      if (current >= 0 && line.substr(close.size()) == "0" && !out.contains(current)) {
        out[current] = std::move(names);
      }
      current = -1;
      names.clear();
    } else if (current >= 0 && line.starts_with("package:")) {
      std::string_view name = TrimSpace(line.substr(8));
      // Error text shares the stream with the names (`2>&1`), so anything with a space in it is
      // not taken for a package.
      if (!name.empty() && name.find(' ') == std::string_view::npos) names.emplace_back(name);
    }
  }
  return out;
}

void CollectPackageUsers(acquisition::Acquisition& acq, std::vector<adb::Package>& packages,
                         bool fast) {
  auto listed = RunAndStore(acq, "pm list users", "users.txt");
  {
    // Stored for what it says beyond the list; not read.
    DeviceOutput dump(acq, "dumpsys_user.txt", DeviceOutput::kHold, Trim::kNo);
    Status s = acq.Adb->ShellTo({"dumpsys user"}, &dump);
    if (dump.Refused()) {
      if (s) {
        (void)dump.Save();
      } else {
        dump.Keep(s.error());
        log::Debugf("`dumpsys user` failed: {}", s.error());
      }
    }
  }
  // Checked only here, so that the dump above is stored even when the user list failed.
  if (!listed) return;
  auto users = ParseUsers(*listed);
  if (users.empty()) {
    log::Info("The phone's users could not be read: `pm list users` named none");
    return;
  }
  auto token = acquisition::NewUUID();
  if (!token) return;
  // The mark is new on each run, so that no line printed by `pm` passes for a marker.
  std::string mark = "kestrel-users-" + token->substr(0, 8);
  std::string script = "t=" + mark + "; for u in";
  for (const auto& u : users) script += " " + std::to_string(u.id);
  // `$?` must directly follow `pm` to hold its status. The loop itself ends with the status of its
  // last `echo`, so a listing that failed for one user shows only in that user's end line.
  script +=
      "; do echo \"$t user $u\"; pm list packages --user \"$u\" 2>&1; echo \"$t end $?\"; done";
  auto answer = RunAndStore(acq, script, "user_packages.txt");
  if (!answer) return;
  auto per_user = ParseUserPackages(*answer, mark);
  // A user whose listing is missing would make every package's list of
  // users a guess: then none is given.
  for (const auto& u : users) {
    if (!per_user.contains(u.id)) {
      log::Infof(
          "The packages of user {} could not be listed; the users of each package are "
          "not given",
          u.id);
      return;
    }
  }

  std::map<std::string, size_t> index;
  for (size_t i = 0; i < packages.size(); ++i) index.emplace(packages[i].Name, i);
  std::vector<adb::Package> added;
  // Positions are kept, not pointers, because `added` may move its elements as it grows.
  std::map<std::string, size_t> added_index;
  for (const auto& u : users) {
    auto it = per_user.find(u.id);
    std::set<std::string> seen;
    for (const auto& name : it->second) {
      // A name repeated within one user's part counts once, so an id is not added twice.
      if (!seen.insert(name).second) continue;
      adb::Package* p = nullptr;
      if (auto at = index.find(name); at != index.end()) {
        p = &packages[at->second];
      } else if (auto at2 = added_index.find(name); at2 != added_index.end()) {
        p = &added[at2->second];
      } else {
        adb::Package extra;
        extra.Name = name;
        added_index[name] = added.size();
        added.push_back(std::move(extra));
        p = &added.back();
      }
      if (!p->Users) p->Users.emplace();
      // Ids follow the order of the user list: with users 0 and 10, a package of both gets 0, 10.
      p->Users->push_back(u.id);
    }
  }
  // Packages the main listing knew but no user listed: installed for none.
  for (auto& p : packages) {
    // An empty list says that no user has the package; an unset one says that the users are not
    // known.
    if (!p.Users) p.Users.emplace();
  }
  if (!added.empty()) {
    log::Infof("Found {} packages installed only for other users or profiles", added.size());
    adb::fillPackageFiles(*acq.Adb, added, fast);
    for (auto& p : added) packages.push_back(std::move(p));
  }
  std::string shown;
  for (const auto& u : users) {
    // Quoted because the name is free text chosen on the phone.
    shown += fmt::format("{}{} {}", shown.empty() ? "" : ", ", u.id, Quote(u.name));
  }
  log::Infof("Users and profiles on the phone: {}", shown);
}

}  // namespace kestrel::modules
