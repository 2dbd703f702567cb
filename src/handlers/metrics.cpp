/*
 * Answers a GET with one JSON object: the process section, then memory figures when the process
 * runs. A failed collection gives a 500 error instead.
 */
#include "core/json.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "metrics/metrics.h"

namespace kvr::handlers {

namespace {

void writeProcessSection(JsonWriter& out, const metrics::ProcessSection& process) {
  out.Key("process").BeginObject();
  out.Field("pid", process.pid);
  out.Field("status", process.status);
  // Written as null, so the key is present in each reply.
  out.Key("uptime_seconds").Null();
  out.Field("restart_count", process.restart_count);
  out.EndObject();
}

}  // namespace

httpd::Response HandleProcessMetrics(const httpd::Request& request) {
  if (request.method != "GET") return jsonError(405, "GET only");
  auto collected = metrics::ProcessMetrics();
  if (!collected) return jsonError(500, collected.error().Text());

  const metrics::ProcessMetricsResponse& metrics = collected->response;
  JsonWriter out;
  out.BeginObject();
  writeProcessSection(out, metrics.process);
  // A stopped process still gets a JSON body with its process section, under status 404 and
  // without memory. The outer object is open here, so this branch must close it before Finish.
  if (collected->stopped) {
    out.Field("status", "stopped");
    out.EndObject();
    return writeJSON(404, out.Finish(true));
  }
  out.Key("memory").BeginObject();
  out.Field("rss_bytes", metrics.memory.rss_bytes);
  out.Field("vms_bytes", metrics.memory.vms_bytes);
  out.EndObject();
  out.EndObject();
  return writeJSON(200, out.Finish(true));
}

}  // namespace kvr::handlers
