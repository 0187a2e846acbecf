// The single-choice prompt: a label, items in order, the cursor on one of
// them; the examiner's answer is one of the items, or an error.
//
// On a terminal the keys choose: the arrow keys (and j/k) move the cursor,
// Enter takes the item under it, the number of an item takes that item;
// Ctrl+C or the end of input is an error.
//
// When standard input is not a terminal, each question reads one line, byte
// by byte (nothing beyond the line is consumed): an empty line takes the
// item under the cursor, a number 1..n or an item's exact text takes that
// item, anything else asks again, at most three times, and then is an error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::console {

struct Question {
  std::string label;
  std::vector<std::string> items;
  size_t cursor = 0;
};

// The next input byte (0..255), or -1 at the end of input.
using ByteSource = std::function<Result<int>()>;

// The terminal form: reads keys until an item is chosen; draws the question
// with ANSI sequences into `screen`. Returns the chosen item's index.
Result<size_t> ChooseByKeys(const Question& q, const ByteSource& in, Writer& screen);

// The line form, for piped input. Returns the chosen item's index.
Result<size_t> ChooseByLines(const Question& q, const ByteSource& in, Writer& screen);

// Where Select reports each answer: "<label>: <item>", followed by
// " (<origin>)" for an answer given in advance. The logger sets itself here
// when it is linked in (the answer goes into the log at DEBUG); without a
// reporter answers are only recorded.
using AnswerReporter = void (*)(std::string_view text);
void SetAnswerReporter(AnswerReporter reporter);

// One answered question, for the run record. `source` is "prompt" (typed or
// piped) or "option" (given on the command line).
struct Answer {
  std::string question;
  std::string answer;
  std::string source;
};

// The questions of one run: the answers given in advance (on the command
// line) and every answer so far. Made by main with the run; the acquisition
// carries it to the modules that ask.
class Answers {
 public:
  // Answers the question labelled `label` with `item` from now on; `origin`
  // names where the answer came from on the screen ("-backup sms").
  void Preset(const std::string& label, const std::string& item, const std::string& origin);

  // Asks on the process's standard input and output (terminal or lines, as
  // standard input is) and reports the answer (SetAnswerReporter).
  // A question answered in advance (Preset) is not asked: its answer is
  // shown, logged the same way and returned without reading any input.
  // Every answer, typed or given in advance, is appended to Recorded.
  Result<std::string> Select(const std::string& label, const std::vector<std::string>& items,
                             size_t cursor = 0);

  // The answers so far, in the order the questions came.
  const std::vector<Answer>& Recorded() const { return recorded_; }

 private:
  struct Given {
    std::string label, item, origin;
  };
  std::vector<Given> presets_;
  std::vector<Answer> recorded_;
};

// Waits for the examiner to press Enter: consumes input up to and including
// the next line feed, so nothing typed on that line reaches whoever reads
// standard input next (the shell). Returns at the end of input or on an
// error.
void WaitForEnter(const ByteSource& in);
// The same on the process's standard input.
void WaitForEnter();

// While it lives, Select reads its answers as lines from `answers` and draws
// into a buffer instead of the process's standard streams (for tests).
class ScriptedAnswers {
 public:
  explicit ScriptedAnswers(std::string answers);
  ~ScriptedAnswers();
  ScriptedAnswers(const ScriptedAnswers&) = delete;
  ScriptedAnswers& operator=(const ScriptedAnswers&) = delete;
  // What the prompts printed.
  const std::string& screen() const { return screen_.str(); }

  // The next scripted byte, -1 after the last.
  Result<int> Next() {
    if (at_ >= answers_.size()) return -1;
    return static_cast<unsigned char>(answers_[at_++]);
  }
  Writer& Screen() { return screen_; }

 private:
  std::string answers_;
  size_t at_ = 0;
  StringWriter screen_;
};

}  // namespace kestrel::console
