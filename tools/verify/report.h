// What kestrel-verify tells the examiner: one line per finding on standard
// output, "<kind>: <text>", and a count of the findings that mean the
// evidence does not verify, by kind, for the closing line.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace kestrel::verify {

class Report {
 public:
  Report(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  // A line that states a fact ("ok", "intact", "folder", a note).
  void Note(std::string_view kind, std::string_view text);
  // A line that makes the verification fail; counted under `kind`.
  void Problem(std::string_view kind, std::string_view text);
  // A plain line without a kind.
  void Say(std::string_view text);
  // Why the check could not be made at all: "kestrel-verify: <text>" on the
  // error stream.
  void Unusable(std::string_view text);

  int problems() const { return problems_; }
  // "1 changed, 2 missing" in the order the kinds first appeared.
  std::string Tally() const;

 private:
  std::FILE* out_;
  std::FILE* err_;
  int problems_ = 0;
  std::map<std::string, int> counts_;
  std::string order_;  // kinds, '\n'-separated, in first-seen order
};

}  // namespace kestrel::verify
