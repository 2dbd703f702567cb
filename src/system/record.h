// Shared by the units of the system module only: the process record behind
// the process lock, and the background tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "core/spawn.h"
#include "core/time.h"
#include "runtime/runtime.h"
#include "state/config.h"

namespace kvr::system::detail {

inline constexpr std::string_view kServerAlreadyRunning = "server already running";

struct ProcessRecord {
  // A server is running exactly when server_cmd is set.
  std::shared_ptr<runtime::Held> server_cmd;
  std::shared_ptr<runtime::Terminal> server_pty;
  SystemTime server_start_time{};
  // Successful StartServer calls so far; tells whether a start happened in
  // between two looks at the record.
  uint64_t server_starts = 0;
  std::shared_ptr<runtime::Held> dev_cmd;
  std::shared_ptr<runtime::Terminal> dev_pty;
};

// The process lock `mu` and what it guards. Taken before the agent-state lock
// and before the supervisor's lock.
extern std::mutex mu;
extern ProcessRecord record;

// Publishes the record's server (or its absence) for GetServerInfo; called
// with mu held after every change of server_cmd.
void publishServerLocked();

// Runs `task` on a detached thread counted for WaitForTasksForTest. Fails
// with "start <what>: %w" when the thread cannot be started; the task is
// then dropped without running.
Result<void> startTask(std::string_view what, std::function<void()> task);

// Ends a process whose watcher could not be started, so that nothing is left
// that nobody waits for: kills its group, collects it, closes its terminal.
void abandonStart(runtime::Held& process);

// Starts `spec` under a new holder labelled `role` and the configuration.
Result<std::shared_ptr<runtime::Held>> startHeld(std::string_view role, holder::Labels labels, ProcessSpec spec);

// The server's stop sequence on `process`: "save-all flush", 2 s, "stop",
// 4 s, SIGKILL to its group. Returns without waiting for the exit.
void runStopSequence(runtime::Held& process);
// The dev shell's: "exit", 1 s, SIGKILL.
void runDevShellStop(runtime::Held& process);

// The dev shell's exit watcher: clears the record and reports how it ended.
void watchDevShell(const std::shared_ptr<runtime::Held>& process);

// The supervisor's side, called by StartServer with mu held.
void resetRestartAttempts();
Result<void> startWatch(const state::Config& config, std::shared_ptr<runtime::Held> process, SystemTime start_time);

// A game container whose game is Minecraft (any letter case).
bool isMinecraftGame(const state::Config& config);

// WaitForReady with the configuration's timeout; a failure sets the state
// "error" while the state is still "running".
Result<void> awaitReady(const state::Config& config);

// The sleep controller's side: starts the idle watch of a server that has
// just become ready (a no-op unless sleep is enabled); ends a sleep before
// a start, counting it as a wake (the listener must let go of the port
// before the server binds it). StartServer calls it before taking mu.
void startSleepWatch(const state::Config& config);
void wakeForStart(int64_t vmid, std::string_view reason);

}  // namespace kvr::system::detail
