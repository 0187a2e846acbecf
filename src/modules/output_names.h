// The output names of the files that a module copies from the phone. The
// paths come from the phone's own listings, which a hostile phone controls:
// every output name is checked to stay below the module's folder before
// anything is written, and bytes that no output name may hold are written
// percent-encoded, so that the device path can be read back from the name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acquisition/store.h"
#include "util/error.h"

namespace kestrel::modules {

// `relative` with every byte that an output name may not hold (controls,
// DEL, the backslash) written as %XX, and "%" itself as %25, so the device
// name can always be read back from the local one.
std::string SafeName(std::string_view relative);

// The output name `folder` + "/" + SafeName(`relative`), cleaned (repeated
// slashes and dot segments resolved); nothing when the result does not lie
// below `folder`.
std::optional<std::string> NameBelow(std::string_view folder, std::string_view relative);

// `path` as it stands when it holds no control bytes, otherwise quoted with
// escapes, so that a log line is one line and names the real file.
std::string Printable(std::string_view path);

// Creates output folder `name` and every missing parent.
Status MakeFolders(acquisition::Store& store, const std::string& name);

// True when output `name` is `folder` + "/" + `relative` (a leading slash of
// `relative` dropped) as it stands: no byte encoded, nothing cleaned away.
bool StoredAsIs(std::string_view folder, std::string_view relative, std::string_view name);

}  // namespace kestrel::modules
