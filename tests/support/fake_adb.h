// Test helper around the stand-in adb executable: a scratch folder with a
// scenario script and the record of every call.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "util/strings.h"

namespace kestrel::testing {

class FakeAdb {
 public:
  FakeAdb() {
    char tmpl[] = "/tmp/fake-adb-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("FAKE_ADB_DIR", dir_.c_str(), 1);
  }
  ~FakeAdb() { std::filesystem::remove_all(dir_); }

  // The body of the scenario: shell code run with $key set.
  void Scenario(const std::string& script) {
    std::ofstream(dir_ + "/scenario.sh") << script;
  }

  // Every recorded call, each as its arguments (without the executable).
  std::vector<std::vector<std::string>> Calls() const {
    std::ifstream in(dir_ + "/calls");
    std::vector<std::vector<std::string>> calls;
    std::string line;
    while (std::getline(in, line)) calls.push_back(Split(line, '\x1f'));
    return calls;
  }

  adb::ADB Handle(const std::string& serial = "") const {
    adb::ADB a;
    a.ExePath = FAKE_ADB;
    a.Serial = serial;
    return a;
  }

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace kestrel::testing
