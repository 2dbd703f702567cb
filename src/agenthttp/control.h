// The control handlers of the route table and the collaborators the
// configuration intake reaches through replaceable references. Internal to
// agenthttp; tests replace the references while no worker runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"
#include "httpd/httpd.h"
#include "state/config.h"

namespace kvr::agenthttp {

// POST /config: stores the configuration, answers 202 and provisions and
// starts on a worker task that holds the "provision" slot until it ends.
httpd::Response handleConfig(const httpd::Request& request);

httpd::Response handleStart(const httpd::Request& request);
httpd::Response handleStop(const httpd::Request& request);
httpd::Response handleRestart(const httpd::Request& request);
httpd::Response handleSendCommand(const httpd::Request& request);
httpd::Response handleVersion(const httpd::Request& request);
// POST /agent/update under the "agent_update" slot; GET /agent/update/status.
httpd::Response handleAgentUpdate(const httpd::Request& request);
httpd::Response handleAgentUpdateStatus(const httpd::Request& request);

// POST /dev/codeserver/start|stop|restart: the code-server addon of a dev
// container that enables it; no operation slot.
httpd::Response handleCodeServerStart(const httpd::Request& request);
httpd::Response handleCodeServerStop(const httpd::Request& request);
httpd::Response handleCodeServerRestart(const httpd::Request& request);

httpd::Response handleStatus(const httpd::Request& request);
httpd::Response handleReady(const httpd::Request& request);
httpd::Response handleGamePlayers(const httpd::Request& request);

// ---- replaceable references of the configuration worker ----
extern std::function<Result<void>(const state::Config&)> provision_all;       // provision::ProvisionAll
extern std::function<bool()> dev_is_provisioned;                              // devcontainer::IsProvisioned
extern std::function<bool(std::string_view, std::string_view)> dev_runtime_installed;  // devcontainer::RuntimeInstalled
extern std::function<Result<void>(const state::Config&)> codeserver_install;
extern std::function<Result<void>(const state::Config&)> codeserver_start;
extern std::function<Result<void>()> codeserver_verify;
extern std::function<bool()> codeserver_installed;  // codeserver::Installed
extern std::function<bool()> codeserver_running;    // codeserver::Running

// The clock and the sleep of the wait for Forge's server.properties (120 s,
// checked every 2 s).
extern std::function<std::chrono::steady_clock::time_point()> properties_wait_now;
extern std::function<void(Duration)> properties_wait_sleep;

// Blocks until the configuration worker started last has ended.
void WaitForConfigWorkerForTest();

}  // namespace kvr::agenthttp
