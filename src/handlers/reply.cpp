/*
 * Builds the JSON replies shared by the service handlers and turns a refused operation start into
 * a ready 409 reply. Errors pass through jsonError and then writeJSON, so they share one shape and
 * content type.
 */
#include "handlers/reply.h"

#include "handlers/handlers.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/time.h"

namespace kvr::handlers {

httpd::Response writeJSON(int status, std::string document) {
  httpd::Response response;
  response.status = status;
  response.SetHeader("Content-Type", "application/json");
  response.body = std::move(document);
  return response;
}

httpd::Response jsonError(int status, std::string_view message) {
  JsonWriter out;
  out.BeginObject().Field("error", message).EndObject();
  return writeJSON(status, out.Finish(true));
}

httpd::Response ErrorReply(int status, std::string_view message) { return jsonError(status, message); }

OperationGuard beginHandlerOperation(std::string type, bool maintenance, std::string message) {
  auto start = state::TryStartOperation(std::move(type), maintenance, std::move(message));
  // Exactly one outcome is meaningful: a started operation hands over its release function and no
  // conflict, a refused one a conflict and an empty release. Callers must check conflict first.
  if (start.started) return OperationGuard{std::move(start.release), std::nullopt};
  const state::OperationInfo& running = start.operation;
  std::string text = fmt::format("operation already in progress: {}", running.type);
  if (running.started_at != SystemTime{}) {
    text += fmt::format(" since {}", FormatRFC3339(running.started_at));
  }
  return OperationGuard{{}, jsonError(409, text)};
}

}  // namespace kvr::handlers
