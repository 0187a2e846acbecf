// A helper for the archive tests: builds the writer from the folder of this
// executable, as the program does, stores one entry and closes the archive.
// Usage: archive_test_writer NAME TEXT; prints the error and exits 1 on
// failure.
#include <cstdio>

#include "archive/encrypted_zip_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto w = kestrel::archive::NewEncryptedZipWriter(argv[1]);
  if (!w) {
    std::printf("%s\n", w.error().message().c_str());
    return 1;
  }
  if (auto s = (*w)->CreateFileFromString("entry.txt", argv[2]); !s) return 1;
  return (*w)->Close() ? 0 : 1;
}
