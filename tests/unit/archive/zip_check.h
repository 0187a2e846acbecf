// Independent checks of a finished archive: Python's zipfile (order, names,
// method, exact content, CRC-32, times) and Info-ZIP's `unzip -t`.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel::testing {

struct ExpectedEntry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

inline std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

inline ExpectedEntry Expect(std::string name, std::string_view content) {
  return {std::move(name), content.size(), Sha256Hex(content)};
}

// Empty when zipfile agrees with `entries`; otherwise its complaint. A
// non-zero `from`/`to` also checks the modification times.
inline std::string CheckWithPython(const TempDir& dir, const std::string& zip_path,
                                   const std::vector<ExpectedEntry>& entries, int64_t from = 0,
                                   int64_t to = 0) {
  std::string manifest;
  for (const auto& e : entries) {
    manifest += Hex(e.name) + " " + std::to_string(e.size) + " " + e.sha256 + "\n";
  }
  WriteFile(dir / "manifest.txt", manifest);
  std::string cmd =
      "python3 '" KESTREL_CHECK_ZIP "' '" + zip_path + "' '" + (dir / "manifest.txt") + "'";
  if (from != 0) cmd += " " + std::to_string(from) + " " + std::to_string(to);
  const std::string out = Output(cmd + " 2>&1; echo \"exit=$?\"");
  if (out == "exit=0\n") return "";
  return out;
}

inline bool UnzipTestPasses(const std::string& zip_path) {
  return Run("unzip -tq '" + zip_path + "' >/dev/null 2>&1") == 0;
}

}  // namespace kestrel::testing
