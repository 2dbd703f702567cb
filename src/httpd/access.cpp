/*
 * Turns a configured list of origins into a normal form and decides whether a request's
 * Authorization and Origin header values are acceptable. ParseOrigins checks each entry's scheme,
 * host and port, then stores it in lower case; OriginAllowed brings the header to the same form,
 * so plain string equality is enough there. One malformed entry fails the whole list, and a list
 * with no entry at all is an error too. The functions share no state.
 */
#include "httpd/access.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/secret.h"
#include "core/text.h"
#include "httpd/httpd.h"

namespace kvr::httpd {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// The five-digit cap keeps std::stoul from overflowing: "65536" passes it and fails the
// comparison, while "123456" is never converted.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) return false;
  return std::stoul(std::string(port)) <= 65535;
}

// host[:port], the host a name, an IPv4 address or a bracketed IPv6 one.
bool validAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // A closing bracket at index 1 means "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        })) {
      return false;
    }
  } else {
    // The host ends at the first colon, so an IPv6 address without brackets is refused: "::1" has
    // an empty host.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) rest = authority.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
        })) {
      return false;
    }
  }
  if (rest.empty()) return true;
  return rest[0] == ':' && validPort(rest.substr(1));
}

std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Result<std::vector<std::string>> ParseOrigins(std::string_view list) {
  std::vector<std::string> origins;
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop; an empty list runs once and yields
  // nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = Trim(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    const std::size_t separator = entry.find("://");
    if (separator == std::string_view::npos || !validScheme(entry.substr(0, separator)) ||
        !validAuthority(entry.substr(separator + 3))) {
      return Fail(Error(ErrorKind::InvalidInput,
                        fmt::format("origin {}: not of the form scheme://host[:port]", Quote(entry))));
    }
    origins.push_back(ToLower(entry));
  }
  if (origins.empty()) return Fail(Error(ErrorKind::InvalidInput, "no origin in the list"));
  return origins;
}

bool BearerMatches(std::string_view authorization, std::string_view token) {
  authorization = trimBlanks(authorization);
  const std::size_t blank = authorization.find_first_of(" \t");
  // The value is already trimmed, so a blank inside it means something follows the scheme;
  // "Bearer" alone is refused here.
  if (blank == std::string_view::npos || !EqualFold(authorization.substr(0, blank), "bearer")) return false;
  return ConstantTimeEquals(token, trimBlanks(authorization.substr(blank)));
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  const std::string wanted = ToLower(Trim(origin));
  return std::find(allowed.begin(), allowed.end(), wanted) != allowed.end();
}

}  // namespace kvr::httpd
