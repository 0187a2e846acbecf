#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "console/escape.h"
#include "console/markup.h"
#include "console/progress.h"
#include "console/prompt.h"
#include "platform/terminal.h"

namespace kestrel::log {
namespace {

// Local time as RFC 3339 with whole seconds: 2026-12-17T18:54:45+01:00, or Z for UTC.
std::string LocalTimestamp() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Every answer of the single-choice prompt goes into the log at DEBUG, from
// the moment the logger is part of the program.
[[maybe_unused]] const bool kAnswersLogged = [] {
  console::SetAnswerReporter([](std::string_view text) { Get().Log(Level::kDebug, text); });
  return true;
}();

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
    case Level::kCritical:
      return "CRITICAL";
    case Level::kFatal:
      return "FATAL";
  }
  return "";
}

void Logger::Log(Level level, std::string_view text) {
  if (level >= log_level_) {
    std::string line = level == Level::kDebug ? "DEBUG: " + std::string(text) : std::string(text);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Message text may come from the phone: it is shown with its control
    // characters escaped and is never read as colour markup.
    line = console::Escape(line);
    std::string out;
    if (color_ && level >= Level::kWarning) {
      bool supports = console_ ? console_color_ : console::StdoutSupportsColor();
      out = console::Styled(line, "red|bold", supports) + "\n";
    } else {
      out = line + "\n";
    }
    // A status line on the terminal gives way; its next figure draws it again.
    console::HideProgress();
    if (console_) {
      console_(out);
    } else {
      (void)platform::WriteAll(platform::kStdout, out, "stdout");  // sink failures are ignored
    }
  }

  std::string failure;
  {
    std::lock_guard lock(mu_);
    bool to_file = file_.fd() >= 0 && level >= file_log_level_;
    bool to_writer = writer_active_ && writer_ != nullptr && level >= file_log_level_;
    if (!to_file && !to_writer) return;
    std::string line = fmt::format("{} [{}] {}\n", LocalTimestamp(), LevelName(level), text);
    if (to_file) {
      if (auto s = file_.Write(line); !s && !file_failed_) {
        file_failed_ = true;
        failure = s.error().message();
      }
    }
    if (to_writer) (void)writer_->Write(line);
  }
  // A log that cannot be written is lost evidence of the run: said once, on
  // the console only (the file is what failed).
  if (!failure.empty()) ReportFileFailure(failure);
}

void Logger::ReportFileFailure(const std::string& reason) {
  std::string line = "ERROR: failed to write the log file: " + reason;
  if (console_) {
    console_(line + "\n");
    return;
  }
  bool color = color_ && console::StdoutSupportsColor();
  (void)platform::WriteAll(platform::kStdout, console::Styled(line, "red|bold", color) + "\n",
                           "stdout");
}

Result<Closer> Logger::EnableFileLog(Level level, const std::string& path) {
  if (path.empty()) return Fail("invalid file path");
  // Never through a link: the log belongs in the acquisition folder.
  auto file =
      platform::File::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!file) return std::unexpected(file.error());
  std::lock_guard lock(mu_);
  file_ = std::move(*file);  // closes the earlier log file
  file_failed_ = false;
  file_log_level_ = level;
  return Closer([this] { CloseFileLog(); });
}

Result<Closer> Logger::EnableWriterLog(Level level, Writer* writer) {
  if (writer == nullptr) return Fail("writer cannot be nil");
  std::lock_guard lock(mu_);
  writer_ = writer;
  writer_active_ = true;
  file_log_level_ = level;
  return Closer([this] { CloseWriterLog(); });
}

void Logger::CloseFileLog() {
  std::string failure;
  {
    std::lock_guard lock(mu_);
    if (file_.fd() >= 0) {
      // The log must be on the disk; a failure to get it there is said.
      auto synced = file_.Sync();
      if (!synced && synced.error().code() != std::errc::invalid_argument && !file_failed_) {
        failure = synced.error().message();
      }
      auto closed = file_.Close();
      if (!closed && failure.empty() && !file_failed_) failure = closed.error().message();
    }
  }
  if (!failure.empty()) ReportFileFailure(failure);
}

void Logger::CloseWriterLog() {
  std::lock_guard lock(mu_);
  writer_active_ = false;
  writer_ = nullptr;
}

Logger& Get() {
  // A function-local static is initialised exactly once, also when the first
  // calls race.
  static Logger logger;
  return logger;
}

void ErrorExc(std::string_view message, const kestrel::Error& err) {
  Get().Log(Level::kError, fmt::format("ERROR: {}: {}\n", message, err.message()));
}

void FatalText(std::string_view text) {
  Get().Log(Level::kFatal, text);
  _exit(1);
}

void FatalExc(std::string_view message, const kestrel::Error& err) {
  FatalText(fmt::format("FATAL: {}: {}\n", message, err.message()));
}

}  // namespace kestrel::log
