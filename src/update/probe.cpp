// The rollback guard's probe of a restarted agent, run as `kvr-agent --probe`.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "core/secret.h"
#include "httpclient/httpclient.h"
#include "update/internal.h"

namespace kvr::update {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 10s;
constexpr int64_t kMaxProbeBody = int64_t{64} << 10;

kvr::Result<std::string> probeGet(const std::string& url, std::string_view token) {
  httpclient::GetOptions options;
  options.timeout = kProbeTimeout;
  options.max_body_bytes = kMaxProbeBody;
  // The header carries the token: never to another address.
  options.approve_redirect = [](const std::string&, int) -> kvr::Result<void> { return Fail("redirected"); };
  options.on_response = [](const httpclient::Response& response) -> kvr::Result<void> {
    if (response.status >= 400) return Fail(fmt::format("status {}", response.status));
    return {};
  };
  if (!token.empty()) options.headers.push_back(fmt::format("Authorization: Bearer {}", token));
  std::string body;
  auto got = httpclient::Get(url, options, [&body](std::string_view chunk) {
    body.append(chunk);
    return kvr::Result<void>{};
  });
  if (!got) return Fail(got.error());
  return body;
}

// The token from standard input, which the guard fills; none from a
// terminal, so a person trying the probe is not kept waiting.
kvr::Result<std::shared_ptr<const Secret>> tokenFromInput() {
  std::string text;
  if (::isatty(STDIN_FILENO) == 0) {
    char buffer[Secret::kMaxBytes + 1];
    for (;;) {
      ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > Secret::kMaxBytes) return Fail("access token too long");
    }
  }
  auto secret = Secret::Copy(Trim(text));
  std::fill(text.begin(), text.end(), '\0');
  return secret;
}

}  // namespace

kvr::Result<void> probeAgent(const std::string& base_url, std::string_view target, std::string_view token) {
  if (auto health = probeGet(base_url + "/health", token); !health) return Fail(Wrap("/health", health.error()));
  auto version = probeGet(base_url + "/version", token);
  if (!version) return Fail(Wrap("/version", version.error()));
  // The compact form the /version route writes.
  const std::string wanted = fmt::format("\"version\":\"v{}\"", target);
  if (version->find(wanted) == std::string::npos) {
    return Fail(fmt::format("/version does not report v{}: {}", target, Quote(Trim(*version))));
  }
  return {};
}

int ProbeMain(int argc, char** args) {
  if (argc != 2) {
    std::fputs("usage: kvr-agent --probe BASE_URL VERSION (the access token, if any, on standard input)\n", stderr);
    return 2;
  }
  auto token = tokenFromInput();
  if (!token) {
    std::fprintf(stderr, "probe: %s\n", token.error().Text().c_str());
    return 2;
  }
  if (auto healthy = probeAgent(args[0], args[1], (*token)->view()); !healthy) {
    std::fprintf(stderr, "probe: unhealthy: %s\n", healthy.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kvr::update
