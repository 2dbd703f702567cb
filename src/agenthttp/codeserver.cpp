// The code-server controls of a dev container: /dev/codeserver/start, stop
// and restart. They take no operation slot, so they never wait for one.

#include <functional>
#include <variant>

#include "agenthttp/control.h"
#include "agenthttp/reply.h"
#include "codeserver/codeserver.h"
#include "core/json.h"
#include "core/log.h"

namespace kvr::agenthttp {
namespace {

// The configuration of a dev container that enables code-server, or the
// 400 reply.
std::variant<state::Config, httpd::Response> requireDevContainer() {
  // Loaded anew for each request, so a start, stop or restart goes by the stored configuration at
  // that moment.
  auto config = state::LoadConfig();
  if (!config) return textError(400, fmt::format("load config: {}", config.error()));
  // The match is exact: "dev" passes, "Dev" gets the 400.
  if (config->container_type != "dev") return textError(400, "code-server controls are only available for dev containers");
  if (!config->enable_code_server) return textError(400, "code-server is not enabled for this container");
  return *std::move(config);
}

// The body shared by the three handlers. The method is checked before the configuration is loaded,
// so a GET gets 405 even with none stored. `action` goes only to the log; `failure` is the prefix
// of the 500 text.
httpd::Response control(const httpd::Request& request, std::string_view action, std::string_view failure,
                        const std::function<Result<void>(const state::Config&)>& operation) {
  if (request.method != "POST") return textError(405, "POST only");
  auto required = requireDevContainer();
  // Past this line the variant can only hold a Config, so the std::get below cannot throw.
  if (auto* refusal = std::get_if<httpd::Response>(&required)) return std::move(*refusal);
  const state::Config& config = std::get<state::Config>(required);

  Logf("[http] vmid={} action={} status=requested", config.vmid, action);
  if (auto done = operation(config); !done) {
    Logf("[http] vmid={} action={} status=failed err={}", config.vmid, action, done.error());
    return textError(500, fmt::format("{}: {}", failure, done.error()));
  }
  Logf("[http] vmid={} action={} status=ok", config.vmid, action);
  JsonWriter out;
  // Running() is asked after the operation and not inferred from it, so "running" is what was
  // found then, for a stop as well.
  out.BeginObject().Field("running", codeserver::Running()).Field("status", "ok").EndObject();
  return jsonReply(200, out.Finish(true));
}

}  // namespace

httpd::Response handleCodeServerStart(const httpd::Request& request) {
  return control(request, "codeserver_start", "code-server start failed", codeserver::Start);
}

httpd::Response handleCodeServerStop(const httpd::Request& request) {
  // Stop takes no configuration, so the lambda drops it; the dev container checks in control still
  // come first.
  return control(request, "codeserver_stop", "code-server stop failed",
                 [](const state::Config&) { return codeserver::Stop(); });
}

httpd::Response handleCodeServerRestart(const httpd::Request& request) {
  return control(request, "codeserver_restart", "code-server restart failed", codeserver::Restart);
}

}  // namespace kvr::agenthttp
