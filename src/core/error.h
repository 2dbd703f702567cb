// Errors as values. An Error has a kind that callers may test, a message, and
// an optional wrapped cause; its text reads "step: cause" down the chain.
// Thread-safety: values; copies share the immutable cause chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kvr {

enum class ErrorKind {
  Other,
  NotExist,     // a file, record or process that is not there
  Exist,        // exclusive creation found something in the way
  Permission,   // the system refused access
  InvalidInput, // malformed input from outside (JSON, durations, numbers)
  Timeout,      // a deadline passed
};

class Error {
 public:
  Error(ErrorKind kind, std::string message);
  explicit Error(std::string message) : Error(ErrorKind::Other, std::move(message)) {}

  // The message of this link alone, without the cause.
  const std::string& message() const { return message_; }
  // "message: cause text", recursively; the message alone when there is no cause.
  std::string Text() const;
  // The first kind other than Other along the chain, outermost first.
  ErrorKind kind() const;
  const Error* cause() const { return cause_.get(); }

  // Wraps `cause` under `step`: the text becomes "step: <cause text>".
  friend Error Wrap(std::string step, Error cause);

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// True when any link of the chain has `kind`.
bool Is(const Error& err, ErrorKind kind);

// An error from errno, in the platform's wording: "open /x: no such file or
// directory". The kind follows errno (ENOENT -> NotExist, EEXIST -> Exist,
// EACCES/EPERM -> Permission).
Error ErrnoError(std::string_view op, std::string_view path, int errnum);
// The same for calls that name two paths: "rename /a /b: invalid cross-device link".
Error ErrnoError2(std::string_view op, std::string_view from, std::string_view to, int errnum);
// The system's text for errnum with its first letter lower-cased.
std::string ErrnoText(int errnum);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace kvr

template <>
struct fmt::formatter<kvr::Error> : fmt::formatter<std::string_view> {
  auto format(const kvr::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
