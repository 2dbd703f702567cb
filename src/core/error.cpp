/*
 * Builds errors as chains of links, each with its own message and kind, and turns errno values
 * into them. Wrap adds an outer link of kind Other, which kind() skips, so wrapping never hides
 * the kind of the cause.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace kvr {

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// Wrapping "open /x: no such file or directory" under "load config" gives "load config: open /x:
// no such file or directory".
std::string Error::Text() const {
  std::string text = message_;
  for (const Error* link = cause_.get(); link != nullptr; link = link->cause_.get()) {
    text += ": ";
    text += link->message_;
  }
  return text;
}

ErrorKind Error::kind() const {
  for (const Error* link = this; link != nullptr; link = link->cause_.get()) {
    if (link->kind_ != ErrorKind::Other) return link->kind_;
  }
  return ErrorKind::Other;
}

Error Wrap(std::string step, Error cause) {
  Error err(ErrorKind::Other, std::move(step));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

// Each step asks kind(), which already looks down the chain from that link, so a NotExist error
// wrapped once does not count as Other.
bool Is(const Error& err, ErrorKind kind) {
  for (const Error* link = &err; link != nullptr; link = link->cause()) {
    if (link->kind() == kind) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Lower-cased so that the text reads on after "op path: ".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

namespace {
ErrorKind kindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::NotExist;
    case EEXIST: case ENOTEMPTY: return ErrorKind::Exist;
    case EACCES: case EPERM: return ErrorKind::Permission;
    case ETIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
  }
}
}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  return Error(kindOfErrno(errnum), fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

Error ErrnoError2(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  return Error(kindOfErrno(errnum), fmt::format("{} {} {}: {}", op, from, to, ErrnoText(errnum)));
}

}  // namespace kvr
