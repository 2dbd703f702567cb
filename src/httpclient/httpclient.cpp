#include "httpclient/httpclient.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// Declarations only: the library itself is opened at run time.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "core/dynlib.h"
#include "core/text.h"

namespace kvr::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

// The platform's dialer gives up after 30 s; curl alone would wait 300 s.
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
constexpr int kDefaultRedirectLimit = 10;

std::mutex settings_mu;
std::string user_agent = "kvr-agent";    // guarded by settings_mu
StallLimit stall_limit = kDefaultStallLimit;  // guarded by settings_mu

std::string currentUserAgent() {
  std::lock_guard lock(settings_mu);
  return user_agent;
}

Error tooLarge(int64_t limit) {
  return Error(ErrorKind::InvalidInput, fmt::format("response body larger than {}", FormatSizeLimit(static_cast<uint64_t>(limit))));
}

// libcurl is open only while requests run: its dependency tree (TLS, LDAP,
// Kerberos) and what its set-up touches would otherwise stay resident in
// every agent between provisioning runs.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

Result<CurlApi> bindCurl(const DynamicLibrary& lib) {
  CurlApi api{};
  for (auto bound : {lib.Bind("curl_global_init", api.global_init), lib.Bind("curl_global_cleanup", api.global_cleanup),
                     lib.Bind("curl_easy_init", api.easy_init), lib.Bind("curl_easy_setopt", api.easy_setopt),
                     lib.Bind("curl_easy_perform", api.easy_perform), lib.Bind("curl_easy_getinfo", api.easy_getinfo),
                     lib.Bind("curl_easy_cleanup", api.easy_cleanup),
                     lib.Bind("curl_easy_strerror", api.easy_strerror), lib.Bind("curl_slist_append", api.slist_append),
                     lib.Bind("curl_slist_free_all", api.slist_free_all)}) {
    if (!bound) return Fail(bound.error());
  }
  if (CURLcode code = api.global_init(CURL_GLOBAL_NOTHING); code != CURLE_OK) {
    return Fail(Errorf("curl init: {}", api.easy_strerror(code)));
  }
  return api;
}

void finishCurl(const CurlApi& api) { api.global_cleanup(); }

OnDemandLibrary<CurlApi> curl_library("libcurl.so.4", bindCurl, finishCurl);

Error urlError(const std::string& url, Error cause) {
  return Wrap(fmt::format("Get {}", Quote(url)), std::move(cause));
}

// "Could not resolve host" -> "could not resolve host"; an acronym such as
// "SSL certificate problem" keeps its case.
std::string lowerFirst(std::string text) {
  auto upper = [&](size_t i) { return i < text.size() && std::isupper(static_cast<unsigned char>(text[i])); };
  if (upper(0) && !upper(1)) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The statuses whose Location the platform follows (300 and 304 are final).
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<void> defaultRedirectPolicy(int hops) {
  if (hops >= kDefaultRedirectLimit) return Fail(Errorf("stopped after {} redirects", kDefaultRedirectLimit));
  return {};
}

// Runs a caller's callback from inside curl, where no exception may pass.
template <typename F>
Result<void> guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// What one request (one hop) collects while curl runs.
struct Hop {
  const GetOptions* options = nullptr;
  const Sink* sink = nullptr;
  std::string url{};  // the URL this hop requests
  Response response{};
  std::string location{};
  bool headers_done = false;
  bool redirect = false;  // the response is a redirect to follow: its body is dropped
  int64_t body_bytes = 0;
  std::optional<Error> callback_error{};  // returned as it is
  std::optional<Error> limit_error{};     // returned with the URL

  void begin(std::string hop_url) {
    url = std::move(hop_url);
    reset();
  }

  void reset() {
    response = Response{.final_url = url};
    location.clear();
    headers_done = false;
    redirect = false;
    body_bytes = 0;
  }

  // "HTTP/1.1 404 Not Found"; an interim 1xx response may come before the real one.
  void statusLine(std::string_view line) {
    reset();
    std::string_view rest = Trim(line.substr(std::min(line.find(' '), line.size())));
    response.status_text = std::string(rest);
    if (auto code = ParseInt(rest.substr(0, rest.find(' '))); code) response.status = static_cast<int>(*code);
  }

  void header(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualFold(name, "Location")) {
      location = value;
    } else if (EqualFold(name, "Content-Length") && !value.empty() &&
               std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (auto n = ParseInt(value); n) response.content_length = *n;
    }
  }

  // False ends the transfer.
  bool endOfHeaders() {
    if (response.status < 200) return true;
    headers_done = true;
    redirect = isFollowedRedirect(response.status) && !location.empty();
    if (redirect) return true;
    if (options->on_response) {
      auto ok = guarded([&] { return options->on_response(response); });
      if (!ok) {
        callback_error = std::move(ok.error());
        return false;
      }
    }
    const auto& limit = options->max_body_bytes;
    if (limit && response.content_length && *response.content_length > *limit) {
      limit_error = tooLarge(*limit);
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t total = size * count;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    hop->statusLine(line);
  } else if (!hop->headers_done) {  // after them come only the trailers of a chunked body
    if (!Trim(line).empty()) {
      hop->header(line);
    } else if (!hop->endOfHeaders()) {
      return 0;
    }
  }
  return total;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t total = size * count;
  if (hop->redirect || total == 0) return total;
  hop->body_bytes += static_cast<int64_t>(total);
  if (const auto& limit = hop->options->max_body_bytes; limit && hop->body_bytes > *limit) {
    hop->limit_error = tooLarge(*limit);
    return 0;
  }
  auto ok = guarded([&] { return (*hop->sink)(std::string_view(data, total)); });
  if (!ok) {
    hop->callback_error = std::move(ok.error());
    return 0;
  }
  return total;
}

// `connect_limited_by_deadline`: the connect timeout of this hop was the time
// left to the deadline, not the fixed connect limit.
Error transportError(const CurlApi& curl_api, CURL* curl, CURLcode code, const char* errbuf, const StallLimit& stall,
                     const std::optional<Clock::time_point>& deadline, bool connect_limited_by_deadline) {
  // curl's words for the low-speed limit: "Operation too slow. Less than ...".
  if (code == CURLE_OPERATION_TIMEDOUT && std::string_view(errbuf).starts_with("Operation too slow")) {
    return Error(ErrorKind::Timeout, fmt::format("stalled: less than {} bytes/s for {}", stall.bytes_per_second,
                                                 FormatDuration(stall.window)));
  }
  if (code == CURLE_OPERATION_TIMEDOUT && deadline) {
    // curl's clock may fire a little before ours: once connected, its only
    // timer is the deadline; before that, the deadline when it bounded the connect.
    curl_off_t connect_time = 0;
    curl_api.easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_time);
    if (connect_time > 0 || connect_limited_by_deadline || Clock::now() >= *deadline) {
      return Error(ErrorKind::Timeout, "context deadline exceeded");
    }
  }
  // curl's own text here is "Failed to connect to ... port ...: ..."; the
  // system's reason alone reads as the platform does ("connection refused").
  if (code == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl_api.easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) return Error(ErrnoText(static_cast<int>(os_errno)));
  }
  std::string text = lowerFirst(errbuf[0] != '\0' ? errbuf : curl_api.easy_strerror(code));
  return Error(code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other, std::move(text));
}

}  // namespace

void SetUserAgent(std::string_view version) {
  std::lock_guard lock(settings_mu);
  user_agent = fmt::format("kvr-agent/{}", version);
}

void SetStallLimit(StallLimit limit) {
  std::lock_guard lock(settings_mu);
  stall_limit = limit;
}

StallLimit CurrentStallLimit() {
  std::lock_guard lock(settings_mu);
  return stall_limit;
}

Result<Response> Get(const std::string& url, const GetOptions& options, const Sink& sink) {
  auto lease = curl_library.Acquire();
  if (!lease) return Fail(urlError(url, std::move(lease.error())));
  const CurlApi& curl_api = **lease;
  std::unique_ptr<CURL, decltype(curl_api.easy_cleanup)> handle(curl_api.easy_init(), curl_api.easy_cleanup);
  if (!handle) return Fail(urlError(url, Error("curl_easy_init failed")));
  CURL* curl = handle.get();

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  Hop hop{.options = &options, .sink = &sink};
  char errbuf[CURL_ERROR_SIZE];
  std::string agent = currentUserAgent();
  const StallLimit stall = CurrentStallLimit();
  // Certificates are checked against libcurl's default, the system bundle
  // /etc/ssl/certs/ca-certificates.crt (7.88 ignores SSL_CERT_FILE and
  // CURL_CA_BUNDLE). No signals: Get runs on threads of a multi-threaded agent.
  curl_api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_api.easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are requests of their own here (we follow them, not curl), so
  // this one list covers every hop.
  curl_api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_api.easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_api.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_api.easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_api.easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_api.easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  curl_api.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(stall.bytes_per_second));
  curl_api.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.window.count()));
  std::unique_ptr<curl_slist, decltype(curl_api.slist_free_all)> headers(nullptr, curl_api.slist_free_all);
  for (const std::string& header : options.headers) {
    curl_slist* longer = curl_api.slist_append(headers.get(), header.c_str());
    if (longer == nullptr) return Fail(urlError(url, Error("curl_slist_append failed")));
    (void)headers.release();
    headers.reset(longer);
  }
  if (headers) curl_api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  std::string current = url;
  for (int hops = 1;; ++hops) {
    hop.begin(current);
    curl_api.easy_setopt(curl, CURLOPT_URL, current.c_str());
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    bool connect_limited_by_deadline = false;
    if (deadline) {
      // Rounded up, so curl never gives up before the deadline has passed.
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (remaining <= std::chrono::milliseconds::zero()) {
        return Fail(urlError(current, Error(ErrorKind::Timeout, "context deadline exceeded")));
      }
      curl_api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
      connect_limited_by_deadline = remaining <= connect_timeout;
      connect_timeout = std::min(connect_timeout, remaining);
    }
    curl_api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    errbuf[0] = '\0';

    CURLcode code = curl_api.easy_perform(curl);
    if (hop.callback_error) return Fail(std::move(*hop.callback_error));
    if (hop.limit_error) return Fail(urlError(current, std::move(*hop.limit_error)));
    if (code != CURLE_OK) {
      return Fail(urlError(current, transportError(curl_api, curl, code, errbuf, stall, deadline, connect_limited_by_deadline)));
    }
    if (!hop.redirect) return std::move(hop.response);

    const char* next = nullptr;
    curl_api.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return Fail(urlError(current, Errorf("failed to parse Location header {}", Quote(hop.location))));
    }
    std::string next_url = next;
    auto approved = options.approve_redirect ? options.approve_redirect(next_url, hops) : defaultRedirectPolicy(hops);
    if (!approved) return Fail(urlError(next_url, std::move(approved.error())));
    current = std::move(next_url);
  }
}

}  // namespace kvr::httpclient
