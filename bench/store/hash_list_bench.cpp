// Writes MiB of data through the folder store (as a module's output
// arrives), then writes the hash list, and reports the bytes each step read
// (from /proc/self/io) and its time. For comparison it then reads the file
// back once more through FileSHA256, as a hash list computed by a second
// pass over the folder would have to.
//
//   hash_list_bench FOLDER [MIB]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "acquisition/secure.h"
#include "acquisition/store.h"
#include "platform/files.h"

namespace {

long long ReadChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: hash_list_bench FOLDER [MIB]\n");
    return 2;
  }
  std::string folder = argv[1];
  long mib = argc > 2 ? std::stol(argv[2]) : 1024;
  (void)platform::RemoveAll(folder);
  if (auto s = platform::MakeDir(folder, 0755); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  acquisition::Acquisition acq;
  acq.StoragePath = folder;
  acq.store = acquisition::NewFolderStore(folder);

  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  auto t = std::chrono::steady_clock::now();
  {
    auto out = acq.store->Create("big.bin");
    if (!out) return 1;
    for (long i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      if (!(*out)->Write(block)) return 1;
    }
    if (!(*out)->Close()) return 1;
  }
  double write_s = Seconds(t);

  long long before = ReadChars();
  t = std::chrono::steady_clock::now();
  if (!acquisition::HashFiles(acq)) return 1;
  double list_s = Seconds(t);
  long long list_read = ReadChars() - before;

  before = ReadChars();
  t = std::chrono::steady_clock::now();
  auto digest = acquisition::FileSHA256(folder + "/big.bin");
  double reread_s = Seconds(t);
  long long reread = ReadChars() - before;
  bool same = digest && *digest == acq.store->ledger().Find("big.bin")->sha256;

  std::printf("written through the store: %ld MiB in %.2f s (digest taken as written)\n", mib,
              write_s);
  std::printf("hash list step:            %.3f s, %lld bytes read\n", list_s, list_read);
  std::printf("a second pass would read:  %lld bytes in %.2f s\n", reread, reread_s);
  std::printf("digests agree: %s\n", same ? "yes" : "NO");
  (void)platform::RemoveAll(folder);
  return same ? 0 : 1;
}
