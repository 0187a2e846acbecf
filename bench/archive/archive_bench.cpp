// Measures the encrypted archive writer (ZIP with parallel Deflate, then age)
// on real input.
//
//   archive_bench gen incompressible|phone SIZE_MIB OUT
//       writes test data: random bytes, or a phone-like mix of log text,
//       SQLite-like pages and already-compressed media
//   archive_bench write INPUT FOLDER [level threads block_kib]
//       copies INPUT into one entry of FOLDER/bench.zip.age (key.txt must be
//       in FOLDER) and prints the throughput and the peak resident memory
//   archive_bench stream phone|incompressible SIZE_MIB FOLDER
//       the same with generated data that never touches the disk, for
//       entries larger than the page cache should hold (the 4 GiB case)
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/encrypted_zip_writer.h"
#include "log/logger.h"

namespace {

using kestrel::Reader;
using kestrel::Result;
using kestrel::archive::ZipOptions;

// xorshift64*: fast, deterministic filler for the text and page content.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
};

constexpr size_t kSegment = 1 << 20;

void Random(std::string& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + at), static_cast<int>(n));
}

// One MiB of phone-like data: 40% log and settings text, 25% SQLite-like
// pages (a header, a few records, zeroed free space), 35% compressed media.
void PhoneSegment(std::string& out, Rng& rng) {
  static const char* kWords[] = {
      "ActivityManager", "pid",         "uid",         "com.android.systemui",
      "START",           "intent",      "WifiService", "Bluetooth",
      "level",           "true",        "false",       "<string name=\"",
      "\"value\":",      "/data/data/", "sqlite",      "null"};
  const uint64_t kind = rng.Next() % 100;
  const size_t end = out.size() + kSegment;
  if (kind < 40) {
    while (out.size() < end) {
      out += "12-17 10:" + std::to_string(rng.Next() % 60) + ":" + std::to_string(rng.Next() % 60) +
             "." + std::to_string(rng.Next() % 1000) + " ";
      for (int i = 0; i < 8; ++i) {
        out += kWords[rng.Next() % 16];
        out += i % 3 == 0 ? std::to_string(rng.Next() % 100000) : " ";
      }
      out += '\n';
    }
  } else if (kind < 65) {
    while (out.size() < end) {
      const size_t page_end = out.size() + 4096;
      out.append("\x0d\x00\x00\x00\x08\x0f\x00", 7);
      const int records = static_cast<int>(rng.Next() % 12);
      for (int r = 0; r < records; ++r) {
        out += "+1555" + std::to_string(rng.Next() % 10000000) + "|";
        out += kWords[rng.Next() % 16];
        out += "|" + std::to_string(1700000000 + rng.Next() % 10000000);
        Random(out, 16);
      }
      out.resize(page_end, '\0');
    }
  } else {
    Random(out, kSegment);
  }
  out.resize(end);
}

int Gen(const std::string& kind, size_t mib, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 1;
  Rng rng{0x9e3779b97f4a7c15ull};
  std::string seg;
  for (size_t i = 0; i < mib; ++i) {
    seg.clear();
    if (kind == "phone") {
      PhoneSegment(seg, rng);
    } else {
      Random(seg, kSegment);
    }
    std::fwrite(seg.data(), 1, seg.size(), f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t size) override {
    const ssize_t n = ::read(fd_, buf, size);
    if (n < 0) return kestrel::Fail(std::strerror(errno));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// Generates data on the fly, segment by segment.
class GenReader : public Reader {
 public:
  GenReader(std::string kind, uint64_t size) : kind_(std::move(kind)), left_(size) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (pos_ == seg_.size()) {
      if (left_ == 0) return 0;
      seg_.clear();
      pos_ = 0;
      if (kind_ == "phone") {
        PhoneSegment(seg_, rng_);
      } else {
        Random(seg_, kSegment);
      }
      if (seg_.size() > left_) seg_.resize(left_);
      left_ -= seg_.size();
    }
    const size_t n = std::min(size, seg_.size() - pos_);
    std::memcpy(buf, seg_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string kind_;
  uint64_t left_;
  Rng rng_{0x9e3779b97f4a7c15ull};
  std::string seg_;
  size_t pos_ = 0;
};

int WriteArchive(Reader& reader, const std::string& folder, const ZipOptions& options) {
  ::unlink((folder + "/bench.zip.age").c_str());
  const auto start = std::chrono::steady_clock::now();
  auto w = kestrel::archive::NewEncryptedZipWriter("bench", folder, options);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  auto entry = (*w)->CreateFile("data.bin");
  if (!entry) return 1;
  auto n = kestrel::Copy(**entry, reader);
  if (!n) {
    std::fprintf(stderr, "%s\n", n.error().message().c_str());
    return 1;
  }
  if (auto s = (*w)->Close(); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  FILE* out = std::fopen((*w)->GetOutputPath().c_str(), "rb");
  std::fseek(out, 0, SEEK_END);
  const long encrypted = std::ftell(out);
  std::fclose(out);
  std::printf(
      "in=%llu bytes  out=%ld bytes (%.1f%%)  %.2f s  %.1f MB/s  max_rss=%.1f MiB  cpu=%.1f s\n",
      static_cast<unsigned long long>(*n), encrypted, 100.0 * encrypted / static_cast<double>(*n),
      secs, static_cast<double>(*n) / secs / 1e6, ru.ru_maxrss / 1024.0,
      static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
  return 0;
}

ZipOptions OptionsFrom(int argc, char** argv, int first) {
  ZipOptions o;
  if (argc > first) o.deflate.level = std::atoi(argv[first]);
  if (argc > first + 1) o.deflate.threads = static_cast<unsigned>(std::atoi(argv[first + 1]));
  if (argc > first + 2)
    o.deflate.block_size = static_cast<size_t>(std::atoi(argv[first + 2])) * 1024;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  kestrel::log::Get().SetConsole([](std::string_view) {}, false);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 5) return Gen(argv[2], std::stoull(argv[3]), argv[4]);
  if (mode == "write" && argc >= 4) {
    const int fd = ::open(argv[2], O_RDONLY);
    if (fd < 0) return 1;
    FdReader reader(fd);
    return WriteArchive(reader, argv[3], OptionsFrom(argc, argv, 4));
  }
  if (mode == "stream" && argc >= 5) {
    GenReader reader(argv[2], std::stoull(argv[3]) << 20);
    return WriteArchive(reader, argv[4], OptionsFrom(argc, argv, 5));
  }
  std::fprintf(stderr, "usage: see the comment at the top of archive_bench.cpp\n");
  return 2;
}
