// HTTP GET over libcurl for artifact, installer, mod and manifest downloads.
// The body is streamed to a sink, never held here. Redirects are followed one
// hop at a time under a policy (a default, or the caller's approval callback);
// an optional deadline bounds connection, redirects and body together, an
// optional cap the size of the body. Whatever the caller asks, a transfer
// that stalls (see StallLimit) fails, so no download hangs for good.
// Failures read as the platform words them, method and URL first:
// `Get "http://127.0.0.1:8080/java.tar.gz": connection refused`.
// TLS uses the system CA bundle; only http and https URLs are fetched.
// Thread-safety: Get may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvr::httpclient {

// The final response of a request, after every redirect.
struct Response {
  int status = 0;
  std::string status_text{};                // code and reason as the server sent them: "404 Not Found"
  std::string final_url{};                  // the URL that gave this response
  std::optional<int64_t> content_length{};  // when the response announced one
};

struct GetOptions {
  // Bounds the whole exchange: connection, every redirect and the body. When
  // it passes the request fails with "context deadline exceeded" (kind
  // Timeout). Unset: no overall limit.
  std::optional<std::chrono::milliseconds> timeout{};
  // Shown each redirect target before it is requested; hops is 1 for the
  // first redirect, so refusing at hops >= 3 follows at most two. An error
  // ends the request as `Get "<next_url>": <error>`. Unset: redirects are
  // followed until the tenth, which fails with "stopped after 10 redirects".
  std::function<Result<void>(const std::string& next_url, int hops)> approve_redirect{};
  // Called once the final response's headers are in, before any body byte;
  // an error (for example a status other than 200, or a length too large)
  // ends the request without reading the body and is returned unchanged.
  std::function<Result<void>(const Response&)> on_response{};
  // Bounds the final body, for bodies kept in memory: a Content-Length above
  // it (checked after on_response, before any body byte) or more bytes than
  // it fail as `Get "<url>": response body larger than <n> MB` (<n> bytes
  // when not whole MiB), kind InvalidInput. Unset: no limit.
  std::optional<int64_t> max_body_bytes{};
  // Extra request headers, each "Name: value", sent on every hop: a caller
  // whose headers carry a secret refuses redirects.
  std::vector<std::string> headers{};
};

// The slowest transfer that is kept: fewer than `bytes_per_second` on
// average over `window`, waiting for the response included, fails the
// request as `Get "<url>": stalled: less than <n> bytes/s for <window>`
// (kind Timeout). The connection itself is bounded by a 30 s connect limit.
struct StallLimit {
  int64_t bytes_per_second;
  std::chrono::seconds window;
};
inline constexpr StallLimit kDefaultStallLimit{1024, std::chrono::seconds(60)};
// Applies to every later request; also read by callers that run curl
// themselves. Tests shorten it and put the default back.
void SetStallLimit(StallLimit limit);
StallLimit CurrentStallLimit();

// Receives the final response's body in order; an error aborts the transfer
// and is returned unchanged.
using Sink = std::function<Result<void>(std::string_view chunk)>;

// Sets the User-Agent of every later request to "kvr-agent/<version>"; the
// entry calls it once at start. Until then requests say "kvr-agent".
void SetUserAgent(std::string_view version);

// Sends GET and streams the final body to `sink`. Transport failures and
// refused redirects fail as `Get "<url>": <cause>`, naming the URL of the
// failing hop; errors of on_response and the sink come back unwrapped.
Result<Response> Get(const std::string& url, const GetOptions& options, const Sink& sink);

}  // namespace kvr::httpclient
