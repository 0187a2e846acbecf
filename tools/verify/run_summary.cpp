/*
 * Reduces a JSON run record to how the run ended and puts that into a sentence. ParseRunSummary
 * feeds the text to SummarySax, whose callbacks keep a stack of the open objects and arrays with
 * the current key of each; a value counts only when that stack places it at the top level or
 * directly in an entry of the modules list. Completeness then words the collected result.
 */
#include "run_summary.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "hash_list.h"

namespace kestrel::verify {
namespace {

using json = nlohmann::json;

// Follows the nesting and keeps the run's interruption and the modules'
// names and statuses; everything else passes by.
class SummarySax : public nlohmann::json_sax<json> {
 public:
  explicit SummarySax(RunSummary& out) : out_(out) {}

  bool null() override { return Value(); }
  bool boolean(bool v) override {
    if (AtTop("interrupted")) out_.interrupted = out_.interrupted || v;
    return Value();
  }
  bool number_integer(number_integer_t v) override { return Signal(v != 0, v); }
  bool number_unsigned(number_unsigned_t v) override {
    return Signal(v != 0, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& v) override {
    // A name replaces a number: interrupt_signal 2 gives "signal 2", and an interrupted_by of
    // "SIGINT" wins whether it comes before or after.
    if (AtTop("interrupted_by") && !v.empty()) out_.signal = v;
    if (InModule("name")) out_.modules.back().name = v;
    if (InModule("status")) out_.modules.back().status = v;
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    // Tested before the push, while the stack is still two levels deep; the new entry is the one
    // that name and status then fill through back().
    if (InModuleList()) out_.modules.emplace_back();
    stack_.push_back({'{', ""});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return Value();
  }
  bool start_array(std::size_t) override {
    if (AtTop("modules")) out_.has_modules = true;
    stack_.push_back({'[', ""});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return Value();
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    error_ = fmt::format("it is not valid JSON (at byte {})", position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Level {
    char kind;
    std::string key;
  };

  // Returning true tells the parser to go on; only parse_error ends the run of events.
  bool Value() { return true; }
  bool AtTop(std::string_view key) const {
    return stack_.size() == 1 && stack_[0].kind == '{' && stack_[0].key == key;
  }
  bool InModuleList() const {
    return stack_.size() == 2 && stack_[0].key == "modules" && stack_[1].kind == '[';
  }
  bool InModule(std::string_view key) const {
    // Exactly three levels, so in {"modules":[{"stats":{"name":"x"}}]} the inner name, at level
    // four, does not rename the module.
    return stack_.size() == 3 && stack_[0].key == "modules" && stack_[1].kind == '[' &&
           stack_[2].kind == '{' && stack_[2].key == key && !out_.modules.empty();
  }
  bool Signal(bool set, int64_t v) {
    // Zero means no signal and leaves the run as it was.
    if (AtTop("interrupt_signal") && set) {
      out_.interrupted = true;
      if (out_.signal.empty()) out_.signal = fmt::format("signal {}", v);
    }
    return Value();
  }

  RunSummary& out_;
  std::vector<Level> stack_;
  std::string error_;
};

}  // namespace

Result<RunSummary> ParseRunSummary(std::string_view text) {
  RunSummary out;
  SummarySax sax(out);
  const bool ok = json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) return Fail(sax.error().empty() ? "it is not valid JSON" : sax.error());
  // An empty list is accepted, since the flag is set when the array opens.
  if (!out.has_modules) return Fail("it has no \"modules\" list");
  return out;
}

std::string Completeness(const RunSummary& run) {
  std::string cut;
  size_t skipped = 0;
  for (const RunSummary::Module& m : run.modules) {
    if (m.status == "completed") continue;
    if (m.status == "skipped") {
      // Skipped modules are counted but not named: a failed bugreport and one skipped module end
      // the sentence with "bugreport failed (1 skipped)".
      ++skipped;
      continue;
    }
    if (!cut.empty()) cut += ", ";
    // The record's text is shown as plain text only when it is, so that it
    // cannot drive the terminal.
    cut += fmt::format("{} {}", m.name.empty() ? "(unnamed)" : Shown(m.name),
                       m.status.empty() ? "(no status)" : Shown(m.status));
  }
  const std::string skipped_text = skipped == 0 ? "" : fmt::format(" ({} skipped)", skipped);
  if (run.interrupted) {
    const std::string by = run.signal.empty() ? "" : " (" + Shown(run.signal) + ")";
    if (cut.empty()) return fmt::format("the run was interrupted{}{}", by, skipped_text);
    return fmt::format("the run was interrupted{}: {}{}", by, cut, skipped_text);
  }
  if (cut.empty()) return "the run finished and every module completed" + skipped_text;
  return fmt::format("the run finished, but not every module completed: {}{}", cut, skipped_text);
}

}  // namespace kestrel::verify
