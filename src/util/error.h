// Errors are values. An Error carries the full text that the user will see
// (a wrapping error's text already holds its cause's text after ": "), the
// wrapped cause when there is one, and the operating-system error code when
// the failure came from a system call, so callers can ask "does not exist?"
// without parsing text.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace kestrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // An error whose text is `message` and which records `cause` as wrapped.
  // The system error code of the cause is kept, so IsNotFound() sees through
  // wrapping.
  static Error Wrap(std::string message, const Error& cause) {
    Error e(std::move(message), cause.code_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  // An error from an errno value, worded "<context>: <reason>" with the
  // system's reason in lower case ("open x: no such file or directory").
  static Error FromErrno(std::string_view context, int err);

  const std::string& message() const { return message_; }
  const std::error_code& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  bool IsNotFound() const { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
// Wraps `cause`: the text is `format` filled with the arguments, then ": "
// and the cause's text ("failed to open x: no such file or directory").
template <typename... Args>
std::unexpected<Error> Wrap(const Error& cause, fmt::format_string<Args...> format,
                            Args&&... args) {
  return std::unexpected(Error::Wrap(
      fmt::format(format, std::forward<Args>(args)...) + ": " + cause.message(), cause));
}
// Wraps `cause` with a text of the caller's own making: `format` filled with
// the arguments, which place the cause's text where the message shows it
// (for texts that do not end with it).
template <typename... Args>
std::unexpected<Error> Wrapf(const Error& cause, fmt::format_string<Args...> format,
                             Args&&... args) {
  return std::unexpected(Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause));
}

}  // namespace kestrel

template <>
struct fmt::formatter<kestrel::Error> : fmt::formatter<std::string_view> {
  auto format(const kestrel::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
