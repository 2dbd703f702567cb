// Reply family A of the control handlers, their operation guard and the
// lifecycle line writer. Internal to agenthttp.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/httpd.h"
#include "state/config.h"
#include "state/state.h"

namespace kvr::agenthttp {

// A plain-text error: the message and "\n", text/plain with nosniff.
httpd::Response textError(int status, std::string_view message);
// A JSON reply: `document` as is (a literal, or the writer's output with its newline).
httpd::Response jsonReply(int status, std::string document);

// The guard of the control handlers. When the slot is free, `release` is set
// and must run exactly once when the work ends; otherwise `conflict` holds the
// 409 reply to return at once.
struct OperationGuard {
  state::ReleaseFn release;
  std::optional<httpd::Response> conflict;
};
OperationGuard beginHTTPOperation(std::string type, bool maintenance, std::string message);

// Hands "[lifecycle] vmid=%d phase=%s attempt=%d elapsed_ms=%d <message>" to the
// lifecycle log; elapsed is whole milliseconds since `started`, truncated.
void lifecycleLog(const state::Config& config, std::string_view phase, int attempt,
                  std::chrono::steady_clock::time_point started, std::string_view message);

}  // namespace kvr::agenthttp
