// Parsed DER texts, kept for the rest of the process.
//
// Parsing a certificate or a public key costs OpenSSL 3 far more than the
// signature check that uses it (its decoders are looked up, under a lock,
// on every parse), and the APK files of one phone share a handful of
// signing certificates. Each distinct text is parsed once; a text that does
// not parse is remembered as such. At most kMostEntries texts are kept
// (beyond that the cache starts over), so no set of files makes it grow
// without end. Safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrel::apk {

template <typename Value>
class DerCache {
 public:
  static constexpr size_t kMostEntries = 4096;

  // The value for `der`: the kept one, or `parse(der)`, kept.
  template <typename Parse>
  Value Get(std::string_view der, const Parse& parse) {
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(der); it != kept_.end()) return it->second;
    }
    Value made = parse(der);
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMostEntries) kept_.clear();
    kept_.emplace(std::string(der), made);
    return made;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Value, std::less<>> kept_;
};

}  // namespace kestrel::apk
