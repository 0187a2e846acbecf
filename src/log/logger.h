// The process-wide levelled logger. Every message goes to the console
// (standard output) when its level reaches the console threshold, and to the
// file sink (command.log) and the writer sink (an in-memory log in streaming
// mode) when it reaches the file threshold. Console lines are short and
// coloured by severity; sink lines carry a local RFC 3339 time stamp and the
// level's name: "<time> [<LEVEL>] <text>\n".
//
// Formats use fmt's "{}" placeholders. The variadic operations without "f"
// join their values like a default print: each value's text, with one blank
// between two neighbours only when neither is a string.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/files.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::log {

enum class Level : uint8_t {
  kDebug = 1,
  kInfo = 2,
  kWarning = 3,
  kError = 4,
  kCritical = 5,
  kFatal = 6,
};

// "DEBUG", "INFO", ...; the empty string for any other value.
std::string_view LevelName(Level level);

// Runs the matching Close operation when called.
using Closer = std::function<void()>;

class Logger {
 public:
  Logger() = default;

  void SetLogLevel(Level level) { log_level_ = level; }
  // When false every console line is plain.
  void SetColor(bool color) { color_ = color; }

  // Logs `text` (already formatted) at `level`.
  void Log(Level level, std::string_view text);

  Result<Closer> EnableFileLog(Level level, const std::string& path);
  Result<Closer> EnableWriterLog(Level level, Writer* writer);
  void CloseFileLog();
  void CloseWriterLog();

  // The console destination; standard output unless a test redirects it.
  // `supports_color` stands in for the terminal check of standard output.
  void SetConsole(std::function<void(std::string_view)> console, bool supports_color) {
    console_ = std::move(console);
    console_color_ = supports_color;
  }

 private:
  void ReportFileFailure(const std::string& reason);

  Level log_level_ = Level::kInfo;
  Level file_log_level_ = Level::kDebug;
  platform::File file_;
  bool file_failed_ = false;  // a write to the file sink failed (said once)
  Writer* writer_ = nullptr;
  bool writer_active_ = false;
  bool color_ = true;
  std::mutex mu_;
  std::function<void(std::string_view)> console_;
  bool console_color_ = false;
};

// The process-wide logger, created on first use.
Logger& Get();

namespace detail {

template <typename T>
constexpr bool kIsString =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<std::decay_t<T>, char>;

template <typename T>
void AppendValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, Error>) {
    out += value.message();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else {
    out += fmt::format("{}", value);
  }
}

inline void Join(std::string&, bool) {}
template <typename T, typename... Rest>
void Join(std::string& out, bool prev_is_string, const T& first, const Rest&... rest) {
  constexpr bool is_string = kIsString<T>;
  if (!out.empty() && !prev_is_string && !is_string) out += ' ';
  AppendValue(out, first);
  Join(out, is_string, rest...);
}

}  // namespace detail

// Default formatting of a list of values (see the header comment).
template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  detail::Join(out, true, args...);
  return out;
}

inline void SetLogLevel(Level level) { Get().SetLogLevel(level); }

template <typename... Args>
void Debug(const Args&... args) {
  Get().Log(Level::kDebug, Sprint(args...));
}
template <typename... Args>
void Info(const Args&... args) {
  Get().Log(Level::kInfo, Sprint(args...));
}
template <typename... Args>
void Warning(const Args&... args) {
  Get().Log(Level::kWarning, Sprint(args...));
}
template <typename... Args>
void Error(const Args&... args) {
  Get().Log(Level::kError, Sprint(args...));
}

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Get().Log(Level::kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Get().Log(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Get().Log(Level::kError, fmt::format(format, std::forward<Args>(args)...));
}

// "ERROR: <message>: <error>\n" at ERROR.
void ErrorExc(std::string_view message, const kestrel::Error& err);

// Logs at FATAL and ends the process with status 1 at once, without clean-up.
[[noreturn]] void FatalText(std::string_view text);
template <typename... Args>
[[noreturn]] void Fatal(const Args&... args) {
  FatalText(Sprint(args...));
}
// "FATAL: <message>: <error>\n" at FATAL, then ends the process with status 1.
[[noreturn]] void FatalExc(std::string_view message, const kestrel::Error& err);

inline Result<Closer> EnableFileLog(Level level, const std::string& path) {
  return Get().EnableFileLog(level, path);
}
inline Result<Closer> EnableWriterLog(Level level, Writer* writer) {
  return Get().EnableWriterLog(level, writer);
}
inline void CloseFileLog() { Get().CloseFileLog(); }
inline void CloseWriterLog() { Get().CloseWriterLog(); }

}  // namespace kestrel::log
