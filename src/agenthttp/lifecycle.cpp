// The lifecycle and control endpoints: /start, /stop, /restart,
// /console/command, /agent/update, /agent/update/status and /version.

#include "agenthttp/command.h"
#include "agenthttp/control.h"
#include "agenthttp/reply.h"
#include "core/json.h"
#include "core/log.h"
#include "state/state.h"
#include "system/system.h"
#include "update/update.h"
#include "version/version.h"

namespace kvr::agenthttp {
namespace {

using namespace std::chrono_literals;
using state::AgentState;

// Sent as it stands after a start or a restart, so this body ends without a newline, unlike the
// replies built with JsonWriter.
constexpr std::string_view kRunning = R"({"ok": true, "state": "running"})";
// The longest handleRestart waits for the old process to exit; when that wait fails it answers 500
// and launches nothing.
constexpr Duration kRestartStopWait = 20s;

// What the state and the readiness were before a start claimed "starting".
struct StartSnapshot {
  AgentState state;
  bool ready;
  std::string ready_source;
  std::string ready_error;
};

// Has to run before handleStart sets Starting, otherwise the snapshot would record the claim
// itself and there would be nothing to go back to.
StartSnapshot takeSnapshot() {
  return {state::GetState(), state::GetReady(), state::GetReadySource(), state::GetReadyError()};
}

// A launch that never happened (a server already runs) leaves "starting"
// behind, which would hide the running server; nothing else has claimed the
// state while it still says "starting", so the snapshot goes back. The ready
// time, when ready, is stamped anew.
void restoreIfStillStarting(const StartSnapshot& before) {
  // Readiness goes back only if the state swap succeeds, so the two stay a pair. With a snapshot
  // of Running and ready, Starting becomes Running and ready again; if the state has meanwhile
  // become Crashed, the swap fails and both the crash and its readiness stay.
  if (state::CompareAndSetState(AgentState::Starting, before.state)) {
    state::SetReadyState(before.ready, before.ready_source, before.ready_error);
  }
}

}  // namespace

// Claims the "start" slot, publishes Starting with readiness cleared, then launches through
// system::StartServerReady and answers only when that call returns. Refusals for a wrong method, a
// busy slot, a missing config or a dev container all come before the first state change, so they
// leave state and readiness as they were.
httpd::Response handleStart(const httpd::Request& request) {
  if (request.method != "POST") return textError(405, "POST only");
  auto guard = beginHTTPOperation("start", false, "starting server");
  if (guard.conflict) return *guard.conflict;
  // Ties the slot to this scope, so each return below frees it, errors included. Without this the
  // slot would stay taken and later operations would get 409.
  state::SlotRelease release(std::move(guard.release));

  auto config = state::LoadConfig();
  if (!config) return textError(400, fmt::format("no config: {}", config.error()));
  if (config->container_type == "dev") return textError(400, "dev containers do not support manual start");

  Logf("[http] vmid={} action=start status=requested", config->vmid);
  const auto started = std::chrono::steady_clock::now();
  // The order matters here: snapshot first, then the claim. Clearing readiness along with the
  // state keeps the ready flag of an earlier run from being reported for this launch.
  const StartSnapshot before = takeSnapshot();
  state::SetState(AgentState::Starting);
  state::SetReadyState(false, "", "");
  lifecycleLog(*config, "start_manual", 1, started, "start_requested");

  if (auto ready = system::StartServerReady(*config); !ready) {
    // Runs while the slot is still held, before the reply goes out, so a client that sees the 500
    // can already read the restored state.
    restoreIfStillStarting(before);
    Logf("[http] vmid={} action=start status=failed err={}", config->vmid, ready.error());
    lifecycleLog(*config, "start_manual", 1, started, fmt::format("start_failed err={}", ready.error()));
    return textError(500, fmt::format("start error: {}", ready.error()));
  }
  Logf("[http] vmid={} action=start status=ok", config->vmid);
  return jsonReply(200, std::string(kRunning));
}

httpd::Response handleStop(const httpd::Request& request) {
  if (request.method != "POST") return textError(405, "POST only");
  auto guard = beginHTTPOperation("stop", false, "stopping server");
  if (guard.conflict) return *guard.conflict;
  state::SlotRelease release(std::move(guard.release));

  if (auto config = state::LoadConfig()) Logf("[http] vmid={} action=stop status=requested", config->vmid);
  // An asleep server is stopped already; what goes is its listener.
  if (system::EndSleep("stop requested")) {
    httpd::Response response;
    response.status = 204;
    return response;
  }
  if (auto stopped = system::StopServer(); !stopped) {
    return textError(500, fmt::format("stop error: {}", stopped.error()));
  }
  if (auto config = state::LoadConfig()) Logf("[http] vmid={} action=stop status=ok", config->vmid);
  httpd::Response response;
  response.status = 204;
  return response;
}

// Stops, waits for the exit and launches again, all under one "restart" slot, so no other
// slot-taking operation can slip in between the stop and the start.
httpd::Response handleRestart(const httpd::Request& request) {
  if (request.method != "POST") return textError(405, "POST only");
  auto guard = beginHTTPOperation("restart", false, "restarting server");
  if (guard.conflict) return *guard.conflict;
  state::SlotRelease release(std::move(guard.release));

  auto config = state::LoadConfig();
  if (!config) return textError(400, "no config");
  if (config->container_type == "dev") return textError(400, "dev containers do not support restart");
  Logf("[http] vmid={} action=restart status=requested", config->vmid);

  (void)system::StopServer();
  // The result of StopServer is dropped, so this wait alone decides whether the restart goes on.
  // The launch must not come before the old process has exited.
  if (auto exited = system::WaitForServerExit(kRestartStopWait); !exited) {
    Logf("[http] vmid={} action=restart status=stop_wait_failed err={}", config->vmid, exited.error());
    return textError(500, fmt::format("restart error: {}", exited.error()));
  }

  // The clock starts after the stop wait, so elapsed_ms covers the launch alone: 15 s of stopping
  // and 40 s of starting are logged as about 40000.
  const auto started = std::chrono::steady_clock::now();
  // Unlike handleStart, this takes no snapshot: the old server has exited by now, so a saved
  // Running state would no longer be true.
  state::SetState(AgentState::Starting);
  state::SetReadyState(false, "", "");
  if (auto ready = system::StartServerReady(*config); !ready) {
    Logf("[http] vmid={} action=restart status=start_failed err={}", config->vmid, ready.error());
    return textError(500, fmt::format("restart error: {}", ready.error()));
  }
  lifecycleLog(*config, "restart_manual", 1, started, "ready");
  Logf("[http] vmid={} action=restart status=ok", config->vmid);
  return jsonReply(200, std::string(kRunning));
}

// Takes no operation slot, so a command can be sent while another operation runs. The command
// comes from the body or, failing that, from the query.
httpd::Response handleSendCommand(const httpd::Request& request) {
  if (request.method != "POST") return textError(405, "POST only");
  auto command = commandFromBody(request);
  // A body that can't be read as a command ends the request with 400; the query is not tried in
  // its place.
  if (!command) return textError(400, command.error().Text());
  // The body wins over the query: a body giving "say hi" with ?cmd=list sends "say hi". The query
  // counts only when the body yields an empty command.
  if (command->empty()) command = request.QueryValue("cmd").value_or("");
  if (command->empty()) return textError(400, "cmd required");
  // Checked after the two sources are merged, so a command from the query passes the same
  // validation as one from the body.
  if (auto valid = validateConsoleCommand(*command); !valid) return textError(400, valid.error().Text());
  if (auto sent = system::SendConsoleCommand(*command); !sent) {
    // A full console input is the server not reading, not a fault here.
    int status = Is(sent.error(), ErrorKind::Timeout) ? 503 : 500;
    return textError(status, fmt::format("command error: {}", sent.error()));
  }
  httpd::Response response;
  response.status = 204;
  return response;
}

// Failures are reported inside the result, never by the HTTP status.
httpd::Response handleAgentUpdate(const httpd::Request& request) {
  if (request.method != "POST") return textError(405, "POST only");
  // The true marks the operation as maintenance, which a request refused with 409 in the meantime
  // sees in its reply.
  auto guard = beginHTTPOperation("agent_update", true, "updating agent");
  if (guard.conflict) return *guard.conflict;
  state::SlotRelease release(std::move(guard.release));
  JsonWriter out;
  // The update runs inside this request, so the slot stays taken until CheckAndUpdate has returned
  // and its result is written.
  update::WriteResult(out, update::CheckAndUpdate(version::AgentVersion));
  return jsonReply(200, out.Finish(true));
}

// Takes no slot, so it can be polled while an update holds "agent_update".
httpd::Response handleAgentUpdateStatus(const httpd::Request& request) {
  if (request.method != "GET") return textError(405, "GET only");
  JsonWriter out;
  update::WriteResult(out, update::ReadStatus());
  return jsonReply(200, out.Finish(true));
}

httpd::Response handleVersion(const httpd::Request& request) {
  if (request.method != "GET") return textError(405, "GET only");
  JsonWriter out;
  out.BeginObject().Field("version", version::AgentVersion).EndObject();
  return jsonReply(200, out.Finish(true));
}

}  // namespace kvr::agenthttp
