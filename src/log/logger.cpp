#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "console/markup.h"

namespace kestrel::log {
namespace {

// Returns 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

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
    std::string out;
    if (color_ && level >= Level::kWarning) {
      bool supports = console_ ? console_color_ : console::StdoutSupportsColor();
      out = console::RenderMarkup("{{" + line + "}}::red|bold\n", supports);
    } else {
      out = line + "\n";
    }
    if (console_) {
      console_(out);
    } else {
      WriteAll(STDOUT_FILENO, out);
    }
  }

  std::string failure;
  {
    std::lock_guard lock(mu_);
    bool to_file = fd_ >= 0 && level >= file_log_level_;
    bool to_writer = writer_active_ && writer_ != nullptr && level >= file_log_level_;
    if (!to_file && !to_writer) return;
    std::string line = fmt::format("{} [{}] {}\n", LocalTimestamp(), LevelName(level), text);
    if (to_file) {
      if (int err = WriteAll(fd_, line); err != 0 && !file_failed_) {
        file_failed_ = true;
        failure = Error::FromErrno("write " + file_name_, err).message();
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
  WriteAll(STDOUT_FILENO, console::RenderMarkup("{{" + line + "}}::red|bold\n", color));
}

Result<Closer> Logger::EnableFileLog(Level level, const std::string& path) {
  if (path.empty()) return Fail("invalid file path");
  // Never through a link: the log belongs in the acquisition folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  file_name_ = path;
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
    if (fd_ >= 0) {
      // The log must be on the disk; a failure to get it there is said.
      if (::fsync(fd_) < 0 && errno != EINVAL && !file_failed_) {
        failure = Error::FromErrno("sync " + file_name_, errno).message();
      }
      if (::close(fd_) < 0 && failure.empty() && !file_failed_ && errno != EINTR) {
        failure = Error::FromErrno("close " + file_name_, errno).message();
      }
    }
    fd_ = -1;
    file_name_.clear();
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
