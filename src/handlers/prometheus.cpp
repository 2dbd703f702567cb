// GET /metrics: the agent's state for a Prometheus-style scrape, in the text
// exposition format 0.0.4. Built from copies: the state record's snapshot,
// the published server process, the last status reply's player counts, and
// /proc. Nothing here probes the server, loads the configuration or waits for
// the process lock.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/time.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "metrics/metrics.h"
#include "minecraft/minecraft.h"
#include "state/state.h"
#include "system/system.h"
#include "version/version.h"

namespace kvr::handlers {

namespace {

using state::AgentState;

// The version names the text format that Exposition writes; the two have to change together.
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
// Each scrape reports all of these states. One missing here would leave every kvr_agent_state
// sample at 0 while the agent was in it.
constexpr std::array kStates = {AgentState::Idle,    AgentState::Installing, AgentState::Starting, AgentState::Running,
                                AgentState::Stopping, AgentState::Crashed,    AgentState::Error};

// Taken when the agent's libraries are initialised, which is its start.
const std::chrono::steady_clock::time_point agent_started = std::chrono::steady_clock::now();

// A label value: backslash, double quote and newline escaped.
std::string escapeLabel(std::string_view value) {
  // A single pass, so a backslash added as an escape is not escaped again: a"b becomes a\"b, with
  // one backslash.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Collects the reply in one string, in the order of the calls. A metric's `family` must come
// before its samples, and the name is given to each call separately, so the caller has to keep the
// names equal. Both return the object for chaining.
class Exposition {
 public:
  // HELP texts here are fixed and hold no backslash or newline.
  Exposition& family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    return *this;
  }
  // The number is printed as its type dictates, integers without a decimal point. A bool would
  // come out as "true" or "false", which is no sample value, so the callers pass 1 or 0 instead.
  template <typename T>
  Exposition& sample(std::string_view name, T value) {
    fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
    return *this;
  }
  // Doubled braces in the format string stand for literal ones: the name kvr_server_state with
  // label state, value running and 1 gives kvr_server_state{state="running"} 1. Only the label's
  // value is escaped; its name is written as given.
  template <typename T>
  Exposition& sample(std::string_view name, std::string_view label, std::string_view label_value, T value) {
    fmt::format_to(std::back_inserter(text_), "{}{{{}=\"{}\"}} {}\n", name, label, escapeLabel(label_value), value);
    return *this;
  }
  // Moves the text out, so it is to be called once, after the last sample.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Keeps the fraction: 1500000000 ns gives 1.5.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

httpd::Response HandleMetrics(const httpd::Request& request) {
  if (request.method != "GET") return jsonError(405, "GET only");

  // These copies are taken one after another, so they may belong to slightly different moments:
  // the agent's state can briefly disagree with whether a server process is there.
  const state::Snapshot snapshot = state::GetSnapshot();
  const std::optional<metrics::ServerProcess> server = metrics::serverProcess();
  const std::optional<minecraft::PlayersSnapshot> players = minecraft::LastPlayers();
  const auto now = std::chrono::system_clock::now();

  Exposition out;
  out.family("kvr_agent_build_info", "gauge", "The agent's version, as a label; always 1.")
      .sample("kvr_agent_build_info", "version", version::AgentVersion, 1);
  out.family("kvr_agent_state", "gauge", "The agent's state: 1 for the current one, 0 for the others.");
  for (AgentState each : kStates) {
    out.sample("kvr_agent_state", "state", state::Name(each), each == snapshot.state ? 1 : 0);
  }
  out.family("kvr_agent_operation_in_progress", "gauge",
             "1 while a long operation holds the slot, labelled with its type; 0 without a label otherwise.");
  // The two branches write different series. When an operation ends, its labelled series
  // disappears instead of dropping to 0, and the one without a label takes over.
  if (snapshot.operation.in_progress) {
    out.sample("kvr_agent_operation_in_progress", "type", snapshot.operation.type, 1);
  } else {
    out.sample("kvr_agent_operation_in_progress", 0);
  }
  // Measured on the steady clock, so setting the system clock does not shift it.
  out.family("kvr_agent_uptime_seconds", "gauge", "Seconds since the agent started.")
      .sample("kvr_agent_uptime_seconds", seconds(std::chrono::steady_clock::now() - agent_started));
  // Without a reading both families are left out. A 0 in their place would look like a counter
  // reset to the scraper.
  if (auto self = metrics::SelfUsage()) {
    out.family("kvr_agent_resident_memory_bytes", "gauge", "The agent's resident memory.")
        .sample("kvr_agent_resident_memory_bytes", self->rss_bytes);
    out.family("kvr_agent_cpu_seconds_total", "counter", "CPU time the agent has used, user and system.")
        .sample("kvr_agent_cpu_seconds_total", self->cpu_seconds);
  }

  // Derived from the published process, not from `snapshot.state`, so exactly one of the two
  // samples is 1.
  out.family("kvr_server_state", "gauge", "The server process: 1 for the current state, 0 for the other.")
      .sample("kvr_server_state", "state", "running", server ? 1 : 0)
      .sample("kvr_server_state", "state", "stopped", server ? 0 : 1);
  out.family("kvr_server_ready", "gauge", "1 when the last readiness verdict was ready.")
      .sample("kvr_server_ready", snapshot.ready ? 1 : 0);
  out.family("kvr_server_crashes", "gauge", "Crashes recorded since the count last started over.")
      .sample("kvr_server_crashes", snapshot.crash_count);
  // A default time is the epoch and would be reported as a crash in 1970, so the family is left
  // out.
  if (snapshot.last_crash && snapshot.last_crash->time != SystemTime{}) {
    out.family("kvr_server_last_crash_timestamp_seconds", "gauge", "Unix time of the last recorded crash.")
        .sample("kvr_server_last_crash_timestamp_seconds", UnixSeconds(snapshot.last_crash->time));
  }
  if (server) {
    // `started_at` is compared with the system clock, unlike the agent's own uptime, so a change
    // of that clock shifts this figure.
    out.family("kvr_server_uptime_seconds", "gauge", "Seconds since the running server process started.")
        .sample("kvr_server_uptime_seconds", seconds(now - server->started_at));
    // This reading can fail on its own; the uptime above and the player counts below are still
    // reported then.
    if (auto usage = metrics::SessionUsage(server->pid)) {
      out.family("kvr_server_resident_memory_bytes", "gauge",
                 "Resident memory of the server process and the processes of its session.")
          .sample("kvr_server_resident_memory_bytes", usage->rss_bytes);
      out.family("kvr_server_cpu_seconds_total", "counter",
                 "CPU time of the server process and the processes of its session, user and system.")
          .sample("kvr_server_cpu_seconds_total", usage->cpu_seconds);
    }
    // Counts from before this server started belong to another run.
    if (players && players->at >= server->started_at) {
      // If the last reply came at 12:00:05 and this server started at 12:00:10, all three player
      // families are missing until a newer reply arrives.
      out.family("kvr_minecraft_players_online", "gauge", "Players online in the last status reply.")
          .sample("kvr_minecraft_players_online", players->online);
      out.family("kvr_minecraft_players_max", "gauge", "Player slots in the last status reply.")
          .sample("kvr_minecraft_players_max", players->max);
      // Nothing is probed during a scrape, so this time is how a reader can judge the age of the
      // two counts.
      out.family("kvr_minecraft_status_timestamp_seconds", "gauge", "Unix time of the last status reply.")
          .sample("kvr_minecraft_status_timestamp_seconds", UnixSeconds(players->at));
    }
  }

  // From the controller's own record: a scrape never loads the configuration.
  if (const system::SleepInfo sleep = system::GetSleepInfo(); sleep.watched) {
    // Stands outside the block for a running server because a sleeping server is stopped: inside
    // it, the metric would vanish just when it should be 1.
    out.family("kvr_minecraft_asleep", "gauge", "1 while the server is asleep (stopped for want of players).")
        .sample("kvr_minecraft_asleep", sleep.asleep ? 1 : 0);
    out.family("kvr_minecraft_wakes_total", "counter", "Times the server was woken from sleep since the agent started.")
        .sample("kvr_minecraft_wakes_total", static_cast<int64_t>(sleep.wakes));
  }

  // Built by hand because writeJSON would label the text application/json; only the 405 above is
  // JSON.
  httpd::Response response;
  response.SetHeader("Content-Type", kContentType);
  response.body = out.take();
  return response;
}

}  // namespace kvr::handlers
