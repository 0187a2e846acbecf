// The phone's content providers: messages, calls, contacts, calendars, the
// user dictionary, downloads and the media store's file table, each queried
// with `content query` in the device shell session and stored raw under
// providers/, with a parsed JSON beside the text where the text is
// unambiguous. A provider the phone refuses is named in run.json with the
// phone's words and the others go on.
#include "modules/providers.h"

#include <charconv>

#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"
#include "util/io.h"
#include "util/strings.h"

namespace kestrel::modules {

const std::vector<ProviderUri>& ProviderUris() {
  static const std::vector<ProviderUri> uris = {
      {"sms", "content://sms"},
      {"mms", "content://mms"},
      {"mms_part", "content://mms/part"},
      {"conversations", "content://mms-sms/conversations"},
      {"call_log", "content://call_log/calls"},
      {"contacts_raw_contacts", "content://com.android.contacts/raw_contacts"},
      {"contacts_data", "content://com.android.contacts/data"},
      {"contacts_contacts", "content://com.android.contacts/contacts"},
      {"sim_contacts", "content://icc/adn"},
      {"calendar_events", "content://com.android.calendar/events"},
      {"calendar_calendars", "content://com.android.calendar/calendars"},
      {"calendar_attendees", "content://com.android.calendar/attendees"},
      {"calendar_reminders", "content://com.android.calendar/reminders"},
      {"user_dictionary", "content://user_dictionary/words"},
      {"downloads", "content://downloads/all_downloads"},
      {"media_files", "content://media/external/file"},
  };
  return uris;
}

namespace {

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// "Row: N " at the start of a line: the number N and where the fields begin.
std::optional<std::pair<uint64_t, size_t>> RowStart(std::string_view line) {
  if (!line.starts_with("Row: ")) return std::nullopt;
  size_t end = line.find(' ', 5);
  if (end == std::string_view::npos || end == 5) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(line.data() + 5, line.data() + end, n);
  if (ec != std::errc() || p != line.data() + end) return std::nullopt;
  return std::make_pair(n, end + 1);
}

// Splits one row's text at ", NAME=" (and NAME= at its start).
std::optional<std::vector<std::pair<std::string, std::string>>> Fields(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  auto name_at = [&](size_t at) -> size_t {  // the length of "NAME=" at `at`, or 0
    size_t eq = body.find('=', at);
    if (eq == std::string_view::npos || !IsName(body.substr(at, eq - at))) return 0;
    return eq - at + 1;
  };
  size_t head = name_at(0);
  if (head == 0) return std::nullopt;
  std::string name(body.substr(0, head - 1));
  size_t value_start = head;
  size_t pos = head;
  for (;;) {
    size_t comma = body.find(", ", pos);
    size_t next = comma == std::string_view::npos ? 0 : name_at(comma + 2);
    if (comma == std::string_view::npos) {
      out.emplace_back(std::move(name), std::string(body.substr(value_start)));
      return out;
    }
    if (next == 0) {
      pos = comma + 1;
      continue;
    }
    out.emplace_back(std::move(name), std::string(body.substr(value_start, comma - value_start)));
    name = std::string(body.substr(comma + 2, next - 1));
    value_start = pos = comma + 2 + next;
  }
}

}  // namespace

std::optional<ContentRows> ParseContentRows(std::string_view text) {
  // The tool ends every line with a line feed; the last one closes the text.
  if (text.ends_with('\n')) text.remove_suffix(1);
  ContentRows result;
  if (text == "No result found.") return result;
  std::vector<std::string> bodies;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto row = RowStart(line); row) {
      if (row->first != bodies.size()) return std::nullopt;
      bodies.emplace_back(line.substr(row->second));
    } else if (bodies.empty()) {
      return std::nullopt;
    } else {
      bodies.back() += '\n';
      bodies.back() += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const auto& body : bodies) {
    auto fields = Fields(body);
    if (!fields) return std::nullopt;
    std::vector<std::string> names, values;
    for (auto& [n, v] : *fields) {
      names.push_back(std::move(n));
      values.push_back(std::move(v));
    }
    if (result.rows.empty()) {
      for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (names[i] == names[j]) return std::nullopt;
        }
      }
      result.columns = std::move(names);
    } else if (names != result.columns) {
      return std::nullopt;
    }
    result.rows.push_back(std::move(values));
  }
  return result;
}

std::optional<std::string> ContentRefusal(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed == "No result found." || RowStart(trimmed.substr(0, trimmed.find('\n')))) {
    return std::nullopt;
  }
  auto lines = Split(trimmed, '\n');
  // The exception's own line says why; the first line names the provider.
  for (const auto& line : lines) {
    std::string_view l = TrimSpace(line);
    if (l.find("Exception: ") != std::string_view::npos) return std::string(l);
  }
  std::string first(TrimSpace(lines.empty() ? std::string_view() : lines[0]));
  if (first.empty()) return std::string("no answer");
  return first;
}

namespace {

// Passes the output on and keeps up to `limit` bytes of it for reading.
class Keeper : public Writer {
 public:
  Keeper(Writer* next, size_t limit) : next_(next), limit_(limit) {}
  Status Write(std::string_view data) override {
    if (!over_) {
      if (data.size() > limit_ - text_.size()) {
        over_ = true;
        text_.clear();
        text_.shrink_to_fit();
      } else {
        text_.append(data);
      }
    }
    return next_->Write(data);
  }
  bool over() const { return over_; }
  const std::string& text() const { return text_; }

 private:
  Writer* next_;
  size_t limit_;
  std::string text_;
  bool over_ = false;
};

// What the module reads back of one answer for the parse.
constexpr size_t kMostParsedBytes = size_t{16} << 20;

JsonValue RowsJson(const std::string& uri, const ContentRows& rows) {
  return [&uri, &rows](json::Writer& w, const std::function<Status()>& flush) -> Status {
    w.BeginObject().Field("uri", uri).Key("columns").StringList(rows.columns).Key("rows");
    w.BeginArray();
    for (const auto& row : rows.rows) {
      w.BeginObject();
      for (size_t i = 0; i < rows.columns.size(); ++i) w.Field(rows.columns[i], row[i]);
      w.EndObject();
      if (auto s = flush(); !s) return s;
    }
    w.EndArray().EndObject();
    return {};
  };
}

class Providers : public Module {
 public:
  std::string Name() const override { return "providers"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting content providers (messages, calls, contacts, calendars, media)...");
    if (auto s = acq.store->MakeFolder("providers"); !s) {
      return Wrap(s.error(), "failed to create providers folder");
    }
    size_t refused = 0;
    std::optional<Error> first_failure;  // a cut, or adb's own failure
    size_t failures = 0;
    for (const auto& p : ProviderUris()) {
      std::string file = fmt::format("providers/{}.txt", p.name);
      DeviceOutput out(acq, file, DeviceOutput::kHold, Trim::kNo);
      Keeper keep(&out, kMostParsedBytes);
      Status s = acq.Adb->ShellTo(
          {fmt::format("content query --uri {} 2>&1", adb::shellQuote(p.uri))}, &keep);
      if (!out.Refused()) return out.Refused();
      if (!s && (adb::IsIncomplete(s.error()) || out.Bytes() == 0)) {
        // Cut short, or no word from the phone (adb itself failed): what
        // arrived is kept and the module says so at the end.
        out.Keep(s.error());
        ++failures;
        // A cut is named first: the module is then incomplete, not failed.
        if (!first_failure ||
            (adb::IsIncomplete(s.error()) && !adb::IsIncomplete(*first_failure))) {
          first_failure = Wrap(s.error(), "{}", p.uri).error();
        }
        continue;
      }
      // The command ran to its end: its answer, a refusal too, is the
      // phone's word and is kept whole.
      if (auto saved = out.Save(); !saved) return saved;
      std::string_view text = keep.text();
      if (keep.over()) {
        log::Debugf("The answer of {} is larger than {}: kept, not parsed", p.uri,
                    adb::ShownSize(kMostParsedBytes));
        continue;
      }
      auto refusal = ContentRefusal(text);
      if (!refusal && !s) refusal = s.error().message();
      if (refusal) {
        ++refused;
        acq.NoteRefused(Name(), p.uri, *refusal);
        continue;
      }
      auto rows = ParseContentRows(text);
      if (!rows) {
        log::Debugf("The answer of {} is ambiguous: kept as text only", p.uri);
        continue;
      }
      log::Debugf("{}: {} rows", p.uri, rows->rows.size());
      std::string uri = p.uri;
      if (auto saved = saveDataToAcquisition(acq, fmt::format("providers/{}.json", p.name),
                                             RowsJson(uri, *rows));
          !saved) {
        return saved;
      }
    }
    if (refused > 0) {
      log::Warning(
          fmt::format("WARNING: the phone refused {} of {} content providers (named in run.json)",
                      refused, ProviderUris().size()));
    }
    if (first_failure) {
      return Wrap(*first_failure, "{} of {} content providers were not collected", failures,
                  ProviderUris().size());
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewProviders() { return std::make_unique<Providers>(); }

}  // namespace kestrel::modules
