#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "httpd/access.h"
#include "httpd/httpd.h"

namespace kvr::httpd {
namespace {

// True when CanonicalPath(path) == path, without building the canonical form:
// the hot path of every request.
bool isCanonical(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    // An empty element is only allowed as the last one, after a trailing "/".
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

// Characters that may stand unescaped in a URL path: the unreserved ones and
// the reserved ones that keep their meaning inside a path ("?" does not).
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Response redirect(const Request& request, std::string_view canonical) {
  std::string location = escapePath(canonical);
  if (!request.raw_query.empty()) {
    location += '?';
    location += request.raw_query;
  }
  Response response;
  response.status = 301;
  if (request.method == "GET" || request.method == "HEAD") {
    response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    response.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  response.headers.push_back({"Location", std::move(location)});
  return response;
}

Response plainError(int status, std::string_view message) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body.reserve(message.size() + 1);
  response.body.append(message);
  response.body.push_back('\n');
  return response;
}

Response notFound() { return plainError(404, "404 page not found"); }

}  // namespace

std::string CanonicalPath(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "/a/b" -> "/a", "/a" -> "/", and ".." at the root stays at the root.
      std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(element);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

void Router::Handle(std::string pattern, Handler handler, Dispatch dispatch) {
  Handle(std::move(pattern), std::move(handler), RouteOptions{.dispatch = dispatch});
}

void Router::Handle(std::string pattern, Handler handler, RouteOptions options) {
  const std::size_t index = routes_.size();
  routes_.push_back({std::move(pattern), std::move(handler), options});
  const std::string& added = routes_.back().pattern;
  if (added.ends_with('/')) {
    auto at = std::upper_bound(prefixes_.begin(), prefixes_.end(), added.size(),
                               [&](std::size_t size, std::size_t i) { return size > routes_[i].pattern.size(); });
    prefixes_.insert(at, index);
  } else {
    auto at = std::upper_bound(exact_.begin(), exact_.end(), std::string_view(added),
                               [&](std::string_view text, std::size_t i) { return text < routes_[i].pattern; });
    exact_.insert(at, index);
  }
}

Router::RouteOptions Router::OptionsFor(std::string_view path) const {
  if (!isCanonical(path)) return {};
  const Route* route = match(path);
  return route == nullptr ? RouteOptions{} : route->options;
}

bool Router::ServesInline(const Request& request) const {
  if (!isCanonical(request.path)) return true;
  const Route* route = match(request.path);
  return route == nullptr || route->options.dispatch == Dispatch::Inline;
}

// An exact pattern that matches is as long as the path, longer than any
// prefix pattern that can match it (one of the same length would end in "/"
// as the path does, and no exact pattern does).
const Router::Route* Router::match(std::string_view path) const {
  auto exact = std::lower_bound(exact_.begin(), exact_.end(), path,
                                [&](std::size_t i, std::string_view text) { return routes_[i].pattern < text; });
  if (exact != exact_.end() && routes_[*exact].pattern == path) return &routes_[*exact];
  for (std::size_t i : prefixes_) {
    if (path.starts_with(routes_[i].pattern)) return &routes_[i];
  }
  return nullptr;
}

const std::string* Router::Match(std::string_view path) const {
  const Route* route = match(path);
  return route == nullptr ? nullptr : &route->pattern;
}

std::optional<Response> Router::Admit(const Request& request, const AccessControl& access) const {
  if (access.token == nullptr && access.allowed_origins.empty()) return std::nullopt;
  // A redirect tells nothing but the canonical form of the client's own path,
  // and the request that follows it is checked.
  if (!isCanonical(request.path)) return std::nullopt;
  const Route* route = match(request.path);
  const ErrorReply reply = route != nullptr && route->options.error_reply != nullptr ? route->options.error_reply : plainError;
  if (access.token != nullptr && (route == nullptr || route->options.requires_token) &&
      !BearerMatches(request.HeaderValue("Authorization"), access.token->view())) {
    Response refused = reply(401, "unauthorized");
    refused.SetHeader("WWW-Authenticate", "Bearer");
    return refused;
  }
  if (route != nullptr && route->options.check_origin && !access.allowed_origins.empty()) {
    // Every Origin the request carries must be listed; without one it is not a browser's.
    for (const Header& header : request.headers) {
      if (EqualFold(header.name, "Origin") && !OriginAllowed(header.value, access.allowed_origins)) {
        return reply(403, "origin not allowed");
      }
    }
  }
  return std::nullopt;
}

Response Router::Serve(const Request& request) const {
  if (!isCanonical(request.path)) return redirect(request, CanonicalPath(request.path));
  const Route* route = match(request.path);
  if (route == nullptr) return notFound();
  return route->handler(request);
}

}  // namespace kvr::httpd
