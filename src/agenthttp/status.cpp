// The read-only reports: /status, /ready and /game/players.

#include <algorithm>
#include <vector>

#include "agenthttp/control.h"
#include "agenthttp/reply.h"
#include "codeserver/codeserver.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "devcontainer/devcontainer.h"
#include "files/files.h"
#include "minecraft/minecraft.h"
#include "provcommon/provcommon.h"
#include "state/state.h"
#include "system/system.h"

namespace kvr::agenthttp {
namespace {

using state::AgentState;

// The last port tried, after those from server.properties and the configuration.
constexpr int64_t kDefaultGamePort = 25565;
// Tried in this order once the protocol derived from the configured version has failed.
constexpr int64_t kFallbackProtocols[] = {767, 765, 763, 762, 754};

// A zero time means the event has not happened; it is reported as an empty string rather than as a
// date at the epoch.
std::string timeOrEmpty(SystemTime t) { return t == SystemTime{} ? std::string{} : FormatRFC3339(t); }

// The first occurrence keeps its place, so the order of preference survives and no port or
// protocol is queried twice.
void appendUnique(std::vector<int64_t>& list, int64_t value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The server-port line of server.properties: only the first such line, not
// trimmed, and only a value above zero.
std::optional<int64_t> propertiesPort(const state::Config& config) {
  // The game user can put a link or a FIFO there: never follow or block on it.
  auto text = ReadRegularFile(provcommon::ServerDir(config) + "/server.properties", size_t{1} << 20);
  // A missing or unreadable file is no error: candidatePorts goes on with its other sources.
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  constexpr std::string_view kKey = "server-port=";
  while (true) {
    // On a last line without a newline, end is npos; substr then takes the whole rest, so that
    // line is still examined before the loop ends.
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with(kKey)) {
      // "server-port=25570" gives 25570. "server-port=0" or a value that isn't a number gives
      // nothing, and later lines are not searched.
      auto port = ParseInt(line.substr(kKey.size()));
      if (port && *port > 0) return *port;
      return std::nullopt;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

// Best guess first. With 25570 in server.properties and 25565 as the first configured port, the
// result is 25570, 25565, since the default is already there.
std::vector<int64_t> candidatePorts(const state::Config& config) {
  std::vector<int64_t> ports;
  if (auto port = propertiesPort(config)) appendUnique(ports, *port);
  // Only the first configured port counts. The checks run left to right, so front() is never
  // called on an absent or empty list.
  if (config.ports && !config.ports->empty() && config.ports->front() > 0) appendUnique(ports, config.ports->front());
  appendUnique(ports, kDefaultGamePort);
  return ports;
}

// The version's own protocol leads and is not repeated: if it is 765, the list is 765, 767, 763,
// 762, 754.
std::vector<int64_t> candidateProtocols(const state::Config& config) {
  std::vector<int64_t> protocols;
  appendUnique(protocols, minecraft::ProtocolForVersion(config.version));
  for (int64_t protocol : kFallbackProtocols) appendUnique(protocols, protocol);
  return protocols;
}

}  // namespace

httpd::Response handleStatus(const httpd::Request&) {
  auto loaded = state::LoadConfig();
  std::optional<state::Config> config;
  if (loaded) config = std::move(*loaded);
  const bool dev = config && config->container_type == "dev";
  const bool dev_code_server = dev && config->enable_code_server;

  std::string server_root;
  std::string workspace_root;
  std::string runtime_install_path;
  bool runtime_installed = false;
  bool dev_provisioned = false;
  std::string dev_ready_at;
  if (config && !dev) server_root = provcommon::ServerDir(*config);
  if (dev) {
    workspace_root = files::RuntimeRoot(config);
    runtime_install_path = devcontainer::RuntimeInstallDir(config->runtime, config->version);
    runtime_installed = devcontainer::RuntimeInstalled(config->runtime, config->version);
    dev_provisioned = devcontainer::IsProvisioned();
    if (auto marker = devcontainer::ReadReadyMarker()) dev_ready_at = marker->ready_at;
  }

  const state::Snapshot snapshot = state::GetSnapshot();
  const auto& last_error = snapshot.last_error;
  const auto& crash = snapshot.last_crash;
  const auto& operation = snapshot.operation;

  // Keys in byte order, as the writer's maps would give them.
  JsonWriter out;
  out.BeginObject();
  out.Field("codeServerInstalled", dev_code_server && codeserver::Installed());
  out.Field("codeServerRunning", dev_code_server && codeserver::Running());
  out.Key("config");
  if (config) {
    // The stored record, in its declared order, never with its secrets.
    out.BeginObject();
    state::WriteConfigMembers(out, *config, /*include_secrets=*/false);
    out.EndObject();
  } else {
    out.Null();
  }
  out.Field("crashCount", snapshot.crash_count);
  out.Field("devProvisioned", dev_provisioned);
  out.Field("devReadyAt", dev_ready_at);
  out.Key("error");
  if (last_error) {
    out.String(last_error->Text());
  } else {
    out.Null();
  }
  out.Field("installStep", snapshot.install_step);
  out.Field("lastCrashClassification", crash ? crash->classification : std::string{});
  out.Field("lastCrashExitCode", crash ? crash->exit_code : 0);
  out.Key("lastCrashLogTail");
  if (crash && !crash->log_tail.empty()) {
    out.StringList(crash->log_tail);
  } else {
    out.Null();
  }
  out.Field("lastCrashSignal", crash ? crash->signal : 0);
  out.Field("lastCrashTime", crash ? timeOrEmpty(crash->time) : std::string{});
  out.Field("lastCrashUptimeSeconds", crash ? crash->uptime_seconds : int64_t{0});
  out.Field("lastReadyAt", timeOrEmpty(snapshot.last_ready_at));
  out.Field("maintenance", operation.maintenance);
  out.Field("operationInProgress", operation.in_progress);
  out.Field("operationMessage", operation.message);
  // An addition to the documented keys: bytes done of a backup create or restore.
  out.Key("operationProgress");
  if (operation.in_progress && operation.progress) {
    out.BeginObject()
        .Field("doneBytes", operation.progress->done_bytes)
        .Field("totalBytes", operation.progress->total_bytes)
        .EndObject();
  } else {
    out.Null();
  }
  out.Field("operationStartedAt", operation.in_progress ? timeOrEmpty(operation.started_at) : std::string{});
  out.Field("operationType", operation.type);
  out.Field("processRunning", system::GetServerPID().has_value());
  out.Field("ready", snapshot.ready);
  out.Field("readyError", snapshot.ready_error);
  out.Field("readySource", snapshot.ready_source);
  out.Field("runtimeInstallPath", runtime_install_path);
  out.Field("runtimeInstalled", runtime_installed);
  out.Field("serverRoot", server_root);
  out.Key("sleep");
  if (config && system::SleepEnabled(*config)) {
    const system::SleepInfo sleep = system::GetSleepInfo();
    out.BeginObject()
        .Field("asleep", sleep.asleep)
        .Field("enabled", true)
        .Field("since", timeOrEmpty(sleep.since))
        .Key("wakes")
        .Uint(sleep.wakes)
        .EndObject();
  } else {
    out.Null();
  }
  out.Field("state", state::Name(snapshot.state));
  out.Field("timestamp", UnixSeconds(std::chrono::system_clock::now()));
  out.Field("workspaceRoot", workspace_root);
  out.EndObject();
  return jsonReply(200, out.Finish(true));
}

httpd::Response handleReady(const httpd::Request& request) {
  if (request.method != "GET") return textError(405, "GET only");
  auto config = state::LoadConfig();
  if (!config) return textError(503, "not configured");
  if (auto operation = state::GetOperation(); operation.in_progress) {
    return textError(503, fmt::format("operation in progress: {}", operation.type));
  }
  if (system::IsAsleep()) return textError(503, "asleep");
  switch (AgentState current = state::GetState()) {
    case AgentState::Error:
    case AgentState::Crashed:
    case AgentState::Starting:
    case AgentState::Stopping:
    case AgentState::Installing:
      return textError(503, fmt::format("not ready: {}", state::Name(current)));
    case AgentState::Idle:
    case AgentState::Running:
      break;
  }
  if (EqualFold(config->container_type, "game")) {
    if (!system::GetServerPID()) return textError(503, "server process not running");
    if (EqualFold(config->game, "minecraft") && !state::GetReady()) return textError(503, "minecraft not ready");
  }
  return jsonReply(200, "{\"ready\":true}\n");
}

// Queries the local server with each port and protocol in turn and returns the first answer. The
// worst case is 3 ports times 6 protocols, so 18 failed queries before the 502.
httpd::Response handleGamePlayers(const httpd::Request& request) {
  if (request.method != "GET") return textError(405, "GET only");
  auto config = state::LoadConfig();
  if (!config) return textError(400, "no config loaded");
  if (ToLower(config->container_type) != "game") return textError(400, "not a game container");
  if (ToLower(config->game) != "minecraft") return textError(501, "unsupported game");

  std::optional<Error> last_error;
  for (int64_t port : candidatePorts(*config)) {
    for (int64_t protocol : candidateProtocols(*config)) {
      auto status = minecraft::query_status("127.0.0.1", port, protocol);
      if (!status) {
        // Each failure replaces the one before, so the 502 names only the last attempt.
        last_error = status.error();
        continue;
      }
      // A successful query also feeds the recorded player data, so this GET does more than read.
      minecraft::RecordPlayers(status->players);
      std::vector<std::string> names;
      // Names come from the sample the server sends, which may hold fewer players than "online"
      // counts; entries without a name are left out.
      for (const auto& player : status->players.sample) {
        if (!player.name.empty()) names.push_back(player.name);
      }
      JsonWriter out;
      out.BeginObject()
          .Field("max", status->players.max)
          .Field("online", status->players.online)
          .Key("players")
          .StringList(names)
          .EndObject();
      return jsonReply(200, out.Finish(true));
    }
  }
  // Both candidate lists hold at least one entry, so last_error is set whenever the loops run out.
  return textError(502, fmt::format("status query failed: {}", last_error ? last_error->Text() : std::string{}));
}

}  // namespace kvr::agenthttp
