// Reads the few values the signature verifier needs from an APK's binary
// AndroidManifest.xml (Android's compiled XML: a chunk of chunks holding a
// string pool, a resource ID map and a flat stream of element events).
#pragma once

#include <string_view>

#include "util/error.h"

namespace kestrel::apk {

struct ManifestInfo {
  int min_sdk = 1;                 // <uses-sdk android:minSdkVersion>, 1 when absent
  int target_sandbox_version = 1;  // <manifest android:targetSandboxVersion>
  int target_sdk = -1;             // <uses-sdk android:targetSdkVersion>, min_sdk when absent
};

// Parses compiled XML. Nesting depth is only counted, never recursed into,
// so deep documents cost linear time.
Result<ManifestInfo> ParseBinaryManifest(std::string_view xml);

}  // namespace kestrel::apk
