// Access to the APKs that tests/fixtures/apk/make_apks.sh builds.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::apk::testing {

inline std::string FixturePath(const std::string& rel) {
  return std::string(APK_FIXTURES) + "/" + rel;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line of cases.tsv: an APK and what apksigner said about it.
struct Case {
  std::string name;
  bool verifies = false;
  std::string key;                // the key whose certificate is the best one, "-" for none
  std::string sha256, sha1, md5;  // apksigner's signer #1, "-" when not printed
};

inline std::vector<Case> ReadCases() {
  std::vector<Case> cases;
  std::ifstream in(FixturePath("cases.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Case c;
    std::string verdict;
    std::getline(f, c.name, '\t');
    std::getline(f, verdict, '\t');
    std::getline(f, c.key, '\t');
    std::getline(f, c.sha256, '\t');
    std::getline(f, c.sha1, '\t');
    std::getline(f, c.md5, '\t');
    c.verifies = verdict == "1";
    cases.push_back(c);
  }
  return cases;
}

}  // namespace kestrel::apk::testing
