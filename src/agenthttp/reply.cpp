/*
 * Builds the text and JSON replies of the control handlers, claims the operation slot for them and
 * formats their lifecycle lines. A handler asks for the slot first and returns the ready-made 409
 * if another operation holds it. The slot itself lives in state, so nothing is kept here between
 * calls.
 */
#include "agenthttp/reply.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/time.h"

namespace kvr::agenthttp {

httpd::Response textError(int status, std::string_view message) {
  httpd::Response response;
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = fmt::format("{}\n", message);
  return response;
}

httpd::Response jsonReply(int status, std::string document) {
  httpd::Response response;
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(document);
  return response;
}

OperationGuard beginHTTPOperation(std::string type, bool maintenance, std::string message) {
  auto start = state::TryStartOperation(std::move(type), maintenance, std::move(message));
  // Ownership of the release function moves to the caller; nothing in this function frees the
  // slot.
  if (start.started) return OperationGuard{std::move(start.release), std::nullopt};
  // The reply describes the operation holding the slot, not the refused one: a stop refused during
  // a start reports operationType "start".
  const state::OperationInfo& running = start.operation;
  JsonWriter out;
  out.BeginObject()
      .Field("error", "operation already in progress")
      .Field("maintenance", running.maintenance)
      .Field("message", running.message)
      .Field("operationSince", FormatRFC3339(running.started_at))
      .Field("operationType", running.type)
      .EndObject();
  return OperationGuard{{}, jsonReply(409, out.Finish(true))};
}

void lifecycleLog(const state::Config& config, std::string_view phase, int attempt,
                  std::chrono::steady_clock::time_point started, std::string_view message) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  LogLifecycle(fmt::format("[lifecycle] vmid={} phase={} attempt={} elapsed_ms={} {}", config.vmid,
                           phase, attempt, elapsed.count(), message));
}

}  // namespace kvr::agenthttp
