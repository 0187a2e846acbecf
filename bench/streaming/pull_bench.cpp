// Throughput of a streamed pull: `adb exec-out cat` of a device file through
// the command runner (with its completeness check) into (a) a sink that drops
// the bytes, (b) an entry of the encrypted archive. Usage:
//   pull_bench ADB SERIAL DEVICE_PATH KEY_FOLDER   both, one after the other
//   pull_bench ADB SERIAL DEVICE_PATH null         (a) alone, seconds on stdout
//   pull_bench ADB SERIAL shell N                  N short `shell getprop
//                                                  ro.product.model` calls
//                                                  through the ADB client
// KEY_FOLDER holds key.txt; the archive is written there and removed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "acquisition/puller.h"
#include "adb/adb.h"
#include "archive/encrypted_zip_writer.h"

using namespace kestrel;

namespace {

class NullSink : public Writer {
 public:
  Status Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  uint64_t bytes = 0;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pull_bench ADB SERIAL DEVICE_PATH KEY_FOLDER\n");
    return 2;
  }
  acquisition::StreamingPuller puller(argv[1], argv[2], acquisition::kMaxPullMemory,
                                      adb::DefaultRunner());

  if (std::string_view(argv[3]) == "shell") {
    adb::ADB handle;
    handle.ExePath = argv[1];
    handle.Serial = argv[2];
    int n = std::atoi(argv[4]);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      auto out = handle.Shell({"getprop", "ro.product.model"});
      if (!out) {
        std::fprintf(stderr, "shell failed: %s\n", out.status.error().message().c_str());
        return 1;
      }
    }
    std::printf("%.4f\n", Seconds(start) / n);
    return 0;
  }

  NullSink sink;
  auto start = std::chrono::steady_clock::now();
  if (auto s = puller.PullToWriter(argv[3], &sink); !s) {
    std::fprintf(stderr, "pull failed: %s\n", s.error().message().c_str());
    return 1;
  }
  double t = Seconds(start);
  if (std::string_view(argv[4]) == "null") {
    std::printf("%.3f\n", t);
    return 0;
  }
  std::printf("kestrel pull to a null sink:         %6.0f MB/s (%.2f s)\n", sink.bytes / t / 1e6,
              t);

  auto writer = archive::NewEncryptedZipWriter("bench", argv[4]);
  if (!writer) {
    std::fprintf(stderr, "archive: %s\n", writer.error().message().c_str());
    return 1;
  }
  start = std::chrono::steady_clock::now();
  auto entry = (*writer)->CreateFile("big.bin");
  if (!entry) return 1;
  if (auto s = puller.PullToWriter(argv[3], *entry); !s) {
    std::fprintf(stderr, "pull failed: %s\n", s.error().message().c_str());
    return 1;
  }
  if (auto s = (*writer)->Close(); !s) return 1;
  t = Seconds(start);
  std::printf("kestrel pull into the encrypted ZIP: %6.0f MB/s (%.2f s)\n", sink.bytes / t / 1e6,
              t);
  std::filesystem::remove((*writer)->GetOutputPath());
  return 0;
}
