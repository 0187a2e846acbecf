// The users and profiles of the phone (the owner, secondary users, a work
// profile, a private space) and which of them have each package.
//
// `pm list users` names each user as "UserInfo{ID:NAME:FLAGS}"; one device
// command then lists the packages installed for every user, each answer
// framed by lines holding a token new for the call, the user's id and the
// exit status. Both answers are stored raw (users.txt, user_packages.txt)
// before they are read; `dumpsys user` is stored raw beside them
// (dumpsys_user.txt), for what it says more (profile parents, flags, states).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/acquisition.h"
#include "adb/packages.h"

namespace kestrel::modules {

struct DeviceUser {
  int64_t id = 0;
  std::string name;
  std::string flags;  // as printed, hexadecimal without 0x
};

// The users in `pm list users` output, in its order; a line that does not
// read as a user is skipped.
std::vector<DeviceUser> ParseUsers(std::string_view text);

// The package names per user in the framed output of the per-user listing;
// a user whose answer is missing, cut or failed is absent.
std::map<int64_t, std::vector<std::string>> ParseUserPackages(std::string_view text,
                                                              std::string_view token);

// Reads the users and their packages and sets each package's Users (the
// ids of the users that have it, in the order of `pm list users`). A package
// that only another user has is added to the list with its files. When the
// users cannot be read every package's Users stays unknown. Never fails: a
// failure is logged and leaves the users unknown.
void CollectPackageUsers(acquisition::Acquisition& acq, std::vector<adb::Package>& packages,
                         bool fast);

}  // namespace kestrel::modules
