// Process control and supervision: the one game server and the one dev shell
// of the container, each under its own pseudo-terminal kept by a holder
// (runtime::Held), so that it outlives the agent; the crash supervisor that
// restarts the server with back-off; starting with readiness; adopting the
// holders of an earlier agent.
//
// Thread-safety: every operation may be called from any thread. The process
// record (server and dev shell handles and terminals) is guarded by the
// process lock, which is taken before the agent-state lock and before the
// supervisor's lock, never after. StartServer, StartDevShell and the stop
// sequences hold it for their whole run (StopServer about 6 s, StopDevShell
// about 1 s) and no longer, for their console writes never wait for room;
// everything else holds it briefly and never writes to a terminal under it.
// Terminals are drained from the moment they exist, so a server never blocks
// on output nobody reads; the record owns them, callers read, write and
// subscribe but never close them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/error.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "state/config.h"

namespace kvr::system {

using Terminal = std::shared_ptr<runtime::Terminal>;

// Starts the configuration's server in its server directory: `/bin/bash
// start.sh` for Forge, NeoForge and every non-Minecraft game, otherwise
// `/opt/kvr/runtime/java -Xms..M -Xmx..M -jar server.jar nogui`. Sets the
// state "running" and starts the crash supervisor; does not wait for
// readiness. A sleeping server's sleep ends first (its listener lets go of
// the game port, a wake is counted). Fails with "server already running"
// (nothing changes) or
// "start server: %w", also when the supervisor's thread cannot be started:
// the process is then killed and reaped, and the record and state stay as
// they were.
Result<void> StartServer(const state::Config& config);

// The stop sequence: state "stopping", "save-all flush", 2 s, "stop", 4 s,
// then SIGKILL to the server's whole process group if it is still there.
// A command the console input cannot take at once (a server that stopped
// reading) is logged and left out, so the kill is never late.
// Returns before the supervisor has cleared the record. Fails with "server
// not running".
Result<void> StopServer();

// Polls every 200 ms until no server process is recorded. Fails with
// "timeout waiting for server process to exit" at the deadline, and at once
// for a timeout of zero or less.
Result<void> WaitForServerExit(Duration timeout);

// StopServer, then WaitForServerExit.
Result<void> StopServerAndWait(Duration timeout);

// Writes the command and one newline to the server console in one write.
// Fails with "server console not available" or the write's error ("console
// input full" once the input took nothing for Terminal::kWriteDeadline).
Result<void> SendConsoleCommand(std::string_view command);

// How long RunMinecraftSaveOff waits for the server's save confirmation.
inline constexpr Duration kSaveConfirmTimeout = std::chrono::seconds(60);
// KVR_SAVE_CONFIRM_TIMEOUT (a duration up to 1h) when set, else 60 s.
Duration SaveConfirmTimeout();

// "save-off", then "save-all flush" and the wait for the server's "Saved the
// game" (subscribed before the command goes). The first failing send ends
// it; a flush that fails, is not confirmed within `confirm_timeout` (an
// error of kind Timeout) or meets the server's end sends "save-on" before
// returning its error.
Result<void> RunMinecraftSaveOff(Duration confirm_timeout = SaveConfirmTimeout());
// "save-on", 500 ms.
Result<void> RunMinecraftSaveOn();

// The id of the process the agent started for the server, if one runs; from
// the published copy, like GetServerInfo.
std::optional<pid_t> GetServerPID();

struct ServerInfo {
  pid_t pid = 0;
  SystemTime started_at{};
};
// The running server's process id and start time, from a copy published
// whenever the record changes: never waits for the process lock, so a stop
// sequence in progress does not hold it up.
std::optional<ServerInfo> GetServerInfo();

// The dev shell's terminal for a configuration whose container type is
// exactly "dev" (StartDevShell), otherwise the server's. Fails with "server
// console not available".
Result<Terminal> GetConsolePTY(const state::Config& config);

// The one shared dev shell, started on first use as user dev (no
// supplementary groups) in /home/dev/workspace with a login shell. Fails
// with "prepare dev environment: %w", "lookup dev user: %w" or "start dev
// shell: %w" (also when its exit watcher cannot be started; the shell is
// then killed and reaped).
Result<Terminal> StartDevShell();

// Types "exit" (as far as the input takes it at once), waits 1 s, kills the
// shell if it is still there, clears the
// record and sets "idle". A shell that had to be killed is then recorded as
// a crash by its exit watcher.
void StopDevShell();

// The last `max_bytes` of logs/latest.log in the server directory (all of it
// when shorter). Fails with "open log: %w", "stat log: %w" or the read error.
Result<std::string> TailLatestLog(const state::Config& config, size_t max_bytes);

// StartServer, then WaitForReady with readinessTimeoutForConfig. A failed
// wait sets the state "error" with the failure as the last error only while
// the state is still "running" (a stop or a crash during the wait keeps its
// own state); the process is left running either way. Blocks until ready.
Result<void> StartServerReady(const state::Config& config);

// Without a configuration fails with "config required". For a Minecraft game
// runs the status probe every 3 s until `timeout` and stores the verdict
// (source "minecraft_ping"); for anything else returns at once.
Result<void> WaitForReady(const std::optional<state::Config>& config, Duration timeout);

// A new configuration was stored: a restart the crash supervisor is waiting
// to make for a server of the old one is dropped ("skipped
// reason=config_changed"); a server already running is left alone.
void CancelPendingRestarts();

// The kvr-holder program: KVR_HOLDER_BIN when set, else kvr-holder in the
// folder of the agent's own program (links resolved).
std::string HolderProgram();
// The holders' sockets: KVR_HOLDER_DIR when set, else /run/kvr-holders.
std::string HolderFolder();

// At start, once the agent holds its port and before it serves a request
// (httpd's on_bound): connects to every holder in the
// folder (creating it when missing). A holder of the stored configuration's
// server (vmid, container type and directory) or dev shell becomes the
// record's process, watched by the supervisor like one this agent started,
// its readiness probed again; one whose child exited meanwhile is judged at
// once from its kept status. Any other holder's process is stopped with its
// stop sequence in the background and logged; a socket nobody listens on is
// removed.
void AdoptHolders(const std::optional<state::Config>& config);

// The boot hook: logs "[autostart] disabled (ok)". The agent never starts a
// server on its own at boot.
void InitAutoStart();

// ---- sleeping when empty ----
// A Minecraft game container whose configuration has sleep_after_seconds
// above 0: once its server has been ready, running, with no operation in
// the slot and 0 players online for that long, it is stopped with the normal
// stop sequence (an intentional stop, never a crash) and the agent answers
// on its game port (minecraft::SleepListener) until a login attempt,
// /start or /restart wakes it through StartServerReady.

struct SleepInfo {
  bool asleep = false;
  SystemTime since{};  // when it fell asleep; zero while awake
  uint64_t wakes = 0;  // since the agent started
  bool watched = false;  // an idle watch has run since the agent started
};
bool SleepEnabled(const state::Config& config);
SleepInfo GetSleepInfo();
bool IsAsleep();

// At start, after AdoptHolders: a sleep that an earlier agent recorded (and
// that is still configured, with no server running) goes on, its listener on
// the same port with the same answer. Otherwise the record is removed.
void ResumeSleep(const std::optional<state::Config>& config);

// Ends a sleep without starting the server (a /stop while asleep): closes
// the listener. False when not asleep.
bool EndSleep(std::string_view reason);

// KVR_SLEEP_POLL_INTERVAL (a duration from 100 ms to 1 h) when set, else 5 s:
// how often an idle server's player count is asked for.
Duration SleepPollInterval();
// KVR_SLEEP_WAKE_TEXT when set and not empty, else "Starting - join again in
// a few seconds": the disconnect text a login attempt gets while asleep.
std::string SleepWakeText();

// ---- test seams ----
// Initialised to the real operations. Replace them only while no server,
// dev shell or supervisor task runs.

// Every wait of this module: the stop sequences, save control, exit polling
// and the restart back-off delays.
extern std::function<void(Duration)> sleep_fn;
// The wall clock behind start times, uptimes, crash times and deadlines.
extern std::function<SystemTime()> now_fn;
// What the supervisor restarts a crashed server with.
extern std::function<Result<void>(const state::Config&)> restart_fn;

// Waits until every supervisor and dev-shell watcher task has ended; false
// when `timeout` passed first.
bool WaitForTasksForTest(Duration timeout);

// Drops the sleep from memory and closes its listener but keeps its record,
// as the end of an agent does.
void ForgetSleepForTest();

}  // namespace kvr::system
