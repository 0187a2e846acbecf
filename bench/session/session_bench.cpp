// Runs N short device commands through one runner and prints the seconds
// they took: session_bench ADB SERIAL N session|process [COMMAND].
#include <chrono>
#include <cstdio>
#include <string>

#include "adb/runner.h"
#include "adb/session.h"

using namespace kestrel;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: session_bench ADB SERIAL N session|process [COMMAND]\n");
    return 2;
  }
  const std::string exe = argv[1], serial = argv[2], how = argv[4];
  const int n = std::stoi(argv[3]);
  const std::string command = argc > 5 ? argv[5] : "getprop ro.product.model";
  adb::ProcessRunner processes;
  adb::SessionRunner session(processes);
  adb::CommandRunner& runner = how == "session" ? static_cast<adb::CommandRunner&>(session)
                                                : static_cast<adb::CommandRunner&>(processes);
  auto argv_of = adb::CommandLine(exe, serial, {"shell", command});
  // The first answer, outside the clock: both ways start from a device that
  // has answered once.
  auto first = runner.Capture(argv_of);
  if (!first.status) {
    std::fprintf(stderr, "session_bench: %s\n", first.status.error().message().c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = runner.Capture(argv_of);
    if (!r.status || r.output != first.output) {
      std::fprintf(stderr, "session_bench: command %d answered differently\n", i);
      return 1;
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (how == "session" && session.counts().sessions != 1) {
    std::fprintf(stderr, "session_bench: %llu sessions\n",
                 static_cast<unsigned long long>(session.counts().sessions));
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
