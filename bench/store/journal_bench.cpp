// The cost of the journal on a run of many small files: writes N files of
// SIZE bytes through the folder store with and without SHA256SUMS.journal,
// alternating, and reports the median time of each and their ratio.
//
//   journal_bench FOLDER [FILES] [SIZE] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "acquisition/store.h"
#include "platform/files.h"

namespace {

double Run(const std::string& folder, int files, size_t size, bool journal) {
  using namespace kestrel;
  (void)platform::RemoveAll(folder);
  (void)platform::MakeDir(folder, 0755);
  auto store = acquisition::NewFolderStore(folder);
  auto start = std::chrono::steady_clock::now();
  if (journal && !store->StartJournal()) return -1;
  std::string data(size, 'x');
  (void)store->MakeFolder("logs");
  for (int i = 0; i < files; ++i) {
    data[0] = static_cast<char>('a' + i % 26);
    if (!store->SaveString("logs/file" + std::to_string(i) + ".txt", data)) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: journal_bench FOLDER [FILES] [SIZE] [ROUNDS]\n");
    return 2;
  }
  std::string folder = argv[1];
  int files = argc > 2 ? std::stoi(argv[2]) : 5000;
  size_t size = argc > 3 ? std::stoul(argv[3]) : 200;
  int rounds = argc > 4 ? std::stoi(argv[4]) : 5;
  std::vector<double> with, without;
  for (int r = 0; r < rounds; ++r) {
    without.push_back(Run(folder, files, size, false));
    with.push_back(Run(folder, files, size, true));
  }
  (void)kestrel::platform::RemoveAll(folder);
  double a = Median(without), b = Median(with);
  std::printf(
      "%d files of %zu bytes, median of %d rounds: without journal %.3f s, with %.3f s "
      "(%.1f us per file more, ratio %.3f)\n",
      files, size, rounds, a, b, (b - a) / files * 1e6, b / a);
  return 0;
}
