#include "console/prompt.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/files.h"
#include "platform/terminal.h"
#include "util/strings.h"

namespace kestrel::console {
namespace {

constexpr int kCtrlC = 0x03;
constexpr int kCtrlD = 0x04;
constexpr int kEscape = 0x1b;
// Unknown answers that are followed by another try; the next one ends it.
constexpr int kRetries = 3;

// Item texts come from this program, but keep the screen sane whatever they
// hold: control bytes are shown as '?'.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

void DrawItems(const Question& q, size_t cursor, Writer& screen) {
  std::string text;
  for (size_t i = 0; i < q.items.size(); ++i) {
    text +=
        fmt::format("\r\x1b[K{} {}. {}\r\n", i == cursor ? '>' : ' ', i + 1, Printable(q.items[i]));
  }
  (void)screen.Write(text);
}

// Moves back to the first item line.
void Rewind(const Question& q, Writer& screen) {
  (void)screen.Write(fmt::format("\x1b[{}A", q.items.size()));
}

// The item a typed answer names: its number, or its exact text.
std::optional<size_t> Named(const Question& q, std::string_view answer) {
  size_t number = 0;
  auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
  if (ec == std::errc() && end == answer.data() + answer.size() && number >= 1 &&
      number <= q.items.size()) {
    return number - 1;
  }
  for (size_t i = 0; i < q.items.size(); ++i) {
    if (q.items[i] == answer) return i;
  }
  return std::nullopt;
}

Status CheckQuestion(const Question& q) {
  if (q.items.empty()) return Fail("no items to choose from");
  if (q.cursor >= q.items.size()) return Fail("cursor beyond the last item");
  return {};
}

}  // namespace

Result<size_t> ChooseByKeys(const Question& q, const ByteSource& in, Writer& screen) {
  if (auto s = CheckQuestion(q); !s) return std::unexpected(s.error());
  size_t cursor = q.cursor;
  (void)screen.Write(fmt::format("\r\x1b[K? {}:\r\n", Printable(q.label)));
  DrawItems(q, cursor, screen);
  // Escape sequences: ESC '[' or ESC 'O', then the key's letter.
  int escape = 0;
  for (;;) {
    auto byte = in();
    if (!byte) return std::unexpected(byte.error());
    int b = *byte;
    if (b < 0 || b == kCtrlD) return Fail("end of input");
    if (b == kCtrlC) return Fail("interrupted");
    size_t moved = cursor;
    if (escape == 1) {
      escape = (b == '[' || b == 'O') ? 2 : 0;
      continue;
    }
    if (escape == 2) {
      escape = 0;
      if (b == 'A' && cursor > 0) moved = cursor - 1;
      if (b == 'B' && cursor + 1 < q.items.size()) moved = cursor + 1;
    } else if (b == kEscape) {
      escape = 1;
      continue;
    } else if (b == 'k') {
      if (cursor > 0) moved = cursor - 1;
    } else if (b == 'j') {
      if (cursor + 1 < q.items.size()) moved = cursor + 1;
    } else if (b == '\r' || b == '\n') {
      return cursor;
    } else if (b >= '1' && b <= '9' && static_cast<size_t>(b - '0') <= q.items.size()) {
      cursor = static_cast<size_t>(b - '1');
      Rewind(q, screen);
      DrawItems(q, cursor, screen);
      return cursor;
    }
    if (moved != cursor) {
      cursor = moved;
      Rewind(q, screen);
      DrawItems(q, cursor, screen);
    }
  }
}

Result<size_t> ChooseByLines(const Question& q, const ByteSource& in, Writer& screen) {
  if (auto s = CheckQuestion(q); !s) return std::unexpected(s.error());
  std::string choices;
  for (size_t i = 0; i < q.items.size(); ++i) {
    choices += fmt::format("{}{} {}", i ? ", " : "", i + 1, Printable(q.items[i]));
  }
  for (int attempt = 0;; ++attempt) {
    (void)screen.Write(fmt::format("{} [{}; empty line: {}]: ", Printable(q.label), choices,
                                   Printable(q.items[q.cursor])));
    std::string line;
    bool ended = false;
    for (;;) {
      auto byte = in();
      if (!byte) return std::unexpected(byte.error());
      if (*byte < 0) {
        ended = true;
        break;
      }
      if (*byte == '\n') break;
      line.push_back(static_cast<char>(*byte));
    }
    // A last line without its line feed still counts as an answer.
    if (ended && line.empty()) {
      (void)screen.Write("\n");
      return Fail("end of input");
    }
    std::string_view answer = TrimSpace(line);
    std::optional<size_t> chosen = answer.empty() ? std::optional(q.cursor) : Named(q, answer);
    if (chosen) {
      (void)screen.Write(Printable(q.items[*chosen]) + "\n");
      return *chosen;
    }
    (void)screen.Write(fmt::format("\nunknown answer {}\n", Quote(answer)));
    if (attempt == kRetries) {
      return Failf("no valid answer after {} tries (last: {})", kRetries + 1, Quote(answer));
    }
    if (ended) return Fail("end of input");
  }
}

namespace {

class StdoutWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    return platform::WriteAll(platform::kStdout, data, "standard output");
  }
};

ScriptedAnswers* scripted = nullptr;

Result<size_t> Ask(const Question& q) {
  if (scripted != nullptr) {
    return ChooseByLines(
        q, [] { return scripted->Next(); }, scripted->Screen());
  }
  StdoutWriter screen;
  ByteSource in = [] { return platform::ReadByte(STDIN_FILENO); };
  if (!platform::IsTerminal(STDIN_FILENO)) return ChooseByLines(q, in, screen);
  auto raw = platform::RawMode::Enter(STDIN_FILENO);
  if (!raw) return ChooseByLines(q, in, screen);
  auto chosen = ChooseByKeys(q, in, screen);
  // Collapse the question into one line with the answer.
  (void)screen.Write(fmt::format("\x1b[{}A\r\x1b[J", q.items.size() + 1));
  (void)screen.Write(fmt::format("? {}: {}\r\n", Printable(q.label),
                                 chosen ? Printable(q.items[*chosen]) : chosen.error().message()));
  return chosen;
}

}  // namespace

namespace {

// Constant-initialised, so it is null before any static initialiser runs
// and one of them (the logger's) may set it.
AnswerReporter answer_reporter = nullptr;

void ShowAnswer(const std::string& text) {
  if (scripted != nullptr) {
    (void)scripted->Screen().Write(text);
    return;
  }
  StdoutWriter screen;
  (void)screen.Write(text);
}

}  // namespace

Result<std::string> Answers::Select(const std::string& label,
                                    const std::vector<std::string>& items, size_t cursor) {
  size_t index = 0;
  std::string origin;  // where an answer given in advance came from
  auto given = std::find_if(presets_.begin(), presets_.end(),
                            [&](const Given& g) { return g.label == label; });
  if (given != presets_.end()) {
    const Given* preset = &*given;
    auto it = std::find(items.begin(), items.end(), preset->item);
    if (it == items.end()) {
      return Failf("the answer {} given by {} is not one of the items", Quote(preset->item),
                   preset->origin);
    }
    index = static_cast<size_t>(it - items.begin());
    origin = preset->origin;
    ShowAnswer(fmt::format("? {}: {} ({})\n", Printable(label), Printable(*it), origin));
  } else {
    auto chosen = Ask(Question{label, items, cursor});
    if (!chosen) return std::unexpected(chosen.error());
    index = *chosen;
  }
  // The log says where an answer given in advance came from.
  if (answer_reporter != nullptr) {
    answer_reporter(origin.empty() ? fmt::format("{}: {}", label, items[index])
                                   : fmt::format("{}: {} ({})", label, items[index], origin));
  }
  recorded_.push_back(Answer{label, items[index], origin.empty() ? "prompt" : "option"});
  return items[index];
}

void SetAnswerReporter(AnswerReporter reporter) { answer_reporter = reporter; }

void Answers::Preset(const std::string& label, const std::string& item,
                     const std::string& origin) {
  std::erase_if(presets_, [&](const Given& g) { return g.label == label; });
  presets_.push_back(Given{label, item, origin});
}

void WaitForEnter(const ByteSource& in) {
  for (;;) {
    auto byte = in();
    if (!byte || *byte < 0 || *byte == '\n') return;
  }
}

void WaitForEnter() {
  WaitForEnter([] { return platform::ReadByte(STDIN_FILENO); });
}

ScriptedAnswers::ScriptedAnswers(std::string answers) : answers_(std::move(answers)) {
  scripted = this;
}
ScriptedAnswers::~ScriptedAnswers() {
  if (scripted == this) scripted = nullptr;
}

}  // namespace kestrel::console
