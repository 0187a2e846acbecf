// libFuzzer target over the readers of the device's listings: the bytes are
// what a hostile phone could print in place of the collector or find. Cut
// into lines as they would arrive (in pieces), each line is read as a
// collector record and as a line of the full find listing; cut at NULs, each
// piece as a record of the full find listing; the whole input as the
// collector's process list and as the device's identity; and whatever is
// accepted is written out again. Everything must end without a crash, a leak or runaway memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acquisition/run_record.h"
#include "adb/collector.h"
#include "adb/listing.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string out;
  json::Writer w(out, 4);
  w.BeginArray();
  adb::LineSink lines(
      [&](std::string_view line) -> Status {
        if (auto f = adb::ParseCollectorLine(line)) f->WriteJson(w);
        if (auto f = adb::ParseFindFullLine(line)) f->WriteJson(w);
        return {};
      },
      4096);
  // Pieces of varying size, as a pipe delivers them.
  size_t at = 0, piece = 1;
  while (at < bytes.size()) {
    size_t n = std::min(piece, bytes.size() - at);
    (void)lines.Write(bytes.substr(at, n));
    at += n;
    piece = piece * 3 % 1021 + 1;
  }
  (void)lines.Finish();
  size_t skipped = 0;
  adb::LineSink records(
      [&](std::string_view record) -> Status {
        if (auto f = adb::ParseFindFullRecord(record, skipped)) f->WriteJson(w);
        return {};
      },
      4096, '\0');
  (void)records.Write(bytes);
  (void)records.Finish();
  auto id = acquisition::ParseDeviceIdentity(bytes, "T", size % 2 == 0);
  w.StringList({id.model}).StringList(id.notes);
  if (auto list = adb::ParseProcessList(bytes)) {
    for (const auto& p : list->list) p.WriteJson(w);
  }
  w.EndArray();
  return 0;
}
