// The text of key.txt. A text holding a private key is refused without
// showing any of it: no error message repeats the secret.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/key_text.h"

using namespace kestrel;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = crypto::ParseKeyText(text);
  bool secret = Lower(text).find("age-secret-key-1") != std::string::npos;
  if (secret && r) __builtin_trap();
  // A message describes what the file holds and never repeats it.
  if (!r && secret && Lower(r.error().message()).find("age-secret-key-1") != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
