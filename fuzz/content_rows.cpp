// libFuzzer target over the readers of what the phone answers to `content
// query`, to the device-state command, to the listings of its users and to the app operations
// of every user: the bytes are what a
// hostile phone (or an app that wrote a message, a contact, a setting) could make it print. The
// rows that are accepted must hold what they claim: as many values as columns in every row, and no
// column twice. Everything must end without a crash, a leak or runaway memory.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "acquisition/device_state.h"
#include "modules/app_ops.h"
#include "modules/providers.h"
#include "modules/users.h"
#include "util/io.h"

using namespace kestrel;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto rows = modules::ParseContentRows(bytes)) {
    std::set<std::string> distinct(rows->columns.begin(), rows->columns.end());
    Check(distinct.size() == rows->columns.size());
    for (const auto& row : rows->rows) Check(row.size() == rows->columns.size());
    // A text that reads as rows is never taken for a refusal.
    if (!rows->rows.empty()) Check(!modules::ContentRefusal(bytes).has_value());
  }
  (void)modules::ContentRefusal(bytes);

  // The state's sections, opened by a short token as the fuzzer can find it.
  auto state = acquisition::ParseDeviceState(bytes, "T");
  if (state.time_zone) Check(state.time_zone->find('\n') == std::string::npos);
  std::string out;
  json::Writer w(out, 4);
  acquisition::WriteDeviceState(w, state);
  Check(!out.empty());

  // Users: ids are never negative nor repeated; flags are hexadecimal.
  std::set<int64_t> ids;
  for (const auto& u : modules::ParseUsers(bytes)) {
    Check(u.id >= 0 && ids.insert(u.id).second);
    Check(!u.flags.empty() &&
          u.flags.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos);
  }
  for (const auto& [id, names] : modules::ParseUserPackages(bytes, "T")) {
    Check(id >= 0);
    for (const auto& n : names) Check(!n.empty() && n.find(' ') == std::string::npos);
  }

  // App operations, fed in two pieces split where the first byte says: every
  // byte passes on unchanged, refusals are counted among the answers, and
  // the reader holds no more than a line.
  StringWriter copy;
  modules::AppOpsReader reader(&copy, "T");
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  (void)reader.Write(bytes.substr(0, cut));
  (void)reader.Write(bytes.substr(cut));
  reader.Finish();
  Check(copy.str() == bytes);
  for (const auto& [id, ops] : reader.users()) {
    Check(id >= 0 && ops.refused <= ops.packages);
    Check(ops.refused == 0 || !ops.refusal.empty());
    Check(ops.ended == (ops.list_status >= 0));
    Check(ops.list_words.size() <= modules::AppOpsReader::kMostLine);
  }
  return 0;
}
