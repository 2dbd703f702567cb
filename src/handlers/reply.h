// Reply family B of the service handlers (files, mods, backups, metrics):
// every reply is JSON, errors as {"error": message}. Internal to handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpd/httpd.h"
#include "state/state.h"

namespace kvr::handlers {

// Status `status` with Content-Type application/json and `document` (the
// writer's output, newline included) as the body.
httpd::Response writeJSON(int status, std::string document);
// writeJSON of the error record {"error": message}.
httpd::Response jsonError(int status, std::string_view message);

// The guard of the service handlers; see agenthttp's twin. The conflict reply
// is 409 "operation already in progress: <type> since <RFC 3339>", without the
// " since" part when the start time is zero.
struct OperationGuard {
  state::ReleaseFn release;
  std::optional<httpd::Response> conflict;
};
OperationGuard beginHandlerOperation(std::string type, bool maintenance, std::string message);

}  // namespace kvr::handlers
