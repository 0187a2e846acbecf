// Helpers shared by the crypto and archive tests: a scratch folder, whole-file
// reads and writes, running a reference tool, and an age identity made by the
// reference age-keygen.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "support/scratch.h"
#include "util/io.h"

namespace kestrel::testing {

// Scratch folders and whole-file reads and writes.
using TempDir = ScratchDir;

// A sink that fails once it would hold more than `limit` bytes.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    if (written_ + data.size() > limit_) return Fail("disk full");
    written_ += data.size();
    return {};
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

// Runs a command line through /bin/sh; returns its exit status (-1 when it
// did not exit normally). Only test fixtures' fixed commands pass through it.
inline int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a command and returns its standard output.
inline std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// An identity file written by age-keygen, and its public key.
struct AgeIdentity {
  std::string identity_path;
  std::string recipient;
};

inline AgeIdentity MakeIdentity(const TempDir& dir) {
  AgeIdentity id;
  id.identity_path = dir / "identity.txt";
  if (Run("age-keygen -o '" + id.identity_path + "' 2>/dev/null") != 0) return id;
  id.recipient = Output("age-keygen -y '" + id.identity_path + "'");
  while (!id.recipient.empty() && id.recipient.back() == '\n') id.recipient.pop_back();
  return id;
}

// Decrypts `encrypted_path` with the reference age into `out_path`; returns
// age's exit status.
inline int AgeDecrypt(const AgeIdentity& id, const std::string& encrypted_path,
                      const std::string& out_path) {
  return Run("age -d -i '" + id.identity_path + "' -o '" + out_path + "' '" + encrypted_path +
             "' 2>/dev/null");
}

}  // namespace kestrel::testing
